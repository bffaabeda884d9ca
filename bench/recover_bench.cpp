// Recovers 1 GiB of photos (128 files of 8 MiB) from an image file into a folder on the same
// disk, and copies the same image with a plain `cp` in the same run; prints both rates and
// their ratio. The writer reads each photo once, hashes it, writes and flushes a staging file
// and publishes it; `cp` only copies.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "disk/destination_records.hpp"
#include "recovery/recovery_writer.hpp"
#include "shared/descriptor_reader.hpp"

namespace kestrune {
struct ValidatedRecoveryDestinationTestAccess {
  static ValidatedRecoveryDestination make(ResolvedRecoveryDestination resolved) {
    return ValidatedRecoveryDestination(ValidatedRecoveryDestination::PreparerKey{}, std::move(resolved.identity),
                                        std::move(resolved.directory));
  }
};
}  // namespace kestrune

namespace {

using namespace kestrune;
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kFileSize = 8 * kMiB;
constexpr std::uint64_t kFiles = 128;

double seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  const std::filesystem::path root = std::filesystem::current_path() / fmt::format("recover-bench-{}", ::getpid());
  std::filesystem::create_directories(root / "out");
  const std::filesystem::path image = root / "card.img";
  {
    std::vector<std::uint8_t> chunk(kMiB);
    std::uint32_t state = 12345;
    UniqueFd out(::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    for (std::uint64_t i = 0; i < kFiles * kFileSize / kMiB; ++i) {
      for (auto& byte : chunk) byte = static_cast<std::uint8_t>((state = state * 1664525U + 1013904223U) >> 24);
      if (::write(out.get(), chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) return 1;
    }
    ::fsync(out.get());
  }
  const std::uint64_t total = kFiles * kFileSize;

  // Baseline: cp of the same bytes, flushed like the writer flushes.
  auto start = std::chrono::steady_clock::now();
  const std::string command = fmt::format("cp '{}' '{}' && sync -f '{}'", image.string(), (root / "copy.img").string(),
                                          (root / "copy.img").string());
  if (std::system(command.c_str()) != 0) return 1;
  const double cpSeconds = seconds(start);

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
  start = std::chrono::steady_clock::now();
  const auto result = RecoveryWriter::writeAll(
      files, *reader, validated, [] { return false; }, [](const RecoveredFile& f) { return f.suggestedName(); },
      [](const RecoveredFile&) { return std::string(); },
      [](const RecoveredFile&) { return std::optional<RecoveryWriter::CaptureDate>(); },
      RecoveryWriter::POSIXOperations::live(), true, FileProviderProbe::live(), nullptr);
  const double writerSeconds = seconds(start);
  const bool complete = result.savedFiles.size() == kFiles;

  const double cpRate = static_cast<double>(total) / kMiB / cpSeconds;
  const double writerRate = static_cast<double>(total) / kMiB / writerSeconds;
  fmt::print("recover: {:.1f} MB/s, cp: {:.1f} MB/s, ratio {:.2f} (target >= 0.70){}\n", writerRate, cpRate,
             writerRate / cpRate, complete ? "" : " INCOMPLETE");
  std::filesystem::remove_all(root);
  return complete ? 0 : 1;
}
