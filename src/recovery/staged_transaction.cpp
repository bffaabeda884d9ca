#include "recovery/staged_transaction.hpp"

#include <fcntl.h>
#include <sys/acl.h>
#include <unistd.h>

#include <acl/libacl.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <future>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/posix.hpp"

namespace kestrune::RecoveryWriter {
namespace {

struct AclDeleter {
  void operator()(void* acl) const { ::acl_free(acl); }
};
using AclHandle = std::unique_ptr<std::remove_pointer_t<acl_t>, AclDeleter>;

int errnoOr(int fallback) { return errno != 0 ? errno : fallback; }

std::int32_t retryingFsync(const POSIXOperations& operations, int fd) {
  return posix::retryEINTR([&] { return operations.fsync(fd); });
}

// Closes a staging descriptor after a failure, first proving it still is the staged file so
// that the clean-up never removes a name it cannot vouch for.
std::optional<int> closeVerified(int fd, const StagedFileIdentity& identity, const POSIXOperations& operations) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    const int code = errno;
    operations.close(fd);
    return code;
  }
  if (!S_ISREG(status.st_mode) || status.st_dev != identity.device || status.st_ino != identity.inode) {
    operations.close(fd);
    return ESTALE;
  }
  operations.close(fd);
  return std::nullopt;
}

// The clean-up after a failure while the staging descriptor is open: report the first failure
// when the entry is gone, otherwise the clean-up's own failure, classified.
WriteFailure cleanUpOpen(WriteFailure first, const StagedFile& staged, int directoryFD,
                         const POSIXOperations& operations) {
  if (auto code = closeVerified(staged.fd, staged.identity, operations)) {
    return classified(WriteError::CleanupFailed{*code});
  }
  bool exists = true;
  if (auto removed = removeStagedEntry(exists, staged, directoryFD, operations); !removed) {
    return classified(underlyingError(removed.error()));
  }
  return first;
}

std::expected<std::vector<SourceRun>, WriteError> sourceRuns(const RecoveredFile& file, const BlockReader& from) {
  std::vector<SourceRun> runs;
  const WriteError notDescribed = WriteError::InvalidRequest{"source runs do not describe the file"};
  if (file.extents && !file.extents->empty()) {
    if (file.extents->size() > kMaximumSourceRuns || file.extents->front().offset != file.deviceOffset) {
      return std::unexpected(notDescribed);
    }
    for (const FileExtent& extent : *file.extents) runs.push_back({extent.offset, extent.length});
  } else {
    runs.push_back({file.deviceOffset, file.size});
  }
  const std::uint64_t mediaLength = from.length();
  std::uint64_t total = 0;
  for (const SourceRun& run : runs) {
    if (run.length == 0) return std::unexpected(notDescribed);
    std::uint64_t end = 0;
    if (__builtin_add_overflow(run.offset, run.length, &end)) {
      return std::unexpected(WriteError::InvalidRequest{"source byte range overflows"});
    }
    if (mediaLength != 0 && mediaLength < end) {
      return std::unexpected(WriteError::InvalidRequest{"source byte range exceeds media length"});
    }
    if (__builtin_add_overflow(total, run.length, &total)) {
      return std::unexpected(WriteError::InvalidRequest{"source byte range overflows"});
    }
  }
  if (total != file.size) return std::unexpected(notDescribed);
  return runs;
}

// Large enough that the file system allocates each piece in one extent and the disk takes it in
// a few requests (smaller pieces made ext4 allocate and give back blocks piece by piece: twice
// the write requests and, on a volume mounted with discard, a discard for each give-back);
// small enough that the disk starts on a photo well before the whole of it is copied.
constexpr std::size_t kWritebackPiece = 4 * 1024 * 1024;

// Below this a helper thread costs more than the hashing it would take over.
constexpr std::size_t kOverlapMinimum = 256 * 1024;

void zero(Bytes& bytes) { std::fill(bytes.begin(), bytes.end(), std::uint8_t{0}); }

