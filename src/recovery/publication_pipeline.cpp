#include "recovery/publication_pipeline.hpp"

#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "recovery/published_file.hpp"

namespace kestrune::RecoveryWriter {
namespace {

// A file handed to the pipeline is committed: the batch saw no cancellation before it moved on
// to the next file, so the file is completed and published like one the one-at-a-time writer
// had already finished. Cancellation stops the reading, not what was fully read.
bool neverCancelled() { return false; }

}  // namespace

struct PublicationPipeline::Entry {
  std::size_t index = 0;
  std::size_t sequence = 0;
  const RecoveredFile* file = nullptr;
  std::shared_ptr<OutputDirectory> output;
  std::string finalName;
  std::optional<WrittenStaging> staging;
  std::uint64_t size = 0;
  std::thread thread;
  // Written by the entry's thread before done is set; read by the batch once it saw done.
  std::optional<std::expected<TransactionResult, WriteError>> result;
  bool done = false;  // under mutex_
};

PublicationPipeline::PublicationPipeline(const POSIXOperations& operations, DuplicateLedger* ledger)
    : operations_(operations), ledger_(ledger) {}

PublicationPipeline::~PublicationPipeline() { finish(); }

bool PublicationPipeline::waitForRoom(std::uint64_t size) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] {
    if (halted()) return true;
    if (unsettled_ == 0) return true;  // a file larger than the window goes alone
    return unsettled_ + 1 <= kFilesInFlight && unsettledBytes_ + size <= kBytesInFlight;
  });
  return !halted();
}

void PublicationPipeline::submit(std::size_t index, const RecoveredFile& file, std::shared_ptr<OutputDirectory> output,
                                 std::string finalName, WrittenStaging staging) {
  auto entry = std::make_unique<Entry>();
  entry->index = index;
  entry->file = &file;
  entry->output = std::move(output);
  entry->finalName = std::move(finalName);
  entry->size = staging.size();
  entry->staging.emplace(std::move(staging));
  Entry& added = *entries_.emplace_back(std::move(entry));
  {
    std::lock_guard lock(mutex_);
    added.sequence = arrived_++;
    ++unsettled_;
    unsettledBytes_ += added.size;
  }
  try {
    added.thread = std::thread([this, &added] { run(added); });
  } catch (const std::system_error&) {
    // No thread to be had: the file is settled here, after the files before it, as the
    // one-at-a-time writer would have.
    run(added);
  }
}

std::vector<PublicationPipeline::Settled> PublicationPipeline::takeSettled() {
  std::vector<Settled> taken;
  while (!entries_.empty()) {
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
  // Every thread has left its entry; the results stay for takeSettled.
  for (const auto& entry : entries_) {
    if (entry->thread.joinable()) entry->thread.join();
  }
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

void PublicationPipeline::run(Entry& entry) noexcept {
  // The flush runs at once, beside the flushes of the other files in flight.
  WriteResult<StagedTransaction> flushed = std::unexpected(WriteError::InternalFailure{});
  try {
    flushed = entry.staging->complete(neverCancelled);
  } catch (...) {
    // Out of memory: completing removed nothing, so the staging file goes with the entry.
  }
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return turn_ == entry.sequence; });
  }
  // From here until turn_ moves on, this entry alone publishes, so the ledger and the folder
  // see the files in input order.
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
  if (entry.output && entry.output->ownsDescriptor()) operations_.close(entry.output->fd());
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
