#pragma once
// The writing half of the batch writer. The batch reads the card on its own thread and hands
// each piece to the file's own thread, which hashes and writes it into the staging file while
// the next piece is read; once the whole file is handed over, that thread flushes it (beside
// the flushes of the other files in flight, so the filesystem commits them as one group) and
// moves it to its final name when every file before it has been, so files are published
// strictly in input order, each only after its own flush. The files are grouped in windows:
// each destination folder is flushed once per window, after the window's last file is in
// place, and only then are the window's files settled. A folder whose flush fails takes its
// files' names back, and every later file of the window with them.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "carving/recovered_file.hpp"
#include "platform/bytes.hpp"
#include "platform/posix_operations.hpp"
#include "recovery/output_directory.hpp"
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
  // Gives up a file still being handed over, then waits for every other file.
  ~PublicationPipeline();
  PublicationPipeline(const PublicationPipeline&) = delete;
  PublicationPipeline& operator=(const PublicationPipeline&) = delete;

  // Blocks until a file of `size` bytes may be begun beside the files in flight. False once the
  // pipeline has halted: nothing more should be read.
  bool waitForRoom(std::uint64_t size);

  // Begins a file: its staging file and its output folder (closed here when owned) go to a
  // thread of its own. The file record must outlive the pipeline. Every begun file ends with
  // exactly one commit or abort before the next is begun.
  void begin(std::size_t index, const RecoveredFile& file, std::shared_ptr<OutputDirectory> output,
             std::string finalName, OpenStaging staging);
  // Hands over the next piece of the file begun last; waits while the piece before it is still
  // waiting to be written. Once writing has failed the piece is dropped and the failure
  // returned: the file is then to be aborted.
  std::optional<WriteError> push(Bytes piece);
  // Every piece of the file begun last is handed over: it is dated, flushed and published in
  // turn. It is settled later, or removed unpublished when an earlier file halts the pipeline.
  void commit(std::optional<CaptureDate> captureDate);
  // Gives up the file begun last after `first` went wrong, and waits until its staging file is
  // removed. Returns what to report for it: a write failure that came before `first`, else
  // `first`; or the clean-up's own failure.
  WriteFailure abort(WriteFailure first);

  // True once a settled file failed in a way that ends the batch; every committed file after it
  // is then removed unpublished and not settled. Cheap: the batch polls it while it reads.
  bool halted() const noexcept { return halted_.load(std::memory_order_acquire); }

  // The files settled since the last call, in input order (a file removed after a halt has no
  // result).
  std::vector<Settled> takeSettled();

  // Waits until every committed file is settled or removed; their results stay for takeSettled.
  void finish() noexcept;

 private:
  struct Entry;
  void run(Entry& entry) noexcept;
  void giveUp(Entry& entry) noexcept;
  void settle(Entry& entry) noexcept;
  void publish(Entry& entry, WriteResult<StagedTransaction> flushed);
  void closeOutput(Entry& entry) noexcept;
  // Under mutex_: the window taking new files ends with the last file committed.
  void closeWindowLocked();
  // Under mutex_: the group, taken to be finished, once the window it belongs to is closed and
  // all of it is in place, or at once when `stopping`; else nothing.
  std::vector<Entry*> takeCompleteGroupLocked(bool stopping);
  // Flushes the group's folders and settles its files; runs without the lock.
  void finishGroup(std::vector<Entry*> group) noexcept;

  const POSIXOperations& operations_;
  DuplicateLedger* ledger_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t committed_ = 0;  // files committed so far; a committed file's sequence number
  std::size_t turn_ = 0;       // sequence number of the file allowed to publish
  std::size_t unsettled_ = 0;  // committed files not yet settled or removed
  std::uint64_t unsettledBytes_ = 0;
  std::atomic<bool> halted_ = false;
  // The window taking new files: how many and how many bytes so far.
  std::size_t windowFiles_ = 0;
  std::uint64_t windowBytes_ = 0;
  // Where each closed window not yet settled ends: the sequence number after its last file.
  std::deque<std::size_t> windowEnds_;
  // The files in place whose folders are not yet flushed, in input order; one group at a time
  // is finished, and no file is moved into place meanwhile.
  std::vector<Entry*> group_;
  bool finishing_ = false;

  // Per folder (device, inode) and wanted name, the first numbered variant not yet taken by this
  // batch, so that many files of one name do not each try every variant taken before them.
  // Only the file publishing in its turn reads or changes it.
  using NameKey = std::tuple<std::uint64_t, std::uint64_t, std::string>;
  std::map<NameKey, std::int64_t> nextNumbers_;

  // Only the batch's own thread changes the list; the file being handed over is its last.
  std::deque<std::unique_ptr<Entry>> entries_;
  Entry* current_ = nullptr;
};

}  // namespace kestrune::RecoveryWriter