// Hashes each piece read on a helper thread while the calling thread writes it, reads the next
// piece and finally flushes the file, so that the digest adds no time of its own. It owns the
// piece being hashed (nothing else can change or free it meanwhile), hashes pieces strictly in
// the order given, and wipes each piece once its hash is done.
class DigestPipeline {
 public:
  explicit DigestPipeline(Sha256& digest) : digest_(digest) {}
  DigestPipeline(const DigestPipeline&) = delete;
  DigestPipeline& operator=(const DigestPipeline&) = delete;
  ~DigestPipeline() {
    if (pending_.valid()) pending_.wait();
    zero(held_);
  }

  // Waits for the previous piece, then starts hashing this one; the bytes stay readable
  // through held() until the next push or finish.
  void push(Bytes bytes) {
    finish();
    held_ = std::move(bytes);
    if (held_.size() >= kOverlapMinimum) {
      try {
        pending_ = std::async(std::launch::async, [this] { digest_.update(held_); });
        return;
      } catch (const std::system_error&) {
        // No thread to be had: hash here instead.
      }
    }
    digest_.update(held_);
  }

  const Bytes& held() const noexcept { return held_; }

  // Every piece pushed so far is in the digest afterwards, and the last piece's memory is given
  // back, to the pool where there is one: a flushed file may wait a while for its publication.
  void finish() {
    if (pending_.valid()) pending_.get();
    zero(held_);
    if (pool_ != nullptr && held_.capacity() > 0) {
      pool_->giveBack(std::move(held_));
      held_ = Bytes();
    } else {
      Bytes().swap(held_);
    }
  }

  void recycleInto(PiecePool* pool) noexcept { pool_ = pool; }

 private:
  PiecePool* pool_ = nullptr;
  Sha256& digest_;
  Bytes held_;
  std::future<void> pending_;
};

}  // namespace

EntryStatus exactRegularEntryStatus(const std::string& name, const StagedFileIdentity& identity, int directoryFD) {
  struct stat status {};
  if (posix::retryEINTR([&] { return ::fstatat(directoryFD, name.c_str(), &status, AT_SYMLINK_NOFOLLOW); }) != 0) {
    return {std::nullopt, errnoOr(ESTALE)};
  }
  if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid() || status.st_nlink != 1 ||
      status.st_dev != identity.device || status.st_ino != identity.inode) {
    return {std::nullopt, ESTALE};
  }
  return {status, std::nullopt};
}

std::optional<int> configurePrivatePermissions(int fd, const POSIXOperations& operations) {
  errno = 0;
  const bool modeChanged = operations.changeMode(fd, 0600) == 0;
  const int modeCode = errnoOr(EIO);
  // FAT, exFAT and NTFS keep no POSIX modes or lists at all, so nobody else can be granted
  // anything there beyond what the mount itself grants: the file is as private as it can be.
  // Their FUSE drivers accept the mode change without keeping it and refuse every list, so the
  // answer cannot depend on whether the change seemed to work.
  if (operations.posixModeSupport(fd) == 0) return std::nullopt;
  if (!modeChanged) return modeCode;
  errno = 0;
  // The minimal list (owner, group, other from the mode) is Linux's form of a list without
  // extra entries; installing it drops whatever a folder's default list passed on.
  AclHandle list(::acl_from_mode(0600));
  if (!list) return errnoOr(EIO);
  errno = 0;
  if (operations.setExtendedACL(fd, list.get()) != 0) {
    const int code = errnoOr(EIO);
    if (code == ENOTSUP || code == EOPNOTSUPP) {
      if (operations.extendedSecuritySupport(fd) == 0) return std::nullopt;
    }
    return code;
  }
  errno = 0;
  AclHandle readBack(::acl_get_fd(fd));
  if (!readBack) {
    if (errno == ENODATA || errno == ENOENT) return std::nullopt;
    return errnoOr(EIO);
  }
  errno = 0;
  const int equivalent = ::acl_equiv_mode(readBack.get(), nullptr);
  if (equivalent == 0) return std::nullopt;
  if (equivalent == 1) return ESTALE;
  return errnoOr(EIO);
}

