// Save and load of saved sessions with catalogs of 1,000 to 300,000 files, each with metadata:
// time, bytes per file, the size of a full catalog whose every file has the longest name and
// folder, and the catalog size at which the document cap refuses a save.
// The baseline is the encoding alone, measured in the same run.

#include <unistd.h>
#include <chrono>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "catalog/session_json.hpp"
#include "catalog/session_store.hpp"
#include "session_catalog.hpp"

namespace {

using namespace kestrune;
using Clock = std::chrono::steady_clock;
using bench::at;
using bench::catalog;

// The same catalog at the carver's limit of 100,000 files, each with the longest name (255
// bytes) and folder (1 KiB) a listing attaches: the largest catalog a full card gives.
Session longestNames() {
  Session session = catalog(100'000);
  std::string folder;
  while (folder.size() < 1024) folder += std::string(200, 'F') + "/";
  folder.resize(1024);
  for (RecoveredFile& file : session.files) {
    file.originalName = fmt::format("{:07d}", file.index) + std::string(255 - 7 - 4, 'N') + ".JPG";
    file.originalFolder = folder;
  }
  return session;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  const auto base = std::filesystem::temp_directory_path() / fmt::format("kestrune-sessions-bench-{}", ::getpid());
  std::filesystem::create_directories(base);

  fmt::print("{:>8} {:>10} {:>10} {:>10} {:>10} {:>8} {:>12}\n", "files", "encode s", "save s", "load s", "ratio",
             "B/file", "outcome");
  for (const std::int64_t count : {1'000, 10'000, 100'000, 300'000}) {
    const Session session = catalog(count);
    const auto t0 = Clock::now();
    const auto payload = SessionStore::encodedPayload(session);
    const auto t1 = Clock::now();
    const auto saved = SessionStore::save(session, base);
    const auto t2 = Clock::now();
    const auto loaded = SessionStore::load(std::string("bench-card"), base);
    const auto t3 = Clock::now();
    const double perFile = payload ? static_cast<double>(payload->size()) / static_cast<double>(count) : 0;
    const char* outcome =
        saved.kind == SessionSaveOutcome::Case::saved ? (loaded.loaded() ? "saved+loaded" : "saved") : "refused";
    fmt::print("{:>8} {:>10.3f} {:>10.3f} {:>10.3f} {:>10.2f} {:>8.1f} {:>12}\n", count, seconds(t1 - t0),
               seconds(t2 - t1), seconds(t3 - t2), seconds(t2 - t1) / std::max(seconds(t1 - t0), 1e-9), perFile,
               outcome);
  }

  {
    const Session session = longestNames();
    const auto payload = SessionStore::encodedPayload(session);
    const auto saved = SessionStore::save(session, base);
    const auto loaded = SessionStore::load(std::string("bench-card"), base);
    fmt::print(
        "100,000 files with 255-byte names and 1 KiB folders: {:.1f} MiB of {} MiB allowed, {}\n",
        payload ? static_cast<double>(payload->size()) / 1'048'576.0 : 0.0,
        SessionStore::kMaximumPayloadBytes / 1'048'576,
        saved.kind == SessionSaveOutcome::Case::saved ? (loaded.loaded() ? "saved+loaded" : "saved") : "refused");
  }

  // The largest catalog of this shape that still fits: search on the encoded size alone.
  std::int64_t lo = 1;
  std::int64_t hi = 1'000'000;
  while (lo < hi) {
    const std::int64_t mid = lo + (hi - lo + 1) / 2;
    const auto payload = SessionStore::encodedPayload(catalog(mid));
    if (payload && static_cast<std::int64_t>(payload->size()) <= SessionStore::kMaximumPayloadBytes) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  const auto refused = SessionStore::save(catalog(lo + 1), base);
  fmt::print("largest catalog that saves: {} files; {} files: {}\n", lo, lo + 1,
             refused.kind == SessionSaveOutcome::Case::failed ? "refused" : "saved (unexpected)");
  std::filesystem::remove_all(base);
  return 0;
}
