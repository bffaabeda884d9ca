/*
 * Builds one session holding 100000 recovered files whose names, folders and camera fields are
 * padded to long lengths, then times a single SessionStore::encodedPayload call on it and prints
 * the payload size in MiB and the seconds taken. A failed encode prints "fail" and exits with 1.
 */
#include <fmt/format.h>
#include <chrono>
#include <cstdio>
#include "catalog/session_json.hpp"
#include "catalog/session_store.hpp"
using namespace kestrune;
int main() {
  Session s;
  s.identity = "card";
  s.mediaUUID = "5E0C2A4B-1111-4222-8333-944455556666";
  s.mediaName = std::string(255, 'M');
  s.sizeBytes = 1ULL << 40;
  s.fingerprint = std::string(64, 'a');
  s.lastScannedOffset = 1ULL << 39;
  for (int i = 1; i <= 100000; ++i) {
    RecoveredFile f;
    f.id = Uuid::random();
    f.index = i;
    f.label = "JPEG image";
    f.ext = "jpg";
    // Each file starts 8 MiB further in (8388608 = 8 × 1048576), so file i sits at i × 8 MiB.
    f.deviceOffset = static_cast<uint64_t>(i) * 8388608;
    f.size = 6543210;
    f.structuralClean = true;
    f.origin = RecoveredFileOrigin::listedDeleted;
    std::string name = fmt::format("{:06d}", i);
    // Six digits, then 'n' padding, then ".jpg", which makes 255 characters: i = 1 gives "000001",
    // then 245 'n', then ".jpg".
    name += std::string(255 - 4 - name.size(), 'n');
    name += ".jpg";
    f.originalName = name;
    std::string folder;
    // The loop stops at 113 repeats (1017 characters), and resize then makes the folder exactly
    // 1024 characters long.
    while (folder.size() < 1024 - 9) {
      folder += "DCIM1234/";
    }
    folder.resize(1024);
    if (folder.back() == '/') folder.back() = 'x';
    f.originalFolder = folder;
    f.listedDate = RecoveredFile::Date(std::chrono::duration<double>(1.7e9 + i));
    // The two extents, 3000000 and 3543210 bytes with a 1000000-byte gap between them, add up to
    // the 6543210-byte size.
    f.extents = std::vector<FileExtent>{{f.deviceOffset, 3000000}, {f.deviceOffset + 4000000, 3543210}};
    FileMeta m;
    m.date = f.listedDate;
    m.cameraModel = std::string(64, 'C');
    m.cameraSerial = std::string(32, 'S');
    m.integrity = Integrity::intact;
    s.meta[f.id.text()] = m;
    s.files.push_back(f);
  }
  // The clock starts only after the session is built, so only the encoding is timed.
  auto t = std::chrono::steady_clock::now();
  auto p = SessionStore::encodedPayload(s);
  if (!p) {
    puts("fail");
    return 1;
  }
  printf("payload %.1f MiB in %.2fs\n", static_cast<double>(p->size()) / 1048576.0,
         std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
}
