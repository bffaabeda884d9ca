#pragma once
// Writes a batch of chosen photos from the source into a validated destination: each through
// a private staging file, hashed on the way to skip exact duplicates, flushed, and published
// by an exclusive rename, with exactly one outcome per file. Several files are on their way to
// the disk at once, so that the wait for one file's flush is spent reading the next.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "carving/recovered_file.hpp"
#include "disk/destination_records.hpp"
#include "platform/posix_operations.hpp"
#include "platform/sha256.hpp"
#include "recovery/output_directory.hpp"
#include "recovery/published_file.hpp"
#include "recovery/staged_transaction.hpp"
#include "recovery/sync_folder_detection.hpp"
#include "recovery/write_error.hpp"
#include "shared/block_reader.hpp"

namespace kestrune::RecoveryWriter {

struct FileOutcome {
  struct Written {
    RecoveredFile file;
    std::filesystem::path url;
    std::uint64_t bytes = 0;
    friend bool operator==(const Written&, const Written&) = default;
  };
  struct Failed {
    RecoveredFile file;
    WriteError error;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  struct Cancelled {
    RecoveredFile file;
    std::uint64_t bytesWritten = 0;
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };
  struct NotAttemptedCancelled {
    RecoveredFile file;
    friend bool operator==(const NotAttemptedCancelled&, const NotAttemptedCancelled&) = default;
  };
  struct NotAttempted {
    RecoveredFile file;
    WriteError after;
    friend bool operator==(const NotAttempted&, const NotAttempted&) = default;
  };
  struct SkippedDuplicate {
    RecoveredFile file;
    RecoveredFile of;
    friend bool operator==(const SkippedDuplicate&, const SkippedDuplicate&) = default;
  };
  using Case = std::variant<Written, Failed, Cancelled, NotAttemptedCancelled, NotAttempted, SkippedDuplicate>;
  Case value;

  const RecoveredFile& file() const;
  template <class C>
  bool is() const noexcept {
    return std::holds_alternative<C>(value);
  }
  template <class C>
  const C* getIf() const noexcept {
    return std::get_if<C>(&value);
  }
  friend bool operator==(const FileOutcome&, const FileOutcome&) = default;
};

struct BatchResult {
  std::vector<FileOutcome> outcomes;
  std::vector<SavedFile> savedFiles;

  bool wasCancelled() const;
  std::vector<RecoveredFile> failed() const;
  std::int64_t skippedDuplicates() const;
};

struct TransactionResult {
  struct Published {
    PublishedFile file;
  };
  struct Duplicate {
    RecoveredFile of;
  };
  std::variant<Published, Duplicate> value;
};

// Files published so far in one batch, by size and digest; the first file with a key stays
// its reference.
class DuplicateLedger {
 public:
  struct Key {
    std::uint64_t size = 0;
    Sha256::Digest digest{};
    friend bool operator==(const Key&, const Key&) = default;
    friend auto operator<=>(const Key&, const Key&) = default;
  };

  std::optional<RecoveredFile> lookup(const Key& key) const;
  void record(const Key& key, const RecoveredFile& file);

 private:
  mutable std::mutex mutex_;
  std::map<Key, RecoveredFile> published_;
};

using NameFor = std::function<std::string(const RecoveredFile&)>;
using SubpathFor = std::function<std::string(const RecoveredFile&)>;
using CaptureDateFor = std::function<std::optional<CaptureDate>(const RecoveredFile&)>;
// Files settled so far, the batch's file count, and the file just settled.
using Progress = std::function<void(std::int64_t settled, std::int64_t total, const RecoveredFile& file)>;

// The files on their way to the disk at once, the one being read included, and their bytes:
// enough for the flushes of several files to be committed together, small enough that a
// cancelled batch has little left to finish. Only the file being read holds pieces in memory;
// the others are the kernel's to write back.
inline constexpr std::size_t kFilesInFlight = 24;
inline constexpr std::uint64_t kBytesInFlight = 192 * 1024 * 1024;
// A window of files published together, each folder flushed once for all of them; it also
// ends whenever the reading has to wait for room.
inline constexpr std::size_t kWindowFiles = 16;
inline constexpr std::uint64_t kWindowBytes = 128 * 1024 * 1024;

// Removes staging files an earlier run left in the folder (either name form, owned by us,
// regular, one link). Best effort; returns how many were removed.
std::int64_t removeLeftoverStagingFiles(int directoryFD, const POSIXOperations& operations);

}  // namespace kestrune::RecoveryWriter

namespace kestrune {

// What to make of each file of a batch. subpath, name and captureDate are each called once per
// file the batch attempts, in that order, on the thread that runs writeAll, before anything is
// created on disk for the file.
struct RecoveryRequest {
  RecoveryWriter::NameFor name;
  // The folder under the destination, components separated by "/"; empty: the destination.
  RecoveryWriter::SubpathFor subpath;
  RecoveryWriter::CaptureDateFor captureDate;  // may be empty: the files keep the time of writing
  // When false no file is ever reported as a duplicate.
  bool skipExactDuplicates = true;
};

class RecoveryBatchWriting {
 public:
  virtual ~RecoveryBatchWriting() = default;
  // Writes the files in order and never fails as a whole: every file gets exactly one outcome,
  // in input order. isCancelled, the request's callbacks and progress are all called on the
  // calling thread; isCancelled is polled many times per file.
  virtual RecoveryWriter::BatchResult writeAll(const std::vector<RecoveredFile>& files, BlockReader& from,
                                               const ValidatedRecoveryDestination& to, const RecoveryRequest& request,
                                               const RecoveryWriter::IsCancelled& isCancelled,
                                               const RecoveryWriter::Progress& progress) const = 0;

 protected:
  RecoveryBatchWriting() = default;
  RecoveryBatchWriting(const RecoveryBatchWriting&) = default;
  RecoveryBatchWriting& operator=(const RecoveryBatchWriting&) = default;
};

// Reads the card strictly in order, each byte once, while up to RecoveryWriter::kFilesInFlight
// files (and at most RecoveryWriter::kBytesInFlight bytes) are on their way to the disk: each
// is staged privately, hashed, written and flushed before its exclusive publication, and
// files are published in input order. The operation table may be called from several threads
// at once.
class LiveRecoveryBatchWriter final : public RecoveryBatchWriting {
 public:
  explicit LiveRecoveryBatchWriter(POSIXOperations operations = POSIXOperations::live(),
                                   SyncFolderProbe syncFolderProbe = SyncFolderProbe::live());

  RecoveryWriter::BatchResult writeAll(const std::vector<RecoveredFile>& files, BlockReader& from,
                                       const ValidatedRecoveryDestination& to, const RecoveryRequest& request,
                                       const RecoveryWriter::IsCancelled& isCancelled,
                                       const RecoveryWriter::Progress& progress) const override;

 private:
  POSIXOperations operations_;
  SyncFolderProbe fileProvider_;
};

}  // namespace kestrune
