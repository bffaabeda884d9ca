// The preview store's operations: writing and publishing one preview, validating a location
// handed out earlier, discarding one preview, clearing them all, and cutting a batch that fits.

#include <time.h>

#include <algorithm>
#include <limits>

#include "model/preview_temp_store.hpp"
#include "platform/ascii_case.hpp"
#include "recovery/recovery_staging_name.hpp"

namespace kestrune {
namespace {

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A change time at least 50 ms in the past of the real-time clock the kernel stamps it from.
bool changeTimeIsSettled(const std::pair<std::int64_t, std::int64_t>& changed) {
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  constexpr std::int64_t kSettledNanoseconds = 50'000'000;
  const std::int64_t nowSeconds = now.tv_sec;
  if (nowSeconds - changed.first > 1) return true;
  if (nowSeconds < changed.first) return false;
  return (nowSeconds - changed.first) * 1'000'000'000 + (now.tv_nsec - changed.second) >= kSettledNanoseconds;
}

}  // namespace

// ---- Writing ----

std::expected<std::filesystem::path, PreviewTempStore::StoreError> PreviewTempStore::write(
    const RecoveredFile& file, BlockReader& reader, const std::function<bool()>& isCancelled) {
  const auto reservation = reserve(file);
  if (!reservation) return std::unexpected(reservation.error());

  // The bytes are copied without the lock, so that lookups and clears go on meanwhile.
  auto staged = RecoveryWriter::stagePreview(file, reader, reservation->directoryFD, isCancelled, operations_.writer);

  std::lock_guard guard(lock_);
  releaseReservation(*reservation);
  if (!staged) {
    // A cancelled copy removed its own staging file and leaves the store as it was.
    if (staged.error().requiresQuarantine) quarantine();
    return std::unexpected(StoreError::writeFailed);
  }
  return publishLocked(*staged, file, *reservation, isCancelled);
}

std::expected<PreviewTempStore::Reservation, PreviewTempStore::StoreError> PreviewTempStore::reserve(
    const RecoveredFile& file) {
  std::lock_guard guard(lock_);
  if (!isAvailable_ || activeFD_ < 0 || !activeURL_) return std::unexpected(StoreError::unavailable);
  if (!publicCapabilitiesUnchanged() || !reconcileNextOwnedFiles()) {
    quarantine();
    return std::unexpected(StoreError::unavailable);
  }
  // What will be refused is refused before anything is evicted for it.
  if (file.size < 1 || file.size > limits_.maxActiveBytes) return std::unexpected(StoreError::quotaExceeded);
  if (!isAllowedExtension(file.ext)) return std::unexpected(StoreError::writeFailed);
  if (!evictOldestPublications(file.size)) {
    quarantine();
    return std::unexpected(StoreError::unavailable);
  }
  if (!fits(file.size)) return std::unexpected(StoreError::quotaExceeded);

  reservedBytes_ = saturatingAdd(reservedBytes_, file.size);
  ++reservedEntries_;
  return Reservation{activeFD_, *activeURL_, uuidGenerator_().text() + "." + asciiLowercased(file.ext), file.size,
                     clearEpoch_};
}

void PreviewTempStore::releaseReservation(const Reservation& reservation) {
  reservedBytes_ -= std::min(reservedBytes_, reservation.size);
  reservedEntries_ = std::max<std::int64_t>(0, reservedEntries_ - 1);
}

bool PreviewTempStore::discardStaged(const RecoveryWriter::StagedPreview& staged) {
  return RecoveryWriter::discardStagedPreview(staged, operations_.writer).has_value();
}

std::expected<std::filesystem::path, PreviewTempStore::StoreError> PreviewTempStore::publishLocked(
    const RecoveryWriter::StagedPreview& staged, const RecoveredFile& file, const Reservation& reservation,
    const std::function<bool()>& isCancelled) {
  // A clear, a quarantine or a new folder since the reservation: this copy is not published.
  const bool current = isAvailable_ && activeFD_ == reservation.directoryFD && activeURL_ &&
                       *activeURL_ == reservation.displayDirectory && clearEpoch_ == reservation.clearEpoch;
  if (!current) {
    if (!discardStaged(staged)) {
      quarantine();
      return std::unexpected(StoreError::unavailable);
    }
    return std::unexpected(isAvailable_ ? StoreError::writeFailed : StoreError::unavailable);
  }
  if (!publicCapabilitiesUnchanged() || !reconcileNextOwnedFiles() || !evictOldestPublications(file.size)) {
    discardStaged(staged);
    quarantine();
    return std::unexpected(StoreError::unavailable);
  }
  if (staged.transaction.bytesWritten != file.size || !fits(file.size)) {
    if (!discardStaged(staged)) quarantine();
    return std::unexpected(StoreError::quotaExceeded);
  }

  auto published = RecoveryWriter::publishStagedPreview(staged, reservation.requestedName, activeFD_, *activeURL_,
                                                        isCancelled, operations_.writer, afterPublication_);
  if (!published) {
    if (published.error().requiresQuarantine) quarantine();
    return std::unexpected(StoreError::writeFailed);
  }

  const OwnedFile record{published->name, published->device, published->inode, published->size};
  if (published->name == reservation.requestedName && published->url == *activeURL_ / reservation.requestedName &&
      published->size == file.size && publicCapabilitiesUnchanged() && exactPrivateRegularFile(record, activeFD_)) {
    ownedFiles_[record.name] = record;
    publicationOrder_.push_back(record.name);
    activeBytes_ += record.size;
    return published->url;
  }
  if (unlinkExact(record, activeFD_)) synchronize(activeFD_);
  quarantine();
  return std::unexpected(StoreError::writeFailed);
}

// ---- Accounting ----

bool PreviewTempStore::recordStillExact(const OwnedFile& record, uid_t user) const {
  const auto found = status(record.name, activeFD_);
  // isPlainFileOfUser() with the user asked once for all records.
  const bool plainFileOfUser =
      found && S_ISREG(found->st_mode) && found->st_uid == user && found->st_nlink == 1 && found->st_size >= 0;
  if (!plainFileOfUser || static_cast<std::uint64_t>(found->st_dev) != record.device ||
      static_cast<std::uint64_t>(found->st_ino) != record.inode ||
      static_cast<std::uint64_t>(found->st_size) != record.size) {
    return false;
  }
  // Every change of a file's mode, access list, owner, links or bytes moves its change time,
  // which no program can set back: a file whose change time is the one it had when it was last
  // proven private is still exactly that file. Only a file that changed is opened again.
  const ChangeTime changed{found->st_ctim.tv_sec, found->st_ctim.tv_nsec};
  if (const auto proven = provenChangeTimes_.find(record.name);
      proven != provenChangeTimes_.end() && proven->second == changed && (found->st_mode & 07777) == 0600) {
    return true;
  }
  if (!exactPrivateRegularFile(record, activeFD_)) return false;
  // The time seen before the proof: a change in between only means a new proof next time. The
  // kernel stamps change times from a coarse clock (a tick of up to 10 ms), so a change within
  // the tick of the last one would keep the same time: a proof is remembered only once that
  // tick is well over.
  if (changeTimeIsSettled(changed)) {
    provenChangeTimes_[record.name] = changed;
  } else {
    provenChangeTimes_.erase(record.name);
  }
  return true;
}

bool PreviewTempStore::reconcileOwnedFiles() const {
  std::uint64_t total = 0;
  const uid_t user = operations_.geteuid();
  for (const auto& [name, record] : ownedFiles_) {
    if (!recordStillExact(record, user)) return false;
    if (record.size > std::numeric_limits<std::uint64_t>::max() - total) return false;
    total += record.size;
  }
  return total <= limits_.maxActiveBytes && total == activeBytes_;
}

bool PreviewTempStore::reconcileNextOwnedFiles() {
  // Proving every record before each write made opening a thousand photos wait on a million
  // status calls. The records a write touches are proven where it touches them (eviction and
  // publication); the others are proven a fixed number at a time, in turn, and all of them by a
  // clear.
  if (ownedFiles_.size() <= kRecordsProvenPerStep) return reconcileOwnedFiles();
  if (activeBytes_ > limits_.maxActiveBytes) return false;
  const uid_t user = operations_.geteuid();
  auto next = ownedFiles_.lower_bound(nextRecordToProve_);
  for (std::size_t proven = 0; proven < kRecordsProvenPerStep; ++proven, ++next) {
    if (next == ownedFiles_.end()) next = ownedFiles_.begin();
    if (!recordStillExact(next->second, user)) return false;
  }
  nextRecordToProve_ = next == ownedFiles_.end() ? std::string() : next->first;
  return true;
}

bool PreviewTempStore::fits(std::uint64_t size) const {
  const std::uint64_t entries =
      ownedFiles_.size() + static_cast<std::uint64_t>(std::max<std::int64_t>(0, reservedEntries_));
  if (limits_.maxActiveEntries < 0 || entries >= static_cast<std::uint64_t>(limits_.maxActiveEntries)) return false;
  const std::uint64_t held = saturatingAdd(activeBytes_, reservedBytes_);
  if (size > std::numeric_limits<std::uint64_t>::max() - held) return false;
  return held + size <= limits_.maxActiveBytes;
}

bool PreviewTempStore::evictOldestPublications(std::uint64_t size) {
  // Oldest publication first, whatever its size, until the new file fits.
  bool removed = false;
  while (!fits(size) && !publicationOrder_.empty()) {
    const std::string name = std::move(publicationOrder_.front());
    publicationOrder_.pop_front();
    const auto found = ownedFiles_.find(name);
    if (found == ownedFiles_.end()) continue;
    if (!unlinkExact(found->second, activeFD_)) {
      if (removed) synchronize(activeFD_);
      return false;
    }
    activeBytes_ -= std::min(activeBytes_, found->second.size);
    provenChangeTimes_.erase(name);
    ownedFiles_.erase(found);
    removed = true;
  }
  return removed ? synchronize(activeFD_) : true;
}

void PreviewTempStore::forget(const std::string& name) {
  provenChangeTimes_.erase(name);
  if (const auto found = ownedFiles_.find(name); found != ownedFiles_.end()) {
    activeBytes_ -= std::min(activeBytes_, found->second.size);
    ownedFiles_.erase(found);
  }
  publicationOrder_.erase(std::remove(publicationOrder_.begin(), publicationOrder_.end(), name),
                          publicationOrder_.end());
}

// ---- Lookups and removal ----

std::optional<std::filesystem::path> PreviewTempStore::validatedURL(const std::filesystem::path& url) {
  std::lock_guard guard(lock_);
  if (!isAvailable_) return std::nullopt;
  if (!activeURL_) {
    quarantine();
    return std::nullopt;
  }
  // Anything the store did not hand out in its current folder gives nothing and changes
  // nothing: a wrong path says nothing about the folder.
  const std::string name = url.filename().string();
  if (!isOwnedFileName(name) || RecoveryStagingName::isHiddenStagingName(name) ||
      RecoveryStagingName::isVisibleStagingName(name) || url != *activeURL_ / name) {
    return std::nullopt;
  }
  const auto record = ownedFiles_.find(name);
  if (record == ownedFiles_.end()) return std::nullopt;
  // One of its own previews no longer being what it published: the folder is not to be trusted.
  if (!publicCapabilitiesUnchanged() || !exactPrivateRegularFile(record->second, activeFD_)) {
    quarantine();
    return std::nullopt;
  }
  return url;
}

bool PreviewTempStore::discard(const std::filesystem::path& url) {
  std::lock_guard guard(lock_);
  if (!activeURL_) return true;
  if (url.parent_path() == *activeURL_ && ownedFiles_.contains(url.filename().string())) return removeLocked(url);
  return true;
}

bool PreviewTempStore::removeLocked(const std::filesystem::path& url) {
  const std::string name = url.filename().string();
  const auto record = ownedFiles_.find(name);
  if (activeFD_ < 0 || !activeURL_ || url.parent_path() != *activeURL_ || record == ownedFiles_.end() ||
      !exactRegularFile(record->second, activeFD_) || !unlinkExact(record->second, activeFD_)) {
    quarantine();
    return false;
  }
  forget(name);
  if (!synchronize(activeFD_)) {
    quarantine();
    return false;
  }
  if (publicCapabilitiesUnchanged()) return true;
  isAvailable_ = false;
  return false;
}

bool PreviewTempStore::clearActive() {
  std::lock_guard guard(lock_);
  // First: no write reserved before this clear may publish.
  ++clearEpoch_;
  if (activeFD_ < 0 || !reconcileOwnedFiles()) {
    quarantine();
    return false;
  }
  const bool foldersUnchanged = publicCapabilitiesUnchanged();

  std::vector<std::string> names;
  names.reserve(ownedFiles_.size());
  for (const auto& entry : ownedFiles_) names.push_back(entry.first);  // ascending
  bool removed = false;
  for (const std::string& name : names) {
    const auto record = ownedFiles_.find(name);
    if (record == ownedFiles_.end() || !unlinkExact(record->second, activeFD_)) {
      if (removed) synchronize(activeFD_);
      quarantine();
      return false;
    }
    forget(name);
    removed = true;
  }
  if (removed && !synchronize(activeFD_)) {
    quarantine();
    return false;
  }
  if (!foldersUnchanged) {
    quarantine();
    return false;
  }
  // Staging files of writes still copying belong to their writers.
  if (reservedEntries_ > 0) return true;
  if (!removeOwnedFiles(activeFD_, kStagingSweepEntries)) {
    quarantine();
    return false;
  }
  return true;
}

std::vector<SharedRecoveredFile> PreviewTempStore::leadingBatchThatFits(
    std::span<const SharedRecoveredFile> files) const {
  std::uint64_t total = 0;
  std::size_t count = 0;
  for (const SharedRecoveredFile& file : files) {
    if (!file || limits_.maxActiveEntries < 0 || count >= static_cast<std::size_t>(limits_.maxActiveEntries)) break;
    if (file->size > std::numeric_limits<std::uint64_t>::max() - total) break;
    if (total + file->size > limits_.maxActiveBytes) break;
    total += file->size;
    ++count;
  }
  return {files.begin(), files.begin() + static_cast<std::ptrdiff_t>(count)};
}

}  // namespace kestrune