WriteResult<StagedFile> createStagedFile(int directoryFD, RecoveryStagingName stagingName,
                                         std::optional<std::string_view> finalName, const POSIXOperations& operations,
                                         const NewStagingId& newId) {
  for (int attempt = 0; attempt < kStagingCreateAttempts; ++attempt) {
    const std::string name = stagingName.name(finalName, newId ? newId() : Uuid::random());
    // Not repeated on EINTR: an interrupted exclusive create may still have made the entry,
    // and a repeat would then fail on our own file.
    const int fd = ::openat(directoryFD, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(WriteError::TemporaryCreateFailed{errnoOr(EIO)});
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
      const int code = errnoOr(EIO);
      operations.close(fd);
      return std::unexpected(WriteError::CleanupFailed{code});
    }
    if (!S_ISREG(status.st_mode)) {
      operations.close(fd);
      return std::unexpected(WriteError::CleanupFailed{ESTALE});
    }
    StagedFile staged{name, fd, {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)}};
    const std::optional<int> refused = configurePrivatePermissions(fd, operations);
    if (!refused) return staged;
    if (auto code = closeVerified(fd, staged.identity, operations)) {
      return std::unexpected(WriteError::CleanupFailed{*code});
    }
    bool exists = true;
    if (auto removed = removeStagedEntry(exists, staged, directoryFD, operations); !removed) {
      return std::unexpected(underlyingError(removed.error()));
    }
    return std::unexpected(WriteError::PermissionsFailed{*refused});
  }
  return std::unexpected(WriteError::TemporaryCreateFailed{EEXIST});
}

WriteResult<void> writeExactly(ByteView bytes, int fd, std::uint64_t alreadyWritten,
                               const POSIXOperations& operations) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    errno = 0;
    const std::int64_t result =
        operations.write(fd, bytes.data() + done, static_cast<std::int64_t>(bytes.size() - done));
    if (result > 0) {
      done += static_cast<std::size_t>(std::min<std::int64_t>(result, static_cast<std::int64_t>(bytes.size() - done)));
      continue;
    }
    if (result < 0 && errno == EINTR) continue;
    const int code = result == 0 ? EIO : errnoOr(EIO);
    return std::unexpected(WriteError::DestinationWriteFailed{alreadyWritten + done, code});
  }
  return {};
}

void applyCaptureDate(CaptureDate date, int fd) {
  const double t = date.time_since_epoch().count();
  if (!std::isfinite(t) || t < -62'135'596'800.0 || t > 253'402'300'799.0) return;
  const double seconds = std::floor(t);
  const auto nanoseconds = std::clamp<long>(static_cast<long>((t - seconds) * 1e9), 0L, 999'999'999L);
  const struct timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds},
                                    {static_cast<time_t>(seconds), nanoseconds}};
  (void)::futimens(fd, times);
}

WriteResult<void> removeStagedEntry(bool& exists, const StagedFile& staged, int directoryFD,
                                    const POSIXOperations& operations) {
  if (!exists) return {};
  struct stat status {};
  if (posix::retryEINTR([&] { return ::fstatat(directoryFD, staged.name.c_str(), &status, AT_SYMLINK_NOFOLLOW); }) !=
      0) {
    return std::unexpected(WriteError::CleanupFailed{errnoOr(ESTALE)});
  }
  if (!S_ISREG(status.st_mode) || status.st_nlink != 1 || status.st_dev != staged.identity.device ||
      status.st_ino != staged.identity.inode) {
    return std::unexpected(WriteError::CleanupFailed{ESTALE});
  }
  if (posix::retryEINTR([&] { return operations.unlinkat(directoryFD, staged.name, 0); }) != 0) {
    return std::unexpected(WriteError::CleanupFailed{errnoOr(EIO)});
  }
  exists = false;
  if (retryingFsync(operations, directoryFD) != 0) return std::unexpected(WriteError::CleanupFailed{errnoOr(EIO)});
  return {};
}

WriteResult<void> discardStagedTransaction(const StagedTransaction& transaction, bool& exists,
                                           const POSIXOperations& operations) {
  if (auto removed = removeStagedEntry(exists, transaction.staged, transaction.directoryFD, operations); !removed) {
    return std::unexpected(classified(underlyingError(removed.error())));
  }
  return {};
}

struct OpenStaging::Hashing {
  Sha256 digest;
  DigestPipeline pipeline{digest};
};

Bytes PiecePool::take() {
  std::lock_guard lock(mutex_);
  if (kept_.empty()) return Bytes();
  Bytes buffer = std::move(kept_.back());
  kept_.pop_back();
  return buffer;
}

