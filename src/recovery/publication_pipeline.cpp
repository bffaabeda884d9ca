#include "recovery/publication_pipeline.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/posix.hpp"
#include "recovery/published_file.hpp"

namespace kestrune::RecoveryWriter {
namespace {

// A committed file is completed and published like one the one-at-a-time writer had already
// finished: the batch saw no cancellation before it moved on to the next file. Cancellation
// stops the reading, not what was fully read.
bool neverCancelled() { return false; }

void wipe(Bytes& bytes) { std::fill(bytes.begin(), bytes.end(), std::uint8_t{0}); }

}  // namespace

struct PublicationPipeline::Entry {
  enum class Stage { feeding, committed, aborted };

  std::size_t index = 0;
  const RecoveredFile* file = nullptr;
  std::shared_ptr<OutputDirectory> output;
  std::string finalName;
  std::optional<OpenStaging> staging;  // touched by the entry's thread only, once begun
  std::uint64_t size = 0;
  std::thread thread;  // not joinable when the entry is worked on the batch's thread

  // Under mutex_.
  Stage stage = Stage::feeding;
  std::optional<Bytes> piece;  // handed over, not yet taken to be written
  std::optional<WriteError> writeFailure;
  std::optional<CaptureDate> captureDate;
  std::optional<WriteFailure> abortedWith;  // the batch's reason, then the outcome of giving up
  std::size_t sequence = 0;
  bool done = false;

  // Written by the thread that moves the file into place, in its turn; read by whoever finishes
  // its group, and by the batch once it saw done.
  std::optional<std::expected<TransactionResult, WriteError>> result;
  std::optional<PublishedFile> inPlace;  // under its final name, the folder not yet flushed
};

PublicationPipeline::PublicationPipeline(const POSIXOperations& operations, DuplicateLedger* ledger)
    : operations_(operations), ledger_(ledger) {}

PublicationPipeline::~PublicationPipeline() {
  if (current_ != nullptr) {
    try {
      (void)abort(WriteError::InternalFailure{});
    } catch (...) {
    }
  }
  finish();
}

bool PublicationPipeline::waitForRoom(std::uint64_t size) {
  const auto roomy = [&] {
    if (halted()) return true;
    if (unsettled_ == 0) return true;  // a file larger than the window goes alone
    return unsettled_ + 1 <= kFilesInFlight && unsettledBytes_ + size <= kBytesInFlight;
  };
  std::vector<Entry*> group;
  {
    std::lock_guard lock(mutex_);
    // The reading waits anyway: what is staged by now is published now rather than later.
    if (!roomy() && windowFiles_ > 0) closeWindowLocked();
    group = takeCompleteGroupLocked(false);
  }
  if (!group.empty()) finishGroup(std::move(group));
  std::unique_lock lock(mutex_);
  changed_.wait(lock, roomy);
  return !halted();
}

void PublicationPipeline::closeWindowLocked() {
  windowEnds_.push_back(committed_);
  windowFiles_ = 0;
  windowBytes_ = 0;
}

void PublicationPipeline::begin(std::size_t index, const RecoveredFile& file, std::shared_ptr<OutputDirectory> output,
                                std::string finalName, OpenStaging staging) {
  auto entry = std::make_unique<Entry>();
  entry->index = index;
  entry->file = &file;
  entry->output = std::move(output);
  entry->finalName = std::move(finalName);
  entry->size = file.size;
  entry->staging.emplace(std::move(staging));
  Entry& added = *entries_.emplace_back(std::move(entry));
  current_ = &added;
  try {
    added.thread = std::thread([this, &added] { run(added); });
  } catch (const std::system_error&) {
    // No thread to be had: the file is written, flushed and published on the batch's thread,
    // as the one-at-a-time writer did.
  }
}

std::optional<WriteError> PublicationPipeline::push(Bytes piece) {
  Entry& entry = *current_;
  if (!entry.thread.joinable()) {
    if (!entry.writeFailure) entry.writeFailure = entry.staging->append(std::move(piece));
    if (entry.writeFailure) wipe(piece);
    return entry.writeFailure;
  }
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !entry.piece || entry.writeFailure; });
  if (entry.writeFailure) {
    wipe(piece);
    return entry.writeFailure;
  }
  entry.piece = std::move(piece);
  lock.unlock();
  changed_.notify_all();
  return std::nullopt;
}

