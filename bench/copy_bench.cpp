// A clean protective copy of a 1 GiB image file (read, write, read back and compare, map
// stores included) against `dd` copying the same file with a final flush, measured in the
// same run on the same folder, three rounds. Prints each round's rates and ratio and the
// median ratio; the target is at least 0.80.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "folder_destination.hpp"
#include "patterned_image.hpp"
#include "platform/bytes.hpp"
#include "recovery/protective_copy_engine.hpp"
#include "recovery/protective_copy_package.hpp"
#include "shared/descriptor_reader.hpp"

namespace fs = std::filesystem;
using namespace kestrune;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kSize = 1024 * kMiB;
constexpr int kRounds = 3;

double seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

}  // namespace

int main() {
  const char* tmp = std::getenv("TMPDIR");
  const fs::path folder =
      fs::path(tmp != nullptr ? tmp : "/tmp") / ("kestrune-copy-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path source = folder / "card.img";
  if (!bench::writePatternedImage(source, kSize / kMiB)) return 1;

  const std::string dd =
      "dd if='" + source.string() + "' of='" + (folder / "dd.img").string() + "' bs=1M conv=fsync status=none";
  // Lets what the previous measurement left in the page cache reach the disk first.
  const std::string settle = "sync -f '" + folder.string() + "'";
  std::vector<double> ratios;
  for (int round = 1; round <= kRounds; ++round) {
    (void)std::system(settle.c_str());
    const auto ddStart = std::chrono::steady_clock::now();
    if (std::system(dd.c_str()) != 0) return 1;
    const double ddSeconds = seconds(ddStart);
    fs::remove(folder / "dd.img");
    (void)std::system(settle.c_str());

    ProtectiveCopyManifest manifest;
    manifest.copyID = Uuid::random();
    manifest.createdAt = std::chrono::system_clock::now();
    manifest.sourceMediaName = "Bench";
    manifest.sourceSizeBytes = kSize;
    const auto copyStart = std::chrono::steady_clock::now();
    auto package = ProtectiveCopyPackage::create(bench::folderDestination(folder), "bench.kestrunecopy", manifest);
    if (!package) return 1;
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    auto reader = std::make_shared<DescriptorReader>(fd, kSize, true, 1);
    ProtectiveCopyEngine engine(reader, *package, 4.0, 8, 60.0, 64 * kMiB);
    auto outcome = engine.run({}, [] { return false; });
    const double copySeconds = seconds(copyStart);
    fs::remove_all(folder / "bench.kestrunecopy");
    if (!outcome || !std::holds_alternative<ProtectiveCopyEngine::Completed>(*outcome)) {
      fs::remove_all(folder);
      return 1;
    }

    const double ddRate = static_cast<double>(kSize) / kMiB / ddSeconds;
    const double copyRate = static_cast<double>(kSize) / kMiB / copySeconds;
    ratios.push_back(copyRate / ddRate);
    std::printf("round %d: dd %.1f MB/s, copy %.1f MB/s, ratio %.2f\n", round, ddRate, copyRate, copyRate / ddRate);
  }
  fs::remove_all(folder);
  std::sort(ratios.begin(), ratios.end());
  std::printf("copy / dd conv=fsync: median %.2f of %d rounds (%.2f..%.2f; target >= 0.80)\n",
              ratios[ratios.size() / 2], kRounds, ratios.front(), ratios.back());
  return 0;
}