void PiecePool::giveBack(Bytes buffer) noexcept {
  std::lock_guard lock(mutex_);
  if (kept_.size() >= most_) return;
  try {
    kept_.push_back(std::move(buffer));
  } catch (...) {
    // No room to keep it: it is let go as it would have been without a pool.
  }
}

void OpenStaging::recyclePiecesInto(PiecePool* pool) noexcept {
  if (hashing_) hashing_->pipeline.recycleInto(pool);
}

WriteResult<OpenStaging> OpenStaging::create(int directoryFD, RecoveryStagingName stagingName,
                                             std::optional<std::string_view> finalName,
                                             const POSIXOperations& operations, const NewStagingId& newId) {
  auto created = createStagedFile(directoryFD, stagingName, finalName, operations, newId);
  if (!created) return std::unexpected(created.error());
  OpenStaging staging(*created, directoryFD, operations);
  try {
    staging.hashing_ = std::make_unique<Hashing>();
  } catch (...) {
    return std::unexpected(staging.fail(WriteError::InternalFailure{}));
  }
  return staging;
}

OpenStaging::OpenStaging(StagedFile staged, int directoryFD, const POSIXOperations& operations)
    : staged_(std::move(staged)), directoryFD_(directoryFD), operations_(&operations) {}

OpenStaging::OpenStaging(OpenStaging&& other) noexcept
    : staged_(std::move(other.staged_)),
      directoryFD_(other.directoryFD_),
      written_(other.written_),
      hashing_(std::move(other.hashing_)),
      operations_(other.operations_),
      open_(std::exchange(other.open_, false)) {}

OpenStaging::~OpenStaging() {
  if (!open_) return;
  try {
    (void)fail(WriteError::InternalFailure{});
  } catch (...) {
    // Only an allocation can throw here; the next batch's sweep removes what is left.
  }
}

std::optional<WriteError> OpenStaging::append(Bytes piece) {
  if (!open_ || !hashing_) {
    zero(piece);
    return WriteError::InternalFailure{};
  }
  hashing_->pipeline.push(std::move(piece));
  const Bytes& held = hashing_->pipeline.held();
  // Written a part at a time, each handed to the disk at once, so that the disk is busy while
  // the rest is copied and the flush before publication has little left to do.
  for (std::size_t done = 0; done < held.size();) {
    const std::size_t length = std::min(held.size() - done, kWritebackPiece);
    if (auto wrote = writeExactly(ByteView(held.data() + done, length), staged_.fd, written_ + done, *operations_);
        !wrote) {
      return underlyingError(wrote.error());
    }
    (void)operations_->startWriteback(staged_.fd, static_cast<std::int64_t>(written_ + done),
                                      static_cast<std::int64_t>(length));
    done += length;
  }
  written_ += held.size();
  return std::nullopt;
}

void OpenStaging::applyCaptureDate(CaptureDate date) {
  if (open_) RecoveryWriter::applyCaptureDate(date, staged_.fd);
}

WriteFailure OpenStaging::fail(WriteFailure first) {
  if (!open_) return first;
  open_ = false;
  try {
    hashing_.reset();  // waits for a piece still being hashed before the file goes
  } catch (...) {
    // The digest is not wanted any more.
  }
  return cleanUpOpen(std::move(first), staged_, directoryFD_, *operations_);
}

WriteResult<StagedTransaction> OpenStaging::complete(const IsCancelled& isCancelled) {
  if (!open_ || !hashing_) return std::unexpected(fail(WriteError::InternalFailure{}));
  const POSIXOperations& operations = *operations_;
  // The last piece may still be being hashed while the file is flushed.
  if (retryingFsync(operations, staged_.fd) != 0) {
    return std::unexpected(fail(WriteError::SynchronizeFailed{errnoOr(EIO)}));
  }
  try {
    hashing_->pipeline.finish();
  } catch (...) {
    return std::unexpected(fail(WriteError::InternalFailure{}));
  }
  open_ = false;
  errno = 0;
  if (operations.close(staged_.fd) != 0) {
    // The descriptor is gone either way; only the entry is left to remove.
    const int code = errnoOr(EIO);
    bool exists = true;
    if (auto removed = removeStagedEntry(exists, staged_, directoryFD_, operations); !removed) {
      return std::unexpected(classified(underlyingError(removed.error())));
    }
    return std::unexpected(WriteError::CloseFailed{code});
  }
  if (isCancelled()) {
    bool exists = true;
    if (auto removed = removeStagedEntry(exists, staged_, directoryFD_, operations); !removed) {
      return std::unexpected(classified(underlyingError(removed.error())));
    }
    return std::unexpected(WriteError::Cancelled{written_});
  }
  return StagedTransaction{staged_, written_, directoryFD_, hashing_->digest.finalize()};
}