void PublicationPipeline::commit(std::optional<CaptureDate> captureDate) {
  Entry& entry = *current_;
  current_ = nullptr;
  {
    std::lock_guard lock(mutex_);
    entry.captureDate = captureDate;
    entry.stage = Entry::Stage::committed;
    entry.sequence = committed_++;
    ++unsettled_;
    unsettledBytes_ += entry.size;
    ++windowFiles_;
    windowBytes_ += entry.size;
    if (windowFiles_ >= kWindowFiles || windowBytes_ >= kWindowBytes) closeWindowLocked();
  }
  changed_.notify_all();
  if (!entry.thread.joinable()) settle(entry);
}

WriteFailure PublicationPipeline::abort(WriteFailure first) {
  Entry& entry = *current_;
  current_ = nullptr;
  {
    std::lock_guard lock(mutex_);
    entry.abortedWith = std::move(first);
    entry.stage = Entry::Stage::aborted;
  }
  changed_.notify_all();
  if (entry.thread.joinable()) {
    entry.thread.join();
  } else {
    giveUp(entry);
  }
  WriteFailure outcome = std::move(*entry.abortedWith);
  entries_.pop_back();  // the file begun last
  return outcome;
}

std::vector<PublicationPipeline::Settled> PublicationPipeline::takeSettled() {
  std::vector<Settled> taken;
  while (!entries_.empty() && entries_.front().get() != current_) {
    Entry& front = *entries_.front();
    {
      std::lock_guard lock(mutex_);
      if (!front.done) break;
    }
    if (front.thread.joinable()) front.thread.join();
    if (front.result) taken.push_back({front.index, std::move(*front.result)});
    entries_.pop_front();
  }
  return taken;
}

void PublicationPipeline::finish() noexcept {
  std::vector<Entry*> group;
  {
    std::lock_guard lock(mutex_);
    if (windowFiles_ > 0) closeWindowLocked();
    group = takeCompleteGroupLocked(false);
  }
  if (!group.empty()) finishGroup(std::move(group));
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return unsettled_ == 0; });
  }
  // Every committed file's thread has left its entry; the results stay for takeSettled.
  for (const auto& entry : entries_) {
    if (entry.get() != current_ && entry->thread.joinable()) entry->thread.join();
  }
}

void PublicationPipeline::closeOutput(Entry& entry) noexcept {
  if (entry.output && entry.output->ownsDescriptor()) operations_.close(entry.output->fd());
  entry.output.reset();
}

void PublicationPipeline::run(Entry& entry) noexcept {
  // Writes each piece while the batch reads the next one.
  for (;;) {
    std::optional<Bytes> piece;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return entry.piece || entry.stage != Entry::Stage::feeding; });
      if (entry.stage == Entry::Stage::aborted && entry.piece) {
        wipe(*entry.piece);  // given up: not worth writing
        entry.piece.reset();
      }
      if (!entry.piece) break;
      piece = std::move(entry.piece);
      entry.piece.reset();
    }
    changed_.notify_all();  // the batch may hand over the next piece
    if (entry.writeFailure) {
      // Handed over before the batch saw the failure; the file is given up anyway.
      wipe(*piece);
      continue;
    }
    std::optional<WriteError> failure;
    try {
      failure = entry.staging->append(std::move(*piece));
    } catch (...) {
      failure = WriteError::InternalFailure{};
    }
    if (failure) {
      {
        std::lock_guard lock(mutex_);
        entry.writeFailure = std::move(failure);
      }
      changed_.notify_all();
    }
  }
  bool aborted = false;
  {
    std::lock_guard lock(mutex_);
    aborted = entry.stage == Entry::Stage::aborted;
  }
  if (aborted) {
    giveUp(entry);
  } else {
    settle(entry);
  }
}

void PublicationPipeline::giveUp(Entry& entry) noexcept {
  // Read by this thread only after the batch set the stage, under the lock.
  WriteFailure first = entry.writeFailure ? WriteFailure{*entry.writeFailure} : std::move(*entry.abortedWith);
  try {
    entry.abortedWith = entry.staging->fail(std::move(first));
    entry.staging.reset();
  } catch (...) {
    entry.abortedWith = WriteError::InternalFailure{};
  }
  closeOutput(entry);
}

