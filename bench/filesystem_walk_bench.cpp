// Walks FAT32 images rewritten to multiply the walk's work (tests/fixtures/make/hostile_fat32.sh)
// and, as the baseline measured in the same run, the plain image of the same size and layout
// made beside each. Memory is the peak of live heap bytes during the walk, counted by this
// program's own operator new; time is the best of a few walks.
//
// Bounds checked (the program exits with 1 when one fails):
//   - the peak heap of any walk is at most 8 x the image's size, plus the walk's budget of
//     extents at 32 bytes each (a run held for a chain and its copy in a record);
//   - a hostile image's walk takes at most 10 x as long as its plain image's (when it takes
//     more than 50 ms at all), and at most 2 s.
//
// Usage: filesystem_walk_bench [FOLDER]: the images are made in FOLDER (default: a fresh
// folder in $TMPDIR, removed afterwards).

#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <tuple>

#include "filesystem/filesystem_walker.hpp"
#include "shared/descriptor_reader.hpp"

namespace {

std::atomic<std::int64_t> liveBytes{0};
std::atomic<std::int64_t> peakBytes{0};

void counted(void* memory) {
  if (memory == nullptr) return;
  const auto now = liveBytes.fetch_add(static_cast<std::int64_t>(::malloc_usable_size(memory))) +
                   static_cast<std::int64_t>(::malloc_usable_size(memory));
  std::int64_t peak = peakBytes.load(std::memory_order_relaxed);
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
}

void* allocate(std::size_t size, std::size_t alignment = 0) {
  void* memory =
      alignment > alignof(std::max_align_t)
          ? std::aligned_alloc(alignment, (std::max<std::size_t>(size, 1) + alignment - 1) / alignment * alignment)
          : std::malloc(std::max<std::size_t>(size, 1));
  if (memory == nullptr) throw std::bad_alloc();
  counted(memory);
  return memory;
}

void release(void* memory) noexcept {
  if (memory == nullptr) return;
  liveBytes.fetch_sub(static_cast<std::int64_t>(::malloc_usable_size(memory)));
  std::free(memory);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* memory) noexcept { release(memory); }
void operator delete[](void* memory) noexcept { release(memory); }
void operator delete(void* memory, std::size_t) noexcept { release(memory); }
void operator delete[](void* memory, std::size_t) noexcept { release(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { release(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { release(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { release(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { release(memory); }

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kMiB = 1024.0 * 1024.0;

struct Cost {
  double seconds = 0;
  std::int64_t peak = 0;
  std::size_t records = 0;
  bool truncated = false;
};

Cost walk(const fs::path& image) {
  Cost best;
  for (int round = 0; round < 3; ++round) {
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::perror(image.c_str());
      std::exit(1);
    }
    auto reader = std::make_shared<kestrune::DescriptorReader>(fd, fs::file_size(image), true, 1);
    const kestrune::FilesystemScanner::Options options{kestrune::FixedTimeZone::make(0), true};
    const std::int64_t before = liveBytes.load();
    peakBytes.store(before);
    const auto start = Clock::now();
    auto outcome = kestrune::FilesystemWalker::scan(reader, options, [] { return true; });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::int64_t peak = peakBytes.load() - before;
    if (!outcome || !outcome->catalog) {
      std::fprintf(stderr, "%s: no catalog\n", image.c_str());
      std::exit(1);
    }
    if (round == 0 || seconds < best.seconds) best.seconds = seconds;
    best.peak = std::max(best.peak, peak);
    best.records = outcome->catalog->records().size();
    best.truncated = outcome->catalog->truncated();
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path folder;
  bool made = false;
  if (argc > 1) {
    folder = argv[1];
  } else {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kestrune-walk-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    folder = pattern;
    made = true;
  }
  const std::string command = "sh '" KESTRUNE_SOURCE_DIR "/tests/fixtures/make/hostile_fat32.sh' '" + folder.string() +
                              "' >'" + folder.string() + "/script.log' 2>&1";
  const int status = std::system(command.c_str());
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == 77) {
    std::printf("skipped: mkfs.fat or python3 not available\n");
    if (made) fs::remove_all(folder);
    return 0;
  }
  if (code != 0) {
    std::fprintf(stderr, "the fixture script failed (see %s/script.log)\n", folder.c_str());
    return 1;
  }

  const kestrune::FilesystemWalker::Limits limits;
  const double extentBudget = static_cast<double>(limits.maximumCatalogExtents) * 32.0;
  bool failed = false;
  std::printf("%-24s %9s %9s %9s %9s %9s %9s\n", "image", "size MiB", "records", "peak MiB", "peak/size", "ms",
              "time/plain");
  for (const char* name : {"relist", "shared-chain"}) {
    const fs::path hostile = folder / (std::string(name) + ".img");
    const fs::path plain = folder / (std::string(name) + "-plain.img");
    const Cost base = walk(plain);
    const Cost cost = walk(hostile);
    for (const auto& [label, image, measured] :
         {std::tuple{std::string(name) + "-plain", plain, base}, std::tuple{std::string(name), hostile, cost}}) {
      const double size = static_cast<double>(fs::file_size(image));
      std::printf("%-24s %9.2f %9zu %9.2f %9.2f %9.1f %9.2f%s\n", label.c_str(), size / kMiB, measured.records,
                  static_cast<double>(measured.peak) / kMiB, static_cast<double>(measured.peak) / size,
                  measured.seconds * 1e3, measured.seconds / base.seconds, measured.truncated ? "  (truncated)" : "");
      if (static_cast<double>(measured.peak) > 8 * size + extentBudget) {
        std::printf("FAIL: %s peaks at %.1f MiB, above 8 x its size + %.0f MiB\n", label.c_str(),
                    static_cast<double>(measured.peak) / kMiB, extentBudget / kMiB);
        failed = true;
      }
    }
    if (cost.seconds > 10 * base.seconds && cost.seconds > 0.05) {
      std::printf("FAIL: %s takes %.1f times as long as the plain image\n", name, cost.seconds / base.seconds);
      failed = true;
    }
    if (cost.seconds > 2.0) {
      std::printf("FAIL: %s takes %.1f s\n", name, cost.seconds);
      failed = true;
    }
  }
  if (made) fs::remove_all(folder);
  std::printf("%s\n", failed ? "bounds: FAILED" : "bounds: met");
  return failed ? 1 : 0;
}
