#pragma once
// Cards for the scan road of the model tests: a FAT32 image made by independent tools and
// served by the fake opener as a card, readers over it with a descriptor (the decode service
// needs one), and a scan runner that remembers how its run ended.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/app_model.hpp"
#include "platform/sha256.hpp"
#include "scan/live_scan_runner.hpp"
#include "shared/descriptor_reader.hpp"
#include "shared/extent_reader.hpp"
#include "shared/watchdog_reader.hpp"
#include "support/model/model_test_environment.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::testing {

struct CardPhoto {
  std::string folder;
  std::string name;
  bool deleted = false;
  Bytes bytes;
  std::uint64_t offset = 0;  // where the image holds its first bytes
};

// The image made by tests/fixtures/make/model_scan_card.sh. `available` is false when a tool
// is missing; the test then skips.
struct ScanCard {
  bool available = false;
  std::filesystem::path image;
  std::uint64_t size = 0;
  std::vector<CardPhoto> photos;  // in the order written

  const CardPhoto& photo(std::string_view name) const {
    return *std::find_if(photos.begin(), photos.end(), [&](const CardPhoto& p) { return p.name == name; });
  }
};

inline Bytes fileBytes(const std::filesystem::path& path) {
  Bytes bytes(static_cast<std::size_t>(std::filesystem::file_size(path)));
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// "spread" puts the photos past 16 MiB with 2 MiB between them.
inline ScanCard makeScanCard(const TempDir& dir, bool spread = false) {
  const std::string command =
      fmt::format("sh '{}/tests/fixtures/make/model_scan_card.sh' '{}' {} >'{}/script.log' 2>&1", KESTRUNE_SOURCE_DIR,
                  dir.path().string(), spread ? "spread" : "dense", dir.path().string());
  const int status = std::system(command.c_str());
  const int exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ScanCard card;
  if (exit == 77) return card;
  EXPECT_EQ(exit, 0) << "see " << (dir / "script.log");
  card.available = exit == 0;
  card.image = dir / "card.img";
  card.size = card.available ? std::filesystem::file_size(card.image) : 0;
  const Bytes image = card.available ? fileBytes(card.image) : Bytes{};

  std::ifstream list(dir / "photos.txt");
  std::string line;
  while (std::getline(list, line)) {
    const auto bar = line.rfind('|');
    const std::string path = line.substr(0, bar);
    const auto slash = path.rfind('/');
    CardPhoto photo{path.substr(0, slash), path.substr(slash + 1), line.substr(bar + 1) == "deleted",
                    fileBytes(dir / "files" / path), 0};
    // Every file starts on a sector; the first sector of each photo is unique on the card.
    for (std::uint64_t at = 0; photo.bytes.size() >= 512 && at + 512 <= image.size(); at += 512) {
      if (std::memcmp(photo.bytes.data(), image.data() + at, 512) == 0) {
        photo.offset = at;
        break;
      }
    }
    card.photos.push_back(std::move(photo));
  }
  return card;
}

inline std::shared_ptr<BlockReader> imageReader(const std::filesystem::path& image) {
  const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << image;
  return std::make_shared<DescriptorReader>(fd, std::filesystem::file_size(image), true, 1);
}

// The bytes of a found file, read from the source through its offset and pieces.
inline Bytes recordBytes(const std::shared_ptr<BlockReader>& source, const RecoveredFile& file) {
  auto reader =
      ExtentReader::make(source, file.extents.value_or(std::vector<FileExtent>{{file.deviceOffset, file.size}}));
  if (!reader) return {};
  auto bytes = reader->read(0, static_cast<std::int64_t>(reader->length()));
  return bytes ? *bytes : Bytes{};
}

inline std::string sha256(const Bytes& bytes) { return toHex(Sha256::digest(bytes)); }

// Delegates to the live runner and keeps what its run returned.
class RecordingScanRunner final : public ScanRunner {
 public:
  explicit RecordingScanRunner(std::shared_ptr<ScanRunner> inner) : inner_(std::move(inner)) {}

  std::expected<std::uint64_t, ScanRunError> run(Start start, const Callbacks& callbacks) override {
    auto outcome = inner_->run(start, callbacks);
    std::lock_guard lock(mutex_);
    outcomes_.push_back(outcome);
    return outcome;
  }
  void cancel() override { inner_->cancel(); }
  bool isCancelled() const override { return inner_->isCancelled(); }
  bool catalogLimitReached() const override { return inner_->catalogLimitReached(); }

  std::optional<std::expected<std::uint64_t, ScanRunError>> lastOutcome() const {
    std::lock_guard lock(mutex_);
    if (outcomes_.empty()) return std::nullopt;
    return outcomes_.back();
  }

 private:
  const std::shared_ptr<ScanRunner> inner_;
  mutable std::mutex mutex_;
  std::vector<std::expected<std::uint64_t, ScanRunError>> outcomes_;
};

// Installs a factory that wraps every live runner of the environment in a recording one.
class ScanRunnerRecorder {
 public:
  explicit ScanRunnerRecorder(ModelTestEnvironment& env) {
    const auto options = env.environment.carverOptions;
    const auto list = env.environment.scanFilesystem;
    const auto clock = env.environment.clock;
    env.environment.makeScanRunner = [state = state_, options, list, clock](std::shared_ptr<BlockReader> reader,
                                                                            std::function<bool()> valid) {
      auto runner = std::make_shared<RecordingScanRunner>(
          LiveScanRunner::make(std::move(reader), std::move(valid), LiveScanRunner::Parts{options, list, clock}));
      std::lock_guard lock(state->mutex);
      state->runners.push_back(runner);
      return std::shared_ptr<ScanRunner>(runner);
    };
  }
  std::shared_ptr<RecordingScanRunner> last() const {
    std::lock_guard lock(state_->mutex);
    return state_->runners.empty() ? nullptr : state_->runners.back();
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<RecordingScanRunner>> runners;
  };
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The fake opener's identity of a card served from a reader of this length.
inline AuthorizedMediaIdentity cardIdentity(const RemovableDisk& disk, std::uint64_t length) {
  return AuthorizedMediaIdentity{.physicalStore = *PhysicalStoreID::make(disk.id),
                                 .rawBSDName = disk.id,
                                 .descriptorDevice = 0,
                                 .sizeBytes = length,
                                 .mediaUUID = disk.mediaUUID};
}

inline std::shared_ptr<WatchdogReader> watchdog(std::shared_ptr<BlockReader> inner) {
  return std::make_shared<WatchdogReader>(std::move(inner), kReadWatchdogTimeoutSeconds, makeReadWatchdogQueue());
}

}  // namespace kestrune::testing
