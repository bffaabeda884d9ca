#pragma once
// Fakes of the application model's ports: the source opener, the card list, the disk topology,
// the decode service and the desktop. Each is safe to call from any thread and remembers what
// it was asked, so a test can check both what the model did and what it left alone.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "decode/decode_client.hpp"
#include "disk/authorized_device.hpp"
#include "disk/diskutil_topology_provider.hpp"
#include "disk/live_authorized_device_opener.hpp"
#include "disk/removable_disk.hpp"
#include "model/model_environment.hpp"
#include "support/gate.hpp"

namespace kestrune::testing {

// A reader over patterned bytes that counts itself among the open readers while it lives: a
// reader that was dropped stands for a descriptor that was closed.
class TrackedReader final : public BlockReader {
 public:
  TrackedReader(std::uint64_t length, std::shared_ptr<std::atomic<int>> openCount);
  ~TrackedReader() override;

  std::uint64_t length() const override { return length_; }
  BlockReadResult<Bytes> read(std::uint64_t at, std::int64_t count) override;
  std::optional<int> fileDescriptor() const override { return std::nullopt; }
  std::int64_t readAlignment() const override { return 512; }

 private:
  const std::uint64_t length_;
  const std::shared_ptr<std::atomic<int>> openCount_;
};

// A card (no file source) with the given id; a media name, size and path to match.
RemovableDisk testCard(std::string id, std::uint64_t sizeBytes = 64ULL << 20);

class FakeDeviceOpener final : public AuthorizedDeviceOpening {
 public:
  // By default every open succeeds with a tracked reader of the disk's size (1 MiB when 0)
  // and an identity naming it.
  std::expected<AuthorizedDevice::OpenedDevice, SourceOpenError> open(const RemovableDisk& disk) const override;

  // The next opens of this disk fail with the error.
  void failWith(const std::string& diskID, SourceOpenError error);
  // Every open waits at the gate before it answers (the consent prompt being up).
  void holdAt(std::shared_ptr<Gate> gate);
  // The next opens of this disk hand out what `makeReader` makes (a card image, a scripted
  // reader), proven as a source of that reader's length.
  void serve(const std::string& diskID, std::function<std::shared_ptr<BlockReader>()> makeReader);

  int openCalls() const;
  // Readers handed out that nobody holds any more are closed.
  int openReaders() const { return openReaders_->load(); }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, SourceOpenError> failures_;
  std::map<std::string, std::function<std::shared_ptr<BlockReader>()>> served_;
  std::shared_ptr<Gate> gate_;
  mutable int openCalls_ = 0;
  const std::shared_ptr<std::atomic<int>> openReaders_ = std::make_shared<std::atomic<int>>(0);
};

class FakeDiskEnumerator {
 public:
  void setDisks(std::vector<RemovableDisk> disks);
  int calls() const;
  std::function<std::vector<RemovableDisk>()> port();

 private:
  struct State {
    std::mutex mutex;
    std::vector<RemovableDisk> disks;
    int calls = 0;
  };
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Knows only the targets it was told about; everything else is an unknown disk.
class FakeTopologyProvider final : public DiskTopologyProviding {
 public:
  void setRecord(const std::string& target, DiskTopologyRecord record);

  std::expected<DiskTopologyRecord, DiskTopologyProviderError> diskInfo(std::string_view target) const override;
  std::expected<std::vector<std::string>, DiskTopologyProviderError> apfsPhysicalStoreIdentifiers(
      std::string_view containerIdentifier) const override;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, DiskTopologyRecord, std::less<>> records_;
};

class FakeDecodePort {
 public:
  struct Prepared {
    int fd = -1;
    std::int64_t alignment = 0;
    std::uint64_t deviceLength = 0;
    std::uint64_t generation = 0;
  };

  DecodePort port();

  // What every metadata read answers (not read, by default).
  void setReading(CameraMetadataReading reading);
  // What reads of files with this extension answer instead.
  void setReading(const std::string& ext, CameraMetadataReading reading);
  // Every read waits at the gate before it answers.
  void holdReadsAt(std::shared_ptr<Gate> gate);
  // Every read hands out a service drain that never ends (the service still holds it).
  void neverDrain(bool never);
  void setPrepareAnswer(bool answer);

  std::vector<std::uint64_t> resets() const;
  std::vector<Prepared> prepared() const;
  int metadataReads() const;
  // How often the file starting at each device offset was read.
  std::map<std::uint64_t, int> metadataReadsByOffset() const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::vector<std::uint64_t> resets;
    std::vector<Prepared> prepared;
    bool prepareAnswer = true;
    CameraMetadataReading reading;
    std::map<std::string, CameraMetadataReading> readingByExt;
    std::shared_ptr<Gate> gate;
    bool neverDrain = false;
    int metadataReads = 0;
    std::map<std::uint64_t, int> metadataReadsByOffset;
  };
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The thumbnailer's decode operation: answers with nothing, after waiting at a gate when one is
// set, and remembers the generation of every decode.
class FakeThumbnailDecode {
 public:
  Thumbnailer::DecodeOperation operation();
  void holdAt(std::shared_ptr<Gate> gate);
  std::vector<std::uint64_t> generations() const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::shared_ptr<Gate> gate;
    std::vector<std::uint64_t> generations;
  };
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

class FakeDesktopServices {
 public:
  DesktopServices port();
  void setAnswer(bool answer);
  // Reveals wait for answerHeldReveals() instead of being answered at once.
  void holdReveals();
  // Answers every reveal held so far with the answer now set.
  void answerHeldReveals();
  // The open with this number (1 for the first) is refused, whatever the answer.
  void refuseOpen(int call);
  std::vector<std::filesystem::path> opened() const;
  std::vector<std::filesystem::path> revealed() const;

 private:
  struct State {
    mutable std::mutex mutex;
    bool answer = true;
    std::set<int> refusedOpens;
    std::vector<std::filesystem::path> opened;
    std::vector<std::filesystem::path> revealed;
    bool holdReveals = false;
    std::vector<DesktopServices::RevealAnswer> heldReveals;
  };
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kestrune::testing
