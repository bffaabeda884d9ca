// Reads a 64 MiB file through the descriptor reader (4096-byte alignment) and through an
// extent reader over 16 pieces of it, in 1 MiB and 4 KiB requests, and compares each with
// a plain pread loop into one reused buffer over the same ranges, measured in the same run.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/unique_fd.hpp"
#include "ratio_reporter.hpp"
#include "shared/descriptor_reader.hpp"
#include "shared/extent_reader.hpp"
#include "shared/file_extent.hpp"

namespace {

using kestrune::Bytes;
using kestrune::DescriptorReader;
using kestrune::ExtentReader;
using kestrune::FileExtent;

// The 64 MiB file is split into 16 pieces of 4 MiB. Both request sizes, 1 MiB and 4 KiB, divide a
// piece evenly, so no request in the extent cases crosses a piece end.
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kFileSize = 64 * kMiB;
constexpr std::uint64_t kPieces = 16;
constexpr std::uint64_t kPieceSize = kFileSize / kPieces;

// Set in main before any benchmark runs, and read by all four benchmark functions.
int gFd = -1;

// The pieces in file order, scattered over the device so that no two neighbours touch.
std::vector<FileExtent> scatteredPieces() {
  std::vector<FileExtent> extents;
  // Piece i starts at slot (i * 7) % 16. Because 7 and 16 share no factor, each of the 16 slots is
  // used exactly once, so the pieces cover the whole file. Consecutive pieces sit 7 or 9 slots
  // apart: i = 1 starts at 28 MiB, i = 2 at 56 MiB and i = 3 at 20 MiB.
  for (std::uint64_t i = 0; i < kPieces; ++i) extents.push_back({((i * 7) % kPieces) * kPieceSize, kPieceSize});
  return extents;
}

// A plain positional read filling `buffer`, as little as a caller could get away with.
void preadFully(int fd, std::uint8_t* buffer, std::uint64_t count, std::uint64_t offset) {
  std::uint64_t done = 0;
  while (done < count) {
    const ssize_t got = ::pread(fd, buffer + done, count - done, static_cast<off_t>(offset + done));
    // An error or end of file stops the loop without any report, and the rest of the buffer keeps
    // its old bytes.
    if (got <= 0) break;
    done += static_cast<std::uint64_t>(got);
  }
}

void baselineDescriptor(benchmark::State& state, std::int64_t requestSize) {
  const auto request = static_cast<std::uint64_t>(requestSize);
  Bytes buffer(request);
  for (auto _ : state) {
    // One iteration makes 64 requests of 1 MiB or 16384 requests of 4 KiB.
    for (std::uint64_t at = 0; at < kFileSize; at += request) {
      preadFully(gFd, buffer.data(), request, at);
      // Together with ClobberMemory, this keeps the compiler from discarding reads into a buffer
      // that nothing else reads.
      benchmark::DoNotOptimize(buffer.data());
      benchmark::ClobberMemory();
    }
  }
  // Every iteration covers the whole file, so bytes processed is the iteration count times 64 MiB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void oursDescriptor(benchmark::State& state, std::int64_t requestSize) {
  const auto request = requestSize;
  // The reader is built outside the timed loop, so only the reads themselves are measured.
  DescriptorReader reader(gFd, kFileSize, false, 4096);
  for (auto _ : state) {
    for (std::uint64_t at = 0; at < kFileSize; at += static_cast<std::uint64_t>(request)) {
      auto bytes = reader.read(at, request);
      // A missing result or a short one skips the benchmark and returns before any byte count is
      // set.
      if (!bytes || bytes->size() != static_cast<std::size_t>(request)) {
        state.SkipWithError("read failed");
        return;
      }
      benchmark::DoNotOptimize(bytes->data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void baselineExtents(benchmark::State& state, std::int64_t requestSize) {
  const auto request = static_cast<std::uint64_t>(requestSize);
  const auto extents = scatteredPieces();
  Bytes buffer(request);
  for (auto _ : state) {
    for (const FileExtent& extent : extents) {
      // The pieces are read in list order at their scattered offsets, so the baseline touches the
      // same ranges in the same order as the extent reader.
      for (std::uint64_t delta = 0; delta < extent.length; delta += request) {
        preadFully(gFd, buffer.data(), request, extent.offset + delta);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void oursExtents(benchmark::State& state, std::int64_t requestSize) {
  const auto request = requestSize;
  // The same pieces, in the same order, back the logical range 0 to 64 MiB. A refusal ends the
  // benchmark before timing.
  auto reader = ExtentReader::make(std::make_shared<DescriptorReader>(gFd, kFileSize, false, 4096), scatteredPieces());
  if (!reader) {
    state.SkipWithError("extents refused");
    return;
  }
  for (auto _ : state) {
    // Offsets here are logical: with 4 MiB pieces, offset `at` falls in piece at / 4 MiB of the
    // list.
    for (std::uint64_t at = 0; at < kFileSize; at += static_cast<std::uint64_t>(request)) {
      auto bytes = reader->read(at, request);
      if (!bytes || bytes->size() != static_cast<std::size_t>(request)) {
        state.SkipWithError("read failed");
        return;
      }
      benchmark::DoNotOptimize(bytes->data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

// A 64 MiB file of varied bytes in a private temporary folder; unlinked once open, so
// nothing is left behind however the run ends.
kestrune::UniqueFd makeSourceFile() {
  const char* base = ::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one.
  std::string folder = std::string(base && *base ? base : "/tmp") + "/kestrune-bench-XXXXXX";
  // mkdtemp replaces the XXXXXX in place inside the string's own buffer. On failure an empty
  // descriptor is returned, and main reports it.
  if (::mkdtemp(folder.data()) == nullptr) return {};
  const std::string path = folder + "/source.img";
  kestrune::UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  bool written = out.valid();
  Bytes chunk(kMiB);
  for (std::uint64_t i = 0; written && i < kFileSize / kMiB; ++i) {
    // The pattern mixes the chunk index with the position, so each 1 MiB chunk has different
    // bytes.
    for (std::size_t j = 0; j < chunk.size(); ++j) chunk[j] = static_cast<std::uint8_t>((i * 131 + j * 7) ^ (j >> 9));
    // A short or failed write makes `written` false, which ends the loop.
    written = ::write(out.get(), chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size());
  }
  // The writing descriptor is closed before the file is opened again read-only.
  out.reset();
  kestrune::UniqueFd in(written ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1);
  ::unlink(path.c_str());
  ::rmdir(folder.c_str());
  // The name and the now-empty folder are already gone, but the open descriptor keeps the data
  // readable until it is closed.
  return in;
}

}  // namespace

int main(int argc, char** argv) {
  kestrune::UniqueFd source = makeSourceFile();
  if (!source.valid()) {
    std::fprintf(stderr, "could not make the 64 MiB source file\n");
    return 1;
  }
  // gFd borrows the descriptor held by `source`, which stays alive until main returns, after every
  // benchmark has run.
  gFd = source.get();

  struct Case {
    std::string name;
    void (*baseline)(benchmark::State&, std::int64_t);
    void (*ours)(benchmark::State&, std::int64_t);
  };
  const std::vector<Case> cases = {
      {"DescriptorReader", baselineDescriptor, oursDescriptor},
      {"ExtentReader16", baselineExtents, oursExtents},
  };
  const std::vector<std::pair<std::string, std::int64_t>> requests = {{"1MiB", 1024 * 1024}, {"4KiB", 4096}};
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> pairs;
  for (const Case& c : cases) {
    for (const auto& [label, size] : requests) {
      const std::string baselineName = "baseline_pread/" + c.name + "/" + label;
      const std::string oursName = c.name + "/" + label;
      // Each case and request size registers its baseline first, then its own reader. These names
      // are the keys the reporter stores times under.
      for (const auto& [name, function] : {std::pair{baselineName, c.baseline}, std::pair{oursName, c.ours}}) {
        benchmark::RegisterBenchmark(name.c_str(), function, size)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.3)
            ->UseRealTime();
      }
      // The name pair is kept so the two times can be looked up after the run.
      pairs.push_back({c.name + " " + label, {baselineName, oursName}});
    }
  }

  benchmark::Initialize(&argc, argv);
  kestrune::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nratio (ours / baseline pread loop, real time; 1.00 = as fast):\n");
  for (const auto& [label, names] : pairs) {
    const auto baseline = reporter.times().find(names.first);
    const auto ours = reporter.times().find(names.second);
    // This prints n/a when either benchmark was filtered out or skipped, or when the baseline time
    // is not positive, which also avoids a division by zero.
    if (baseline == reporter.times().end() || ours == reporter.times().end() || baseline->second <= 0) {
      std::printf("  %-24s n/a\n", label.c_str());
      continue;
    }
    // A value below 1.00 means the reader beat the plain pread loop.
    std::printf("  %-24s %.2f\n", label.c_str(), ours->second / baseline->second);
  }
  return 0;
}