void PublicationPipeline::publish(Entry& entry, WriteResult<StagedTransaction> flushed) {
  if (!flushed) {
    entry.result = std::unexpected(underlyingError(flushed.error()));
    return;
  }
  const StagedTransaction& staged = *flushed;
  bool exists = true;
  if (ledger_ != nullptr) {
    const DuplicateLedger::Key key{staged.bytesWritten, staged.digest};
    if (auto earlier = ledger_->lookup(key)) {
      if (auto discarded = discardStagedTransaction(staged, exists, operations_); !discarded) {
        entry.result = std::unexpected(underlyingError(discarded.error()));
        return;
      }
      entry.result = TransactionResult{TransactionResult::Duplicate{*earlier}};
      return;
    }
  }
  // Keyed by the folder's identity, since each file reaches its folder through a descriptor of
  // its own.
  std::optional<NameKey> key;
  if (struct stat status {}; ::fstat(entry.output->fd(), &status) == 0) {
    key = NameKey{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                  entry.finalName};
  }
  const auto next = key ? nextNumbers_.find(*key) : nextNumbers_.end();
  auto placed = publishUnflushed(staged, entry.finalName, *entry.output, operations_, exists,
                                 next == nextNumbers_.end() ? 1 : next->second);
  if (placed && key) nextNumbers_.insert_or_assign(*key, placed->number + 1);
  if (!placed) {
    if (auto discarded = discardStagedTransaction(staged, exists, operations_); !discarded) {
      entry.result = std::unexpected(underlyingError(discarded.error()));
      return;
    }
    entry.result = std::unexpected(underlyingError(placed.error()));
    return;
  }
  entry.inPlace = placed->file;
  if (placed->failure) {
    // Hidden by the system, or no longer what was written: in place all the same, and kept out
    // of the ledger.
    entry.result = std::unexpected(underlyingError(*placed->failure));
    return;
  }
  if (ledger_ != nullptr) ledger_->record({staged.bytesWritten, staged.digest}, *entry.file);
  entry.result = TransactionResult{TransactionResult::Published{placed->file}};
}

namespace {

bool endsBatch(const std::optional<std::expected<TransactionResult, WriteError>>& result) {
  return result && !*result && (result->error().stopsBatch() || result->error().is<WriteError::Cancelled>());
}

}  // namespace

void PublicationPipeline::settle(Entry& entry) noexcept {
  // The flush runs at once, beside the flushes of the other files in flight.
  WriteResult<StagedTransaction> flushed = std::unexpected(WriteError::InternalFailure{});
  try {
    if (entry.writeFailure) {
      flushed = std::unexpected(entry.staging->fail(*entry.writeFailure));
    } else {
      if (entry.captureDate) entry.staging->applyCaptureDate(*entry.captureDate);
      flushed = entry.staging->complete(neverCancelled);
    }
  } catch (...) {
    // Out of memory: the staging file goes with the entry below.
  }
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return turn_ == entry.sequence && !finishing_; });
  }
  // From here until turn_ moves on, this file alone publishes, so the ledger and the folder see
  // the files in input order.
  const bool discarded = halted();
  try {
    if (discarded) {
      // An earlier file ended the batch: this one is reported as not attempted, and nothing of
      // it may stay behind.
      bool exists = true;
      if (flushed) (void)discardStagedTransaction(*flushed, exists, operations_);
    } else {
      publish(entry, std::move(flushed));
    }
  } catch (...) {
    // Out of memory or a broken invariant: nothing after it can be trusted.
    entry.result = std::unexpected(WriteError::InternalFailure{});
  }
  try {
    entry.staging.reset();  // removes the staging file if completing never got to it
  } catch (...) {
  }
  if (discarded) {
    closeOutput(entry);
    {
      std::lock_guard lock(mutex_);
      entry.done = true;
      ++turn_;
      --unsettled_;
      unsettledBytes_ -= entry.size;
    }
    changed_.notify_all();
    return;
  }
  std::vector<Entry*> group;
  {
    std::lock_guard lock(mutex_);
    group_.push_back(&entry);
    ++turn_;
    // A file that ends the batch ends its group where it is; no later file is moved into place.
    group = takeCompleteGroupLocked(endsBatch(entry.result));
  }
  changed_.notify_all();
  if (!group.empty()) finishGroup(std::move(group));
}

