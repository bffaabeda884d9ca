#pragma once
// A recovered photo is first written into a private staging file in its output folder and only
// a complete, flushed, closed staging file is ever published or removed again. Everything here
// works through a folder descriptor and names inside it, and re-checks an entry's device and
// inode before touching it.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "carving/recovered_file.hpp"
#include "platform/bytes.hpp"
#include "platform/posix_operations.hpp"
#include "platform/sha256.hpp"
#include "platform/uuid.hpp"
#include "recovery/recovery_staging_name.hpp"
#include "recovery/write_error.hpp"
#include "shared/block_reader.hpp"

namespace kestrune::RecoveryWriter {

using IsCancelled = std::function<bool()>;
using CaptureDate = RecoveredFile::Date;
using NewStagingId = std::function<Uuid()>;

inline constexpr std::int64_t kBufferSize = 8 * 1024 * 1024;
inline constexpr std::size_t kMaximumSourceRuns = 1024;
inline constexpr int kStagingCreateAttempts = 16;

struct StagedFileIdentity {
  std::uint64_t device = 0;  // st_dev as Linux reports it
  std::uint64_t inode = 0;
  friend bool operator==(const StagedFileIdentity&, const StagedFileIdentity&) = default;
};

struct StagedFile {
  std::string name;
  int fd = -1;  // open while staging; afterwards only the number it had
  StagedFileIdentity identity;
  friend bool operator==(const StagedFile&, const StagedFile&) = default;
};

struct StagedTransaction {
  StagedFile staged;
  std::uint64_t bytesWritten = 0;
  int directoryFD = -1;
  Sha256::Digest digest{};
};

struct EntryStatus {
  std::optional<struct stat> status;  // present exactly when the entry is the expected file
  std::optional<int> code;
};

// Piece buffers handed back once they are written, hashed and wiped, for the next read of the
// card to fill: read piece by piece, a batch would otherwise ask the system for fresh memory
// for every piece and give it back once the piece is written, and each fresh page costs a
// fault while it is filled. Keeps at most `most` buffers, for as long as the pool lives.
class PiecePool {
 public:
  explicit PiecePool(std::size_t most) : most_(most) {}
  // A kept buffer, or an empty one when none is kept.
  Bytes take();
  // Keeps the (wiped) buffer while fewer than `most` are kept; lets it go otherwise.
  void giveBack(Bytes buffer) noexcept;

 private:
  const std::size_t most_;
  std::mutex mutex_;
  std::vector<Bytes> kept_;
};

// A staging file open for writing: created privately, then appended to piece by piece (each
// piece hashed while it is written, and handed to the disk at once), then completed (flushed,
// digest finished, closed) or given up. It owns everything it needs, so the batch writer can
// write and flush it on another thread while the next file is read. Dropping it without
// completing it removes the staging file, best effort.
class OpenStaging {
 public:
  struct Hashing;
  static WriteResult<OpenStaging> create(int directoryFD, RecoveryStagingName stagingName,
                                         std::optional<std::string_view> finalName, const POSIXOperations& operations,
                                         const NewStagingId& newId = nullptr);  // nullptr: Uuid::random
  OpenStaging(OpenStaging&&) noexcept;
  OpenStaging& operator=(OpenStaging&&) = delete;
  OpenStaging(const OpenStaging&) = delete;
  OpenStaging& operator=(const OpenStaging&) = delete;
  ~OpenStaging();

  // Hashes and writes one piece. After a failure the file stays open for fail().
  std::optional<WriteError> append(Bytes piece);
  // Each piece, once written and hashed, goes back to the pool, which must outlive the file.
  void recyclePiecesInto(PiecePool* pool) noexcept;
  std::uint64_t written() const noexcept { return written_; }
  void applyCaptureDate(CaptureDate date);

  // Flushes, finishes the digest and closes: the staging file is then complete. Any failure
  // comes back with the staging file already removed (or classified when it could not be).
  // isCancelled is asked once more after the close: a staged file nobody will publish is
  // removed again.
  WriteResult<StagedTransaction> complete(const IsCancelled& isCancelled);
  // Closes and removes the staging file after `first` went wrong: `first` when the file is
  // gone, else the clean-up's own failure, classified.
  WriteFailure fail(WriteFailure first);

 private:
  OpenStaging(StagedFile staged, int directoryFD, const POSIXOperations& operations);

  StagedFile staged_;
  int directoryFD_;
  std::uint64_t written_ = 0;
  std::unique_ptr<Hashing> hashing_;
  const POSIXOperations* operations_;
  bool open_ = true;
};

struct SourceRun {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// The checks made before anything is created for a file: a positive buffer size and file
// size, no cancellation, and source runs that describe the file within the source.
std::expected<std::vector<SourceRun>, WriteError> plannedSourceRuns(const RecoveredFile& file, const BlockReader& from,
                                                                    std::int64_t bufferSize,
                                                                    const IsCancelled& isCancelled);

using PieceSink = std::function<std::optional<WriteError>(Bytes piece)>;

// Reads the runs in order, each byte once, in pieces of at most bufferSize, checks every read
// and hands each piece to sink; handed counts the bytes handed over. Returns the first failure
// (the sink's own included); nothing once the whole file was handed over. Reads fill buffers
// taken from `pool` where one is given.
std::optional<WriteError> copySourceRuns(const RecoveredFile& file, const std::vector<SourceRun>& runs,
                                         BlockReader& from, std::int64_t bufferSize, const IsCancelled& isCancelled,
                                         const PieceSink& sink, std::uint64_t& handed, PiecePool* pool = nullptr);

WriteResult<StagedTransaction> stageTransaction(const RecoveredFile& file, BlockReader& from, int directoryFD,
                                                std::optional<CaptureDate> captureDate, std::int64_t bufferSize,
                                                const IsCancelled& isCancelled, const POSIXOperations& operations,
                                                RecoveryStagingName stagingName,
                                                std::optional<std::string_view> finalName,
                                                const NewStagingId& newId = nullptr);  // nullptr: Uuid::random

WriteResult<StagedFile> createStagedFile(int directoryFD, RecoveryStagingName stagingName,
                                         std::optional<std::string_view> finalName, const POSIXOperations& operations,
                                         const NewStagingId& newId = nullptr);  // nullptr: Uuid::random

// No value on success, else the errno that kept the file from being private.
std::optional<int> configurePrivatePermissions(int fd, const POSIXOperations& operations);

WriteResult<void> writeExactly(ByteView bytes, int fd, std::uint64_t alreadyWritten, const POSIXOperations& operations);

// Sets access and modification times; dates out of range or not applicable are ignored.
// Linux keeps no settable creation time.
void applyCaptureDate(CaptureDate date, int fd);

// Regular file, owned by the effective user, one link, the expected device and inode; links
// are not followed.
EntryStatus exactRegularEntryStatus(const std::string& name, const StagedFileIdentity& identity, int directoryFD);

WriteResult<void> removeStagedEntry(bool& exists, const StagedFile& staged, int directoryFD,
                                    const POSIXOperations& operations);
WriteResult<void> discardStagedTransaction(const StagedTransaction& transaction, bool& exists,
                                           const POSIXOperations& operations);

}  // namespace kestrune::RecoveryWriter
