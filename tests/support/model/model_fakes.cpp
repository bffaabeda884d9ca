#include "support/model/model_fakes.hpp"

#include <algorithm>

#include "support/memory_reader.hpp"

namespace kestrune::testing {

// The count is shared with the opener, so it stays readable after this reader is gone:
// construction adds one and destruction takes it back.
TrackedReader::TrackedReader(std::uint64_t length, std::shared_ptr<std::atomic<int>> openCount)
    : length_(length), openCount_(std::move(openCount)) {
  ++*openCount_;
}

TrackedReader::~TrackedReader() { --*openCount_; }

// Reads stop at the end: with length 100, read(90, 20) gives 10 bytes and read(100, n) gives none.
// Only a start past the end or a negative count fails.
BlockReadResult<Bytes> TrackedReader::read(std::uint64_t at, std::int64_t count) {
  if (count < 0 || at > length_) return std::unexpected(BlockReaderError::readFailed("out of range"));
  const std::uint64_t available = std::min<std::uint64_t>(static_cast<std::uint64_t>(count), length_ - at);
  Bytes bytes(static_cast<std::size_t>(available));
  // Each byte depends only on its absolute offset, truncated to 8 bits, so overlapping reads
  // agree; offset 2 holds 2*31+7 = 69.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((at + i) * 31 + 7);
  return bytes;
}

RemovableDisk testCard(std::string id, std::uint64_t sizeBytes) {
  RemovableDisk disk;
  // The path is built before id is moved from below, since the move leaves id unspecified.
  disk.devicePath = "/dev/" + id;
  disk.id = std::move(id);
  disk.mediaName = "SD Card Reader";
  disk.sizeBytes = sizeBytes;
  disk.isRemovable = true;
  disk.volumeNames = {"EOS_DIGITAL"};
  disk.mediaUUID = "6F1C2B5E-9A7D-4E21-8C3B-0D4E5F6A7B8C";
  return disk;
}

std::expected<AuthorizedDevice::OpenedDevice, SourceOpenError> FakeDeviceOpener::open(const RemovableDisk& disk) const {
  std::shared_ptr<Gate> gate;
  {
    std::lock_guard lock(mutex_);
    // The open is counted before the gate, so openCalls() already shows an open that is still
    // held.
    ++openCalls_;
    gate = gate_;
  }
  if (gate) gate->pass();
  std::function<std::shared_ptr<BlockReader>()> makeReader;
  {
    std::lock_guard lock(mutex_);
    // Failures and served readers are looked up only after the gate, so settings made while this
    // open waits still apply to it. A failure set for a disk wins over a reader served for it.
    if (const auto failure = failures_.find(disk.id); failure != failures_.end()) {
      return std::unexpected(failure->second);
    }
    if (const auto served = served_.find(disk.id); served != served_.end()) makeReader = served->second;
  }
  // The factory runs with the mutex released, once per open.
  std::shared_ptr<BlockReader> reader = makeReader ? makeReader() : nullptr;
  // The length comes from the served reader, else from the disk's size, else 1U << 20 (1 MiB) when
  // that size is 0.
  const std::uint64_t length = reader ? reader->length() : disk.sizeBytes == 0 ? 1U << 20 : disk.sizeBytes;
  // Test cards carry kernel disk names ("sdb"); anything else stands on a store of its own.
  auto store = PhysicalStoreID::make(disk.id);
  if (!store) store = PhysicalStoreID::make("sdz");
  AuthorizedMediaIdentity identity{.physicalStore = *store,
                                   .rawBSDName = disk.id,
                                   .descriptorDevice = 0,
                                   .sizeBytes = length,
                                   .mediaUUID = disk.mediaUUID};
  // Only readers made here count in openReaders_; served readers are not tracked.
  if (!reader) reader = std::make_shared<TrackedReader>(length, openReaders_);
  return AuthorizedDevice::OpenedDevice{std::move(reader), identity};
}

void FakeDeviceOpener::serve(const std::string& diskID, std::function<std::shared_ptr<BlockReader>()> makeReader) {
  std::lock_guard lock(mutex_);
  served_.insert_or_assign(diskID, std::move(makeReader));
}

void FakeDeviceOpener::failWith(const std::string& diskID, SourceOpenError error) {
  std::lock_guard lock(mutex_);
  failures_.insert_or_assign(diskID, std::move(error));
}

void FakeDeviceOpener::holdAt(std::shared_ptr<Gate> gate) {
  std::lock_guard lock(mutex_);
  gate_ = std::move(gate);
}

int FakeDeviceOpener::openCalls() const {
  std::lock_guard lock(mutex_);
  return openCalls_;
}

void FakeDiskEnumerator::setDisks(std::vector<RemovableDisk> disks) {
  std::lock_guard lock(state_->mutex);
  state_->disks = std::move(disks);
}

int FakeDiskEnumerator::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

std::function<std::vector<RemovableDisk>()> FakeDiskEnumerator::port() {
  // Each call counts itself and returns a copy of the disks set at that moment.
  return [state = state_] {
    std::lock_guard lock(state->mutex);
    ++state->calls;
    return state->disks;
  };
}

void FakeTopologyProvider::setRecord(const std::string& target, DiskTopologyRecord record) {
  std::lock_guard lock(mutex_);
  records_.insert_or_assign(target, std::move(record));
}

std::expected<DiskTopologyRecord, DiskTopologyProviderError> FakeTopologyProvider::diskInfo(
    std::string_view target) const {
  std::lock_guard lock(mutex_);
  // The transparent comparator lets the string_view target be looked up without building a string;
  // an unknown target answers InvalidTarget.
  if (const auto found = records_.find(target); found != records_.end()) return found->second;
  return std::unexpected(DiskTopologyProviderError(DiskTopologyProviderError::InvalidTarget{}));
}

std::expected<std::vector<std::string>, DiskTopologyProviderError> FakeTopologyProvider::apfsPhysicalStoreIdentifiers(
    std::string_view containerIdentifier) const {
  // Every container is reported as missing, naming the identifier that was asked about.
  return std::unexpected(
      DiskTopologyProviderError(DiskTopologyProviderError::MissingAPFSContainer{std::string(containerIdentifier)}));
}

DecodePort FakeDecodePort::port() {
  DecodePort port;
  // Records each prepare with its arguments and answers prepareAnswer, which is true until
  // setPrepareAnswer changes it.
  port.prepare = [state = state_](int fd, std::int64_t alignment, std::uint64_t length, std::uint64_t generation) {
    std::lock_guard lock(state->mutex);
    state->prepared.push_back({fd, alignment, length, generation});
    return state->prepareAnswer;
  };
  port.reset = [state = state_](std::uint64_t generation) {
    std::lock_guard lock(state->mutex);
    state->resets.push_back(generation);
  };
  // The unnamed last argument is ignored.
  port.readMetadata = [state = state_](const DecodeRange& range, std::string_view ext, std::uint64_t) {
    std::shared_ptr<Gate> gate;
    {
      std::lock_guard lock(state->mutex);
      gate = state->gate;
    }
    if (gate) gate->pass();
    std::lock_guard lock(state->mutex);
    ++state->metadataReads;
    // Counts are keyed by the range's start offset.
    ++state->metadataReadsByOffset[range.offset];
    const auto found = state->readingByExt.find(std::string(ext));
    // An extension registered with setReading(ext, …) must match exactly; otherwise the default
    // reading answers. The reading is copied, so the stored one is left untouched.
    CameraMetadataReading reading = found == state->readingByExt.end() ? state->reading : found->second;
    // When set, the copy's serviceDrain is replaced by one made over an empty callback.
    if (state->neverDrain) reading.serviceDrain = DecodeRequestDrain::make([] {});
    return reading;
  };
  return port;
}

void FakeDecodePort::setReading(CameraMetadataReading reading) {
  std::lock_guard lock(state_->mutex);
  state_->reading = std::move(reading);
}

void FakeDecodePort::setReading(const std::string& ext, CameraMetadataReading reading) {
  std::lock_guard lock(state_->mutex);
  state_->readingByExt.insert_or_assign(ext, std::move(reading));
}

void FakeDecodePort::holdReadsAt(std::shared_ptr<Gate> gate) {
  std::lock_guard lock(state_->mutex);
  state_->gate = std::move(gate);
}

void FakeDecodePort::neverDrain(bool never) {
  std::lock_guard lock(state_->mutex);
  state_->neverDrain = never;
}

void FakeDecodePort::setPrepareAnswer(bool answer) {
  std::lock_guard lock(state_->mutex);
  state_->prepareAnswer = answer;
}

std::vector<std::uint64_t> FakeDecodePort::resets() const {
  std::lock_guard lock(state_->mutex);
  return state_->resets;
}

std::vector<FakeDecodePort::Prepared> FakeDecodePort::prepared() const {
  std::lock_guard lock(state_->mutex);
  return state_->prepared;
}

int FakeDecodePort::metadataReads() const {
  std::lock_guard lock(state_->mutex);
  return state_->metadataReads;
}

std::map<std::uint64_t, int> FakeDecodePort::metadataReadsByOffset() const {
  std::lock_guard lock(state_->mutex);
  return state_->metadataReadsByOffset;
}

Thumbnailer::DecodeOperation FakeThumbnailDecode::operation() {
  return [state = state_](const DecodeRange&, std::string_view, std::int64_t, std::uint64_t generation) {
    std::shared_ptr<Gate> gate;
    {
      std::lock_guard lock(state->mutex);
      // The generation is recorded before the gate, so generations() already lists a decode that
      // is still held.
      state->generations.push_back(generation);
      gate = state->gate;
    }
    if (gate) gate->pass();
    return DecodeClient::ThumbnailOutcome::completed(std::nullopt, std::nullopt);
  };
}

void FakeThumbnailDecode::holdAt(std::shared_ptr<Gate> gate) {
  std::lock_guard lock(state_->mutex);
  state_->gate = std::move(gate);
}

std::vector<std::uint64_t> FakeThumbnailDecode::generations() const {
  std::lock_guard lock(state_->mutex);
  return state_->generations;
}

DesktopServices FakeDesktopServices::port() {
  DesktopServices services;
  services.open = [state = state_](const std::filesystem::path& file, DesktopServices::OpenAnswer answered) {
    bool answer = false;
    {
      std::lock_guard lock(state->mutex);
      state->opened.push_back(file);
      // After the push, opened.size() is this call's 1-based number. After refuseOpen(2), the
      // second open answers false even while the answer is true.
      answer = state->answer && !state->refusedOpens.contains(static_cast<int>(state->opened.size()));
    }
    // The callback runs with the mutex released, so it may call back into this fake.
    answered(answer);
  };
  services.reveal = [state = state_](const std::filesystem::path& file, DesktopServices::RevealAnswer answered) {
    bool answer = false;
    {
      std::lock_guard lock(state->mutex);
      state->revealed.push_back(file);
      if (state->holdReveals) {
        // The callback is kept unanswered; the answer it gets is read later, when
        // answerHeldReveals runs.
        state->heldReveals.push_back(std::move(answered));
        return;
      }
      answer = state->answer;
    }
    answered(answer);
  };
  return services;
}

void FakeDesktopServices::setAnswer(bool answer) {
  std::lock_guard lock(state_->mutex);
  state_->answer = answer;
}

void FakeDesktopServices::holdReveals() {
  std::lock_guard lock(state_->mutex);
  // Nothing turns holding off again, so reveals made after answerHeldReveals() are held as well.
  state_->holdReveals = true;
}

void FakeDesktopServices::answerHeldReveals() {
  std::vector<DesktopServices::RevealAnswer> held;
  bool answer = false;
  {
    std::lock_guard lock(state_->mutex);
    held = std::move(state_->heldReveals);
    // Clearing puts the moved-from list back in a known empty state for later reveals. The
    // callbacks then run outside the lock.
    state_->heldReveals.clear();
    answer = state_->answer;
  }
  for (auto& answered : held) answered(answer);
}

void FakeDesktopServices::refuseOpen(int call) {
  std::lock_guard lock(state_->mutex);
  state_->refusedOpens.insert(call);
}

// Accessors return copies taken under the lock.
std::vector<std::filesystem::path> FakeDesktopServices::opened() const {
  std::lock_guard lock(state_->mutex);
  return state_->opened;
}

std::vector<std::filesystem::path> FakeDesktopServices::revealed() const {
  std::lock_guard lock(state_->mutex);
  return state_->revealed;
}

}  // namespace kestrune::testing
