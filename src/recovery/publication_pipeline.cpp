#include "recovery/publication_pipeline.hpp"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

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

  // Written by the entry's thread before done is set; read by the batch once it saw done.
  std::optional<std::expected<TransactionResult, WriteError>> result;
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
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] {
    if (halted()) return true;
    if (unsettled_ == 0) return true;  // a file larger than the window goes alone
    return unsettled_ + 1 <= kFilesInFlight && unsettledBytes_ + size <= kBytesInFlight;
  });
  return !halted();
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

std::expected<TransactionResult, WriteError> PublicationPipeline::publish(Entry& entry,
                                                                          WriteResult<StagedTransaction> flushed) {
  if (!flushed) return std::unexpected(underlyingError(flushed.error()));
  const StagedTransaction& staged = *flushed;
  bool exists = true;
  if (ledger_ != nullptr) {
    const DuplicateLedger::Key key{staged.bytesWritten, staged.digest};
    if (auto earlier = ledger_->lookup(key)) {
      if (auto discarded = discardStagedTransaction(staged, exists, operations_); !discarded) {
        return std::unexpected(underlyingError(discarded.error()));
      }
      return TransactionResult{TransactionResult::Duplicate{*earlier}};
    }
  }
  auto published =
      publishStagedTransaction(staged, entry.finalName, *entry.output, neverCancelled, operations_, exists);
  if (!published) {
    if (auto discarded = discardStagedTransaction(staged, exists, operations_); !discarded) {
      return std::unexpected(underlyingError(discarded.error()));
    }
    return std::unexpected(underlyingError(published.error()));
  }
  if (ledger_ != nullptr) ledger_->record({staged.bytesWritten, staged.digest}, *entry.file);
  return TransactionResult{TransactionResult::Published{*published}};
}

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
    changed_.wait(lock, [&] { return turn_ == entry.sequence; });
  }
  // From here until turn_ moves on, this file alone publishes, so the ledger and the folder see
  // the files in input order.
  std::optional<std::expected<TransactionResult, WriteError>>& result = entry.result;
  try {
    if (halted()) {
      // An earlier file ended the batch: this one is reported as not attempted, and nothing of
      // it may stay behind.
      bool exists = true;
      if (flushed) (void)discardStagedTransaction(*flushed, exists, operations_);
    } else {
      result = publish(entry, std::move(flushed));
    }
  } catch (...) {
    // Out of memory or a broken invariant: nothing after it can be trusted.
    result = std::unexpected(WriteError::InternalFailure{});
  }
  try {
    entry.staging.reset();  // removes the staging file if completing never got to it
  } catch (...) {
  }
  closeOutput(entry);
  {
    std::lock_guard lock(mutex_);
    if (result && !*result && (result->error().stopsBatch() || result->error().is<WriteError::Cancelled>())) {
      halted_.store(true, std::memory_order_release);
    }
    entry.done = true;
    ++turn_;
    --unsettled_;
    unsettledBytes_ -= entry.size;
  }
  changed_.notify_all();
}

}  // namespace kestrune::RecoveryWriter