std::vector<PublicationPipeline::Entry*> PublicationPipeline::takeCompleteGroupLocked(bool stopping) {
  if (finishing_ || group_.empty()) return {};
  const std::size_t first = group_.front()->sequence;
  const std::size_t end = group_.back()->sequence + 1;
  // Windows all of whose files were removed unpublished have nothing to finish.
  while (!windowEnds_.empty() && windowEnds_.front() <= first) windowEnds_.pop_front();
  const bool windowClosed = !windowEnds_.empty() && windowEnds_.front() <= end;
  if (turn_ != end || (!stopping && !windowClosed)) return {};
  while (!windowEnds_.empty() && windowEnds_.front() <= end) windowEnds_.pop_front();
  finishing_ = true;
  return std::exchange(group_, {});
}

void PublicationPipeline::finishGroup(std::vector<Entry*> group) noexcept {
  // Each folder once, in the order the group first used it; two descriptors of one folder are
  // one folder.
  struct Folder {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    std::optional<int> failure;
  };
  std::vector<Folder> folders;
  const auto folderOf = [&](const Entry& entry) -> Folder* {
    for (Folder& folder : folders) {
      if (folder.fd == entry.output->fd()) return &folder;
    }
    return nullptr;
  };
  bool haltedHere = false;
  try {
    for (Entry* entry : group) {
      if (!entry->inPlace || folderOf(*entry) != nullptr) continue;
      Folder folder;
      folder.fd = entry->output->fd();
      if (struct stat status{}; ::fstat(folder.fd, &status) == 0) {
        folder.device = status.st_dev;
        folder.inode = status.st_ino;
      }
      folders.push_back(folder);
    }
    for (std::size_t i = 0; i < folders.size(); ++i) {
      Folder& folder = folders[i];
      const auto end = folders.begin() + static_cast<std::ptrdiff_t>(i);
      const auto same = std::find_if(folders.begin(), end, [&](const Folder& other) {
        return folder.inode != 0 && other.device == folder.device && other.inode == folder.inode;
      });
      if (same != end) {
        folder.failure = same->failure;  // flushed already, through another descriptor
        continue;
      }
      errno = 0;
      if (posix::retryEINTR([&] { return operations_.fsync(folder.fd); }) != 0)
        folder.failure = errno != 0 ? errno : EIO;
    }
    std::optional<std::size_t> haltAt;
    for (std::size_t i = 0; i < group.size(); ++i) {
      Entry& entry = *group[i];
      const Folder* folder = entry.inPlace ? folderOf(entry) : nullptr;
      if (!haltAt) {
        if (folder != nullptr && folder->failure) {
          // The name is taken back: nothing stays published beyond what was flushed.
          const auto undone = undoPublication(folder->fd, entry.inPlace->name, entry.inPlace->identity, operations_);
          entry.result = undone ? std::unexpected(WriteError(WriteError::SynchronizeFailed{*folder->failure}))
                                : std::unexpected(underlyingError(undone.error()));
          haltAt = i;
        } else if (endsBatch(entry.result)) {
          haltAt = i;
        }
        continue;
      }
      // After the file that ended the batch: reported as not attempted, so nothing of it stays.
      if (entry.inPlace && folder != nullptr) {
        if (auto undone = undoPublication(folder->fd, entry.inPlace->name, entry.inPlace->identity, operations_);
            !undone) {
          group[*haltAt]->result = std::unexpected(underlyingError(undone.error()));
        }
      }
      entry.result.reset();
    }
    haltedHere = haltAt.has_value();
  } catch (...) {
    // Out of memory: nothing of the group can be vouched for.
    for (Entry* entry : group) entry->result = std::unexpected(WriteError::InternalFailure{});
    haltedHere = true;
  }
  for (Entry* entry : group) closeOutput(*entry);
  {
    std::lock_guard lock(mutex_);
    if (haltedHere) halted_.store(true, std::memory_order_release);
    for (Entry* entry : group) {
      entry->done = true;
      --unsettled_;
      unsettledBytes_ -= entry->size;
    }
    finishing_ = false;
  }
  changed_.notify_all();
}

}  // namespace kestrune::RecoveryWriter
