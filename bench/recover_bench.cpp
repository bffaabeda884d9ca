// Recovers 1 GiB of photos (128 files of 8 MiB) from an image file into a folder on the same
// disk, and copies the same image with `cp` followed by `sync` of the copy in the same run: the
// baseline that reaches the disk as the writer does (the writer reads each photo once, hashes
// it, writes and flushes a staging file and publishes it). Prints each round's rates and ratio
// and the best ratio of the rounds.
//   recover_bench [ROUNDS]   (default 3; each round measures both in turn)

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "disk/destination_records.hpp"
#include "patterned_image.hpp"
#include "recovery/recovery_writer.hpp"
#include "shared/descriptor_reader.hpp"
#include "support/validated_destination_access.hpp"

namespace {

using namespace kestrune;
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kFileSize = 8 * kMiB;
constexpr std::uint64_t kFiles = 128;

double seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::filesystem::path root = std::filesystem::current_path() / fmt::format("recover-bench-{}", ::getpid());
  std::filesystem::create_directories(root / "out");
  const std::filesystem::path image = root / "card.img";
  if (!bench::writeRandomImage(image, kFiles * kFileSize / kMiB)) return 1;
  const std::uint64_t total = kFiles * kFileSize;

  const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  auto reader = std::make_shared<DescriptorReader>(fd, total, true, 1);
  std::vector<RecoveredFile> files;
  for (std::uint64_t i = 0; i < kFiles; ++i) {
    RecoveredFile file;
    file.id = Uuid::random();
    file.index = static_cast<std::int64_t>(i + 1);
    file.ext = "jpg";
    file.deviceOffset = i * kFileSize;
    file.size = kFileSize;
    files.push_back(file);
  }
  const int folder = ::open((root / "out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const auto identity = DestinationDirectoryFD::readIdentity(folder).value();
  DestinationIdentity destination;
  destination.canonicalURL = root / "out";
  destination.directoryIdentity = identity;
  auto validated = ValidatedRecoveryDestinationTestAccess::make(
      {destination, std::make_shared<DestinationDirectoryFD>(folder, root / "out", identity)});
  const LiveRecoveryBatchWriter writer;
  const RecoveryRequest request{
      [](const RecoveredFile& f) { return f.suggestedName(); }, [](const RecoveredFile&) { return std::string(); },
      [](const RecoveredFile&) { return std::optional<RecoveryWriter::CaptureDate>(); }, true};
  const auto copyAndSync = [&] {
    std::filesystem::remove(root / "copy.img");
    const auto start = std::chrono::steady_clock::now();
    const std::string command = fmt::format("cp '{}' '{}' && sync -f '{}'", image.string(),
                                            (root / "copy.img").string(), (root / "copy.img").string());
    if (std::system(command.c_str()) != 0) return -1.0;
    return seconds(start);
  };
  // Lets the copy of the previous measurement reach the disk before the next one starts.
  const auto settle = [&] { (void)std::system(fmt::format("sync -f '{}'", root.string()).c_str()); };
  bool allComplete = true;
  std::vector<double> ratios;
  for (int round = 1; round <= rounds; ++round) {
    settle();
    const double cpSyncSeconds = copyAndSync();
    std::filesystem::remove(root / "copy.img");
    settle();
    if (cpSyncSeconds <= 0) return 1;
    const auto start = std::chrono::steady_clock::now();
    const auto result = writer.writeAll(
        files, *reader, validated, request, [] { return false; }, nullptr);
    const double writerSeconds = seconds(start);
    const bool complete = result.savedFiles.size() == kFiles;

    const double cpSyncRate = static_cast<double>(total) / kMiB / cpSyncSeconds;
    const double writerRate = static_cast<double>(total) / kMiB / writerSeconds;
    ratios.push_back(writerRate / cpSyncRate);
    fmt::print("round {}: recover {:.1f} MB/s, cp+sync {:.1f} MB/s, ratio {:.2f}{}\n", round, writerRate, cpSyncRate,
               writerRate / cpSyncRate, complete ? "" : " INCOMPLETE");
    allComplete = allComplete && complete;
    // The pinned folder stays; only what was published in it goes.
    for (const auto& entry : std::filesystem::directory_iterator(root / "out")) std::filesystem::remove(entry.path());
  }
  const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
  fmt::print("recover / (cp + sync): best {:.2f} of {} rounds (worst {:.2f}; target >= 0.80)\n", *high, rounds, *low);
  std::filesystem::remove_all(root);
  return allComplete ? 0 : 1;
}
