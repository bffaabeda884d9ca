// Scans a raw image of at least 1 GiB densely filled with camera-like JPEGs and PNGs through
// the descriptor reader as the application does (listing pass, carve, merge, batches), and
// compares it with a plain sequential pread of the same file in 8 MiB chunks into one reused
// buffer, measured in the same run on a warm page cache (the file is read once before either
// is timed). The scan should be bound by the source: at least half the plain read's speed, in
// well under 64 MiB of memory.
//
// Usage: carve_bench [IMAGE]. Without IMAGE a generated image is made in $TMPDIR and removed
// afterwards, and every carved file is checked against what was written.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "camera_image.hpp"
#include "scan/live_scan_runner.hpp"
#include "shared/descriptor_reader.hpp"

namespace {

using kestrune::Bytes;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;
constexpr std::uint64_t kChunk = 8 * kMiB;
using kestrune::bench::generate;
using kestrune::bench::Placed;

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::uint64_t plainRead(int fd, std::uint64_t length, std::uint64_t* reads) {
  static Bytes buffer(kChunk);
  std::uint64_t total = 0;
  for (std::uint64_t at = 0; at < length; at += kChunk) {
    const ssize_t got = ::pread(fd, buffer.data(), std::min(kChunk, length - at), static_cast<off_t>(at));
    if (got <= 0) break;
    total += static_cast<std::uint64_t>(got);
    if (reads != nullptr) ++*reads;
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  std::vector<Placed> placed;
  bool generated = false;
  if (argc > 1) {
    path = argv[1];
  } else {
    const char* tmp = std::getenv("TMPDIR");
    path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kestrune-carve-bench-XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0) {
      std::perror("mkstemp");
      return 1;
    }
    std::printf("generating a 1 GiB image of JPEGs and PNGs in %s ...\n", path.c_str());
    placed = generate(fd, kGiB);
    ::close(fd);
    generated = true;
    if (placed.empty()) {
      std::fprintf(stderr, "could not write the image\n");
      ::unlink(path.c_str());
      return 1;
    }
  }

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) {
    std::perror(path.c_str());
    return 1;
  }
  const auto length = static_cast<std::uint64_t>(info.st_size);
  const double mb = static_cast<double>(length) / 1e6;

  // Warm: both measurements then read from the page cache.
  plainRead(fd, length, nullptr);

  auto start = Clock::now();
  std::uint64_t plainReads = 0;
  plainRead(fd, length, &plainReads);
  const double plainSeconds = seconds(start);

  auto preads = std::make_shared<std::atomic<std::uint64_t>>(0);
  kestrune::DescriptorReadOperations counting{
      .pread = [preads](int descriptor, void* buffer, std::size_t count, off_t offset) {
        preads->fetch_add(1, std::memory_order_relaxed);
        return ::pread(descriptor, buffer, count, offset);
      }};
  auto reader = std::make_shared<kestrune::DescriptorReader>(fd, length, false, 1, counting);
  auto runner = kestrune::LiveScanRunner::make(reader, [] { return true; });
  std::vector<Placed> carved;
  std::uint64_t clean = 0;
  start = Clock::now();
  const auto result = runner->run({}, {.found = [&](std::vector<kestrune::SharedRecoveredFile> batch) {
                                    for (const auto& file : batch) {
                                      carved.push_back({file->deviceOffset, file->size, file->ext == "jpg"});
                                      if (file->structuralClean) ++clean;
                                    }
                                  }});
  const double carveSeconds = seconds(start);
  ::close(fd);

  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);

  if (!result) {
    std::fprintf(stderr, "carve failed: %s\n", result.error().description().c_str());
  }
  const double carveRate = mb / carveSeconds;
  const double plainRate = mb / plainSeconds;
  const double gib = static_cast<double>(length) / static_cast<double>(kGiB);
  std::printf("image: %.1f MB (%s), warm page cache (read once before timing)\n", mb,
              generated ? "generated" : "given");
  std::printf("plain pread, 8 MiB chunks : %8.1f MB/s  (%.0f reads/GiB)\n", plainRate,
              static_cast<double>(plainReads) / gib);
  std::printf("carve                     : %8.1f MB/s  (%.0f reads/GiB)\n", carveRate,
              static_cast<double>(preads->load()) / gib);
  std::printf("carve / plain             : %8.2f\n", carveRate / plainRate);
  std::printf("files carved              : %zu (%llu structurally clean)\n", carved.size(),
              static_cast<unsigned long long>(clean));
  std::printf("peak RSS                  : %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);

  int status = result ? 0 : 1;
  if (generated) {
    const bool exact = carved.size() == placed.size() &&
                       std::equal(carved.begin(), carved.end(), placed.begin(), [](const Placed& a, const Placed& b) {
                         return a.offset == b.offset && a.size == b.size && a.jpeg == b.jpeg;
                       });
    std::printf("check                     : %zu written, %s\n", placed.size(),
                exact ? "every one carved at its offset with its exact size" : "MISMATCH");
    if (!exact) status = 1;
    ::unlink(path.c_str());
  }
  return status;
}
