#pragma once
// The second half of the batch writer: files whose bytes are written wait here for their
// flush and publication. Each is flushed on a thread of its own as soon as it arrives, so the
// flushes of several files proceed together (the filesystem commits them as one group) while
// the batch reads the next file, and files are published strictly in the order they arrived,
// each only once its own flush is done.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "carving/recovered_file.hpp"
#include "recovery/output_directory.hpp"
#include "recovery/posix_operations.hpp"
#include "recovery/recovery_writer.hpp"
#include "recovery/staged_transaction.hpp"
#include "recovery/write_error.hpp"

namespace kestrune::RecoveryWriter {

class PublicationPipeline {
 public:
  struct Settled {
    std::size_t index = 0;  // in the batch
    std::expected<TransactionResult, WriteError> result;
  };

  // ledger may be null (duplicates not skipped); it and operations must outlive the pipeline.
  PublicationPipeline(const POSIXOperations& operations, DuplicateLedger* ledger);
  // Waits for every file handed in.
  ~PublicationPipeline();
  PublicationPipeline(const PublicationPipeline&) = delete;
  PublicationPipeline& operator=(const PublicationPipeline&) = delete;

  // Blocks until a file of `size` bytes may be read beside the files in flight. False once the
  // pipeline has halted: nothing more should be read.
  bool waitForRoom(std::uint64_t size);

  // Hands over a written file together with its output folder (closed here when owned). It is
  // settled later, or removed unpublished when an earlier file halted the pipeline. The file
  // record must outlive the pipeline.
  void submit(std::size_t index, const RecoveredFile& file, std::shared_ptr<OutputDirectory> output,
              std::string finalName, WrittenStaging staging);

  // True once a file failed in a way that ends the batch; every file after it is then removed
  // unpublished and not settled. Cheap: the batch polls it while it reads.
  bool halted() const noexcept { return halted_.load(std::memory_order_acquire); }

  // The files settled since the last call, in the order they arrived (a file removed after a
  // halt has no result).
  std::vector<Settled> takeSettled();

  // Waits until every file handed in is settled or removed; their results stay for takeSettled.
  void finish() noexcept;

 private:
  struct Entry;
  void run(Entry& entry) noexcept;
  std::expected<TransactionResult, WriteError> publish(Entry& entry, WriteResult<StagedTransaction> flushed);

  const POSIXOperations& operations_;
  DuplicateLedger* ledger_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t arrived_ = 0;    // entries handed in so far; an entry's sequence number
  std::size_t turn_ = 0;       // sequence number of the entry allowed to publish
  std::size_t unsettled_ = 0;  // entries handed in and not yet settled or removed
  std::uint64_t unsettledBytes_ = 0;
  std::atomic<bool> halted_ = false;

  // Only the batch's own thread changes the list; each entry's done flag is under mutex_.
  std::deque<std::unique_ptr<Entry>> entries_;
};

}  // namespace kestrune::RecoveryWriter