std::expected<std::vector<SourceRun>, WriteError> plannedSourceRuns(const RecoveredFile& file, const BlockReader& from,
                                                                    std::int64_t bufferSize,
                                                                    const IsCancelled& isCancelled) {
  if (bufferSize < 1) return std::unexpected(WriteError::InvalidRequest{"buffer size must be positive"});
  if (file.size == 0) return std::unexpected(WriteError::InvalidRequest{"file size must be positive"});
  if (isCancelled()) return std::unexpected(WriteError::Cancelled{0});
  return sourceRuns(file, from);
}

std::optional<WriteError> copySourceRuns(const RecoveredFile& file, const std::vector<SourceRun>& runs,
                                         BlockReader& from, std::int64_t bufferSize, const IsCancelled& isCancelled,
                                         const PieceSink& sink, std::uint64_t& handed, PiecePool* pool) {
  const auto piece = static_cast<std::uint64_t>(std::max<std::int64_t>(bufferSize, 1));
  const auto copyRuns = [&]() -> std::optional<WriteError> {
    for (const SourceRun& run : runs) {
      std::uint64_t position = 0;
      while (position < run.length) {
        if (isCancelled()) return WriteError::Cancelled{handed};
        const std::uint64_t count = std::min(run.length - position, piece);
        const std::uint64_t sourceOffset = run.offset + position;
        auto read = pool != nullptr ? from.read(sourceOffset, static_cast<std::int64_t>(count), pool->take())
                                    : from.read(sourceOffset, static_cast<std::int64_t>(count));
        if (!read) return WriteError::SourceReadFailed{sourceOffset, handed};
        Bytes& bytes = *read;
        if (bytes.empty()) {
          if (handed == 0) return WriteError::EmptyRead{sourceOffset, file.size - handed};
          return WriteError::ShortRead{file.size, handed};
        }
        if (bytes.size() > count) {
          const auto actual = static_cast<std::int64_t>(bytes.size());
          zero(bytes);
          return WriteError::OversizedRead{sourceOffset, static_cast<std::int64_t>(count), actual};
        }
        if (isCancelled()) {
          zero(bytes);
          return WriteError::Cancelled{handed};
        }
        const std::size_t length = bytes.size();
        if (auto refused = sink(std::move(bytes))) return refused;
        handed += length;
        position += length;
        if (isCancelled()) return WriteError::Cancelled{handed};
      }
    }
    return std::nullopt;
  };
  std::optional<WriteError> failure;
  try {
    failure = copyRuns();
  } catch (...) {
    // Out of memory or a throwing callback: the caller still removes what it created.
    failure = WriteError::InternalFailure{};
  }
  if (!failure && handed != file.size) failure = WriteError::ShortRead{file.size, handed};
  return failure;
}

WriteResult<StagedTransaction> stageTransaction(const RecoveredFile& file, BlockReader& from, int directoryFD,
                                                std::optional<CaptureDate> captureDate, std::int64_t bufferSize,
                                                const IsCancelled& isCancelled, const POSIXOperations& operations,
                                                RecoveryStagingName stagingName,
                                                std::optional<std::string_view> finalName, const NewStagingId& newId) {
  auto runs = plannedSourceRuns(file, from, bufferSize, isCancelled);
  if (!runs) return std::unexpected(runs.error());
  auto staging = OpenStaging::create(directoryFD, stagingName, finalName, operations, newId);
  if (!staging) return std::unexpected(staging.error());
  std::uint64_t handed = 0;
  const auto failure = copySourceRuns(
      file, *runs, from, bufferSize, isCancelled, [&](Bytes piece) { return staging->append(std::move(piece)); },
      handed);
  if (failure) return std::unexpected(staging->fail(*failure));
  if (captureDate) staging->applyCaptureDate(*captureDate);
  return staging->complete(isCancelled);
}

}  // namespace kestrune::RecoveryWriter
