// Loading a saved scan of 100,000 photos and the largest one a scan writes, and refusing a
// session file past the catalog limit, with texts longer than a scan writes, or of junk: time and peak memory against reading the
// same file's bytes, in the same run. Each measurement runs in a child of its own, so its peak
// resident memory is its alone.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "catalog/session_json.hpp"
#include "catalog/session_store.hpp"
#include "session_catalog.hpp"

namespace {

using namespace kestrune;
using Clock = std::chrono::steady_clock;
using bench::catalog;

struct Measure {
  double seconds = 0;
  double peakMiB = 0;
  int status = -1;
};

// Runs `work` in a child and reports its time, its peak resident memory and its exit status.
Measure inChild(const std::function<int()>& work) {
  const auto start = Clock::now();
  const pid_t child = ::fork();
  if (child == 0) std::_Exit(work());
  int status = 0;
  struct rusage usage {};
  ::wait4(child, &status, 0, &usage);
  Measure measure;
  measure.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  measure.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
  measure.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return measure;
}

int readBytes(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  std::vector<char> bytes(static_cast<std::size_t>(std::filesystem::file_size(file)));
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t count = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (count <= 0) break;
    filled += static_cast<std::size_t>(count);
  }
  ::close(fd);
  return filled == bytes.size() ? 0 : 1;
}

std::filesystem::path sessionFile(const std::filesystem::path& base) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(base)) {
    if (entry.is_regular_file() && entry.path().extension() == ".json") return entry.path();
  }
  return {};
}

void report(const char* what, const Measure& measure, const Measure& baseline) {
  fmt::print("{:<34} {:>8.3f} s {:>8.1f} MiB   time {:>6.2f}x  memory {:>6.2f}x  {}\n", what, measure.seconds,
             measure.peakMiB, measure.seconds / std::max(baseline.seconds, 1e-9),
             measure.peakMiB / std::max(baseline.peakMiB, 1e-9), measure.status == 0 ? "ok" : "refused");
}

}  // namespace

int main() {
  const auto base = std::filesystem::temp_directory_path() / fmt::format("kestrune-session-load-{}", ::getpid());
  std::filesystem::create_directories(base);
  const std::string identity = "bench-card";

  // Made in a child, so that the children measured below start from a small parent.
  const Measure made = inChild(
      [&] { return SessionStore::save(catalog(100'000), base).kind == SessionSaveOutcome::Case::saved ? 0 : 1; });
  const auto file = sessionFile(base);
  if (made.status != 0 || file.empty()) {
    fmt::print(stderr, "the 100,000-photo session could not be saved\n");
    return 1;
  }
  fmt::print("100,000-photo session: {:.1f} MiB\n", static_cast<double>(std::filesystem::file_size(file)) / 1048576.0);
  fmt::print("{:<34} {:>10} {:>12}   against reading its bytes\n", "", "time", "peak");

  for (int round = 0; round < 3; ++round) {
    const Measure bytes = inChild([&] { return readBytes(file); });
    const Measure idle = inChild([] { return 0; });
    report("read the bytes (baseline)", bytes, bytes);
    report("load the whole session", inChild([&] { return SessionStore::load(identity, base).loaded() ? 0 : 1; }),
           bytes);
    report("read the saved scan's summary",
           inChild([&] { return SessionStore::loadSummary(identity, base).loaded() ? 0 : 1; }), bytes);
    report("a child doing nothing", idle, bytes);
  }

  // The largest document a scan writes, and one of ten times the records a scan keeps.
  for (const bool over : {false, true}) {
    std::filesystem::remove(file);
    const std::int64_t count = over ? 10 * kMaximumSessionFiles : kMaximumSessionFiles;
    // The listing's allowance of pieces, 1,048,576 runs in one walk, shared among the files.
    const std::size_t pieces = over ? 2 : static_cast<std::size_t>(1'048'576 / kMaximumSessionFiles);
    const Measure written = inChild([&] {
      if (!over) {
        const Session session = bench::largestCatalog(count, pieces);
        return SessionStore::save(session, base).kind == SessionSaveOutcome::Case::saved ? 0 : 1;
      }
      // No scan writes this one, so it is written without the save's checks; its files carry
      // no listing or metadata, so that it stays under the size cap and is read, not refused
      // by its size.
      Session session = catalog(count);
      session.meta.clear();
      for (RecoveredFile& record : session.files) {
        record.origin = RecoveredFileOrigin::carved;
        record.originalName.reset();
        record.originalFolder.reset();
        record.listedDate.reset();
        record.extents.reset();
      }
      const auto payload = encodeSessionDocument(session);
      if (!payload) return 1;
      std::filesystem::create_directories(file.parent_path());
      std::FILE* out = std::fopen(file.c_str(), "wb");
      if (out == nullptr) return 1;
      const bool whole = std::fwrite(payload->data(), 1, payload->size(), out) == payload->size();
      return std::fclose(out) == 0 && whole && ::chmod(file.c_str(), 0600) == 0 ? 0 : 1;
    });
    if (written.status != 0 || !std::filesystem::exists(file)) {
      fmt::print(stderr, "the {}-record session could not be written\n", count);
      return 1;
    }
    fmt::print("{} records{}: {:.1f} MiB\n", count, over ? ", past the limit" : ", the longest listing",
               static_cast<double>(std::filesystem::file_size(file)) / 1048576.0);
    const Measure bytes = inChild([&] { return readBytes(file); });
    report("read the bytes (baseline)", bytes, bytes);
    report(over ? "load refuses it" : "load the whole session",
           inChild([&] { return SessionStore::load(identity, base).loaded() ? 0 : 1; }), bytes);
    report(over ? "summary refuses it" : "read the saved scan's summary",
           inChild([&] { return SessionStore::loadSummary(identity, base).loaded() ? 0 : 1; }), bytes);
  }

  // Texts longer than a scan writes, under the size cap: one medium name of 250 MB, and three
  // camera labels of 80 MB each. Each is written in place of a short marker, a chunk at a time.
  {
    struct Oversized {
      const char* what;
      std::size_t texts;
      std::size_t bytes;
    };
    for (const Oversized& oversized : {Oversized{"one 250 MB medium name", 1, 250'000'000},
                                       Oversized{"three 80 MB camera labels", 3, 80'000'000}}) {
      Session session = catalog(3);
      const std::string marker = "@@oversized@@";
      if (oversized.texts == 1) {
        session.mediaName = marker;
      } else {
        for (auto& [key, meta] : session.meta) meta.cameraModel = marker;
      }
      const auto payload = encodeSessionDocument(session);
      if (!payload) return 1;
      std::filesystem::remove(file);
      std::FILE* out = std::fopen(file.c_str(), "wb");
      if (out == nullptr) return 1;
      const std::string chunk(1 << 20, 'N');
      std::size_t at = 0;
      for (std::size_t found = payload->find(marker); found != std::string::npos;
           found = payload->find(marker, at)) {
        std::fwrite(payload->data() + at, 1, found - at, out);
        for (std::size_t left = oversized.bytes; left > 0;) {
          const std::size_t step = std::min(left, chunk.size());
          std::fwrite(chunk.data(), 1, step, out);
          left -= step;
        }
        at = found + marker.size();
      }
      std::fwrite(payload->data() + at, 1, payload->size() - at, out);
      std::fclose(out);
      ::chmod(file.c_str(), 0600);
      fmt::print("{}: {:.1f} MiB\n", oversized.what, static_cast<double>(std::filesystem::file_size(file)) / 1048576.0);
      const Measure bytes = inChild([&] { return readBytes(file); });
      report("read the bytes (baseline)", bytes, bytes);
      report("load refuses it", inChild([&] { return SessionStore::load(identity, base).loaded() ? 0 : 1; }), bytes);
      report("summary refuses it",
             inChild([&] { return SessionStore::loadSummary(identity, base).loaded() ? 0 : 1; }), bytes);
    }
  }

  // A junk document at the size cap: a flat array of zeros under the session's own name.
  {
    const std::string junkName = file.filename().string();
    std::filesystem::remove(file);
    {
      std::FILE* out = std::fopen(file.c_str(), "wb");
      if (out == nullptr) return 1;
      std::fputc('[', out);
      std::string zeros;
      for (int i = 0; i < 1 << 19; ++i) zeros += "0,";
      const auto target = static_cast<std::size_t>(SessionStore::kMaximumPayloadBytes) - 2;
      std::size_t written = 1;
      while (written + zeros.size() < target) written += std::fwrite(zeros.data(), 1, zeros.size(), out);
      std::fputs("0]", out);
      std::fclose(out);
      ::chmod(file.c_str(), 0600);
    }
    fmt::print("junk file {}: {:.1f} MiB of zeros in an array\n", junkName,
               static_cast<double>(std::filesystem::file_size(file)) / 1048576.0);
    const Measure bytes = inChild([&] { return readBytes(file); });
    report("read the junk bytes (baseline)", bytes, bytes);
    report("load refuses the junk", inChild([&] { return SessionStore::load(identity, base).loaded() ? 0 : 1; }),
           bytes);
    report("summary refuses the junk",
           inChild([&] { return SessionStore::loadSummary(identity, base).loaded() ? 0 : 1; }), bytes);
  }
  std::filesystem::remove_all(base);
  return 0;
}
