/*
 * Reads one saved session through the locked sessions folder and checks what it holds.
 * readSessionDocument opens the folder without creating it and first removes leftover staging
 * files. It then opens the identity's file with openBoundedPayload and gives it to a decoder
 * through PayloadStreamBuffer, which reads in chunks up to the size seen at open. Afterwards
 * conclusion() confirms that exactly that many bytes existed. load applies validationFailure to
 * the full session, and loadSummary applies the same header checks to the summary. boundedPayload
 * reads a whole file into memory through the same buffer.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <istream>
#include <limits>
#include <new>
#include <optional>
#include <streambuf>
#include <unordered_set>
#include <variant>
#include <vector>

#include "catalog/session_json.hpp"
#include "catalog/session_store_internal.hpp"
#include "catalog/unicode_text.hpp"
#include "platform/posix.hpp"

namespace kestrune::SessionStore {

namespace {

std::unexpected<BoundedPayloadError> failure(BoundedPayloadError error) { return std::unexpected(error); }

// Identical bytes match at once. Two ASCII strings that differ in bytes differ under any
// normalisation, so NFC comparison is only needed otherwise. It lets an accent stored precomposed
// (U+00E9) equal "e" followed by U+0301.
bool sameText(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (unicode::isASCII(a) && unicode::isASCII(b)) return false;
  return unicode::nfc(a) == unicode::nfc(b);
}

bool hasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Requires file.extents to hold a value. Example: size 300 at deviceOffset 0 with extents (0,100)
// and (500,200) on media of 1000 bytes ends at 100 and 700, totals 300, and passes; a third
// zero-length extent fails.
bool extentsValid(const RecoveredFile& file, std::uint64_t mediaSize) {
  const auto& extents = *file.extents;
  if (extents.size() < 2 || extents.size() > 1024) return false;
  if (extents.front().offset != file.deviceOffset) return false;
  std::uint64_t total = 0;
  for (const FileExtent& extent : extents) {
    if (extent.length == 0) return false;
    std::uint64_t end = 0;
    // Overflow in offset plus length, or in the running total, fails rather than wrapping to a
    // small value.
    if (__builtin_add_overflow(extent.offset, extent.length, &end) || end > mediaSize) return false;
    if (__builtin_add_overflow(total, extent.length, &total)) return false;
  }
  return total == file.size;
}

}  // namespace

// The switch covers each enumerator; the final return is reached only by a value outside the
// enumeration.
std::string description(BoundedPayloadError error) {
  switch (error) {
    case BoundedPayloadError::missing:
      return posix::errorText(ENOENT);
    case BoundedPayloadError::invalidLimit:
      return "The session file name or size limit is not valid.";
    case BoundedPayloadError::openFailed:
      return "The session file could not be opened.";
    case BoundedPayloadError::notRegularFile:
      return "The session file is not a private regular file.";
    case BoundedPayloadError::oversized:
      return "The session file is too large.";
    case BoundedPayloadError::changedDuringRead:
      return "The session file changed while it was read.";
    case BoundedPayloadError::readFailed:
      return "The session file could not be read.";
  }
  return "The session file could not be read.";
}

namespace {

struct OpenedPayload {
  UniqueFd fd;
  std::uint64_t size = 0;
};

std::expected<OpenedPayload, BoundedPayloadError> openBoundedPayload(const std::string& name, int directoryFD,
                                                                     std::int64_t maximumBytes,
                                                                     const Operations& operations) {
  // The name must pass the session name test before any open, so a name holding "/" or ".." never
  // reaches openat.
  if (maximumBytes < 1 || !isOwnedSessionFileName(name)) return failure(BoundedPayloadError::invalidLimit);
  auto file = posix::openRegularFile(
      O_RDONLY | O_NOFOLLOW, [&](int flags) { return operations.openat(directoryFD, name.c_str(), flags, 0); },
      [&](int fd, struct stat* status) { return operations.fstat(fd, status); });
  // A refusal at the open stage is split by errno into missing or openFailed; a refusal after
  // opening means the entry is not a plain regular file.
  if (!file && file.error().stage == posix::RegularFileRefusal::Stage::open) {
    if (file.error().code == ENOENT) return failure(BoundedPayloadError::missing);
    return failure(BoundedPayloadError::openFailed);
  }
  if (!file) return failure(BoundedPayloadError::notRegularFile);
  UniqueFd fd = std::move(file->fd);
  const struct stat& status = file->status;
  if (status.st_uid != operations.geteuid() || status.st_nlink != 1)
    return failure(BoundedPayloadError::notRegularFile);
  // Permissions are forced to 0600 and the file flushed before any byte is read; a failure in
  // either is reported as openFailed.
  if (!configurePrivatePermissions(fd.get(), 0600, operations)) return failure(BoundedPayloadError::openFailed);
  if (posix::retryEINTR([&] { return operations.fsync(fd.get()); }) != 0) {
    return failure(BoundedPayloadError::openFailed);
  }
  // The size comes from the fstat at open: a 300 MiB file against the 256 MiB limit is refused
  // before any read.
  if (status.st_size < 0 || status.st_size > maximumBytes) return failure(BoundedPayloadError::oversized);
  return OpenedPayload{std::move(fd), static_cast<std::uint64_t>(status.st_size)};
}

// The file handed to the document reader in chunks, never past the size it had when opened, so
// that reading costs one chunk of memory and a document refused early is not read further.
class PayloadStreamBuffer final : public std::streambuf {
 public:
  static constexpr std::size_t kChunkBytes = 1 << 20;

  PayloadStreamBuffer(int fd, std::uint64_t size, const Operations& operations)
      : fd_(fd), remaining_(size), operations_(operations) {}

  // After the reader is done: whether every byte was read and none followed.
  std::optional<BoundedPayloadError> conclusion() {
    if (error_) return error_;
    if (remaining_ > 0) return BoundedPayloadError::readFailed;
    std::uint8_t extra = 0;
    const ssize_t more = posix::retryEINTR([&] { return operations_.read(fd_, &extra, 1); });
    if (more < 0) return BoundedPayloadError::readFailed;
    if (more > 0) return BoundedPayloadError::changedDuringRead;
    return std::nullopt;
  }

 protected:
  // Returns buffered data first, and reports end of file once the opened size is used up or an
  // error was recorded. The 1 MiB buffer is allocated on first use. Example: a 2.5 MiB file
  // arrives as 1 MiB, 1 MiB and 0.5 MiB.
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (remaining_ == 0 || error_) return traits_type::eof();
    if (buffer_.empty()) buffer_.resize(kChunkBytes);
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, buffer_.size()));
    const ssize_t count = posix::retryEINTR([&] { return operations_.read(fd_, buffer_.data(), wanted); });
    // Zero bytes before the expected end means the file shrank; that and a negative count are both
    // recorded as readFailed, and every later call returns end of file.
    if (count <= 0) {
      error_ = BoundedPayloadError::readFailed;
      return traits_type::eof();
    }
    remaining_ -= static_cast<std::uint64_t>(count);
    setg(buffer_.data(), buffer_.data(), buffer_.data() + count);
    return traits_type::to_int_type(*gptr());
  }

 private:
  int fd_;
  std::uint64_t remaining_;
  // Held by reference, so the Operations must outlive the buffer.
  const Operations& operations_;
  std::vector<char> buffer_;
  std::optional<BoundedPayloadError> error_;
};

}  // namespace

std::expected<Bytes, BoundedPayloadError> boundedPayload(const std::string& name, int directoryFD,
                                                         std::int64_t maximumBytes, const Operations& operations) {
  auto opened = openBoundedPayload(name, directoryFD, maximumBytes, operations);
  if (!opened) return std::unexpected(opened.error());
  Bytes bytes;
  // A failed allocation for a large file becomes readFailed instead of an exception escaping.
  try {
    bytes.resize(static_cast<std::size_t>(opened->size));
  } catch (const std::bad_alloc&) {
    return failure(BoundedPayloadError::readFailed);
  }
  // The same chunked read as the document reader's, so that both notice a file that changed.
  PayloadStreamBuffer buffer(opened->fd.get(), opened->size, operations);
  // The count sgetn returns is not checked; any shortfall leaves remaining_ above zero, and
  // conclusion reports it.
  buffer.sgetn(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (const auto error = buffer.conclusion()) return failure(*error);
  return bytes;
}

const std::set<std::string, std::less<>>& persistedExtensions() {
  // Built once on first call. std::less<> allows lookup by string_view, and matching is exact, so
  // "JPG" is refused.
  static const std::set<std::string, std::less<>> extensions{"jpg", "png", "cr2", "cr3", "raf", "orf", "heic", "tiff",
                                                             "dng", "nef", "arw", "pef", "rw2", "srw", "dcr",  "erf"};
  return extensions;
}

// An empty string passes; callers check the length of 64 separately.
bool isSHA256Hex(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Indexes must be at least 1 and unique. Example: {1, 4, 2} gives 5, {1, 1} gives nothing, and an
// empty list starts at 1.
std::optional<std::int64_t> validatedNextFileIndex(const std::vector<RecoveredFile>& files) {
  if (files.empty()) return 1;
  std::unordered_set<std::int64_t> seen;
  seen.reserve(files.size());
  std::int64_t largest = 0;
  for (const RecoveredFile& file : files) {
    if (file.index < 1 || !seen.insert(file.index).second) return std::nullopt;
    largest = std::max(largest, file.index);
  }
  if (largest > std::numeric_limits<std::int64_t>::max() - 2) return std::nullopt;
  return largest + 1;
}

bool listingIsValid(const RecoveredFile& file) {
  // Carved files carry no listing fields; every other origin needs a name.
  if (file.origin == RecoveredFileOrigin::carved) return !file.originalName && !file.originalFolder;
  if (!file.originalName) return false;
  const std::string& name = *file.originalName;
  if (name.empty() || name.size() > SessionTextBounds::kFileName || hasNul(name) || name.find('/') != std::string::npos) {
    return false;
  }
  if (!file.originalFolder) return true;
  const std::string_view folder = *file.originalFolder;
  if (folder.size() > SessionTextBounds::kFolder || hasNul(folder)) return false;
  // Splits the folder on "/". Empty pieces from leading, trailing or doubled slashes are allowed.
  // The loop runs until start passes the end, so the last piece is also checked. Example: "a//b/"
  // passes and "a/../b" fails.
  std::size_t start = 0;
  while (start <= folder.size()) {
    std::size_t end = folder.find('/', start);
    if (end == std::string_view::npos) end = folder.size();
    const std::string_view piece = folder.substr(start, end - start);
    if (!piece.empty() && (piece.size() > SessionTextBounds::kFileName || piece == "." || piece == "..")) return false;
    start = end + 1;
  }
  return true;
}

std::optional<SessionValidationFailure> validationFailure(const Session& session, std::string_view requestedIdentity,
                                                          std::optional<std::uint64_t> presentedMediaSize) {
  using F = SessionValidationFailure;
  // An empty identity on either side is a mismatch even when both are empty.
  if (requestedIdentity.empty() || session.identity.empty() || !sameText(session.identity, requestedIdentity)) {
    return F::identityMismatch;
  }
  // Casting to signed refuses zero and also any size above the signed maximum, which turns
  // negative.
  if (static_cast<std::int64_t>(session.sizeBytes) < 1) return F::invalidMediaSize;
  // Checked only when a size is given; load passes none.
  if (presentedMediaSize && *presentedMediaSize != session.sizeBytes) return F::mediaSizeMismatch;
  if (session.fingerprint.size() != 64 || !isSHA256Hex(session.fingerprint)) return F::invalidFingerprint;
  if (!validatedNextFileIndex(session.files)) return F::invalidFileIndex;

  std::unordered_set<std::string> ids;
  ids.reserve(session.files.size());
  const auto& extensions = persistedExtensions();
  for (const RecoveredFile& file : session.files) {
    // The checks run in a fixed order for each file, so the first rule broken is the one reported.
    if (!ids.insert(file.id.text()).second) return F::duplicateFileID;
    if (!extensions.contains(file.ext)) return F::unsupportedExtension;
    if (file.size == 0) return F::fileOutOfBounds;
    if (!listingIsValid(file)) return F::invalidListing;
    if (file.extents) {
      if (!extentsValid(file, session.sizeBytes)) return F::invalidExtents;
    } else {
      // Without extents the file is one contiguous run starting at deviceOffset.
      std::uint64_t end = 0;
      if (__builtin_add_overflow(file.deviceOffset, file.size, &end) || end > session.sizeBytes) {
        return F::fileOutOfBounds;
      }
    }
  }
  if (session.lastScannedOffset && *session.lastScannedOffset > session.sizeBytes) return F::scanOffsetOutOfBounds;
  // Each metadata key must name the id of a file in the session.
  for (const auto& [key, meta] : session.meta) {
    if (!ids.contains(key)) return F::orphanedMetadata;
  }
  return std::nullopt;
}

namespace {

// Sweeps leftover staging files, then reads the identity's document with `decode`. Nothing
// when the folder or file is missing; a failure for anything unreadable or undecodable.
template <class Result, class Decode>
std::optional<std::expected<Result, std::monostate>> readSessionDocument(
    const std::string& identity, const std::optional<std::filesystem::path>& dataDirectory,
    std::int64_t maximumDirectoryEntries, const Operations& operations, const Decode& decode) {
  // The outer optional being empty means missing; an unexpected inner value means failed.
  const std::expected<Result, std::monostate> failed = std::unexpected(std::monostate{});
  // Reading never creates folders. The shared directory held in opened keeps the lock until this
  // function returns.
  const auto opened = openSessionsDirectory(dataDirectory, false, {}, operations);
  if (opened.kind == SessionsDirectoryOutcome::Case::missing) return std::nullopt;
  if (opened.kind != SessionsDirectoryOutcome::Case::opened) return failed;
  const int folder = opened.directory->fd();

  const auto residues = stagingResidues(folder, maximumDirectoryEntries, operations);
  if (!residues) return failed;
  // Each leftover is matched again by device and inode before it is removed. The first failure
  // aborts the read, and the folder is flushed only when something was removed.
  for (const OwnedSessionFile& residue : *residues) {
    if (!exactRegularFile(residue, residue.name, folder, operations)) return failed;
    if (!unlinkEntry(residue.name, folder, operations)) return failed;
  }
  if (!residues->empty() && posix::retryEINTR([&] { return operations.fsync(folder); }) != 0) return failed;

  auto payload = openBoundedPayload(fileName(identity), folder, kMaximumPayloadBytes, operations);
  if (!payload) {
    if (payload.error() == BoundedPayloadError::missing) return std::nullopt;
    return failed;
  }
  PayloadStreamBuffer buffer(payload->fd.get(), payload->size, operations);
  std::istream stream(&buffer);
  auto decoded = decode(stream);
  // A document that decodes still fails when conclusion reports unread bytes, a read error or a
  // file that grew.
  if (!decoded || buffer.conclusion()) return failed;
  return std::expected<Result, std::monostate>(std::move(*decoded));
}

}  // namespace

SessionLoadOutcome load(const std::optional<std::string>& identity,
                        const std::optional<std::filesystem::path>& dataDirectory, std::int64_t maximumDirectoryEntries,
                        const Operations& operations) {
  // No identity is answered as missing without touching the disk.
  if (!identity) return SessionLoadOutcome{SessionLoadOutcome::Missing{}};
  auto session = readSessionDocument<Session>(*identity, dataDirectory, maximumDirectoryEntries, operations,
                                              [](std::istream& stream) { return decodeSession(stream); });
  if (!session) return SessionLoadOutcome{SessionLoadOutcome::Missing{}};
  // An undecodable or invalid document is failed and stays in the folder.
  if (!*session || validationFailure(**session, *identity, std::nullopt)) {
    return SessionLoadOutcome{SessionLoadOutcome::Failed{}};
  }
  return SessionLoadOutcome{SessionLoadOutcome::Loaded{std::move(**session)}};
}

SessionSummaryOutcome loadSummary(const std::optional<std::string>& identity,
                                  const std::optional<std::filesystem::path>& dataDirectory,
                                  std::int64_t maximumDirectoryEntries, const Operations& operations) {
  if (!identity) return SessionSummaryOutcome{SessionSummaryOutcome::Missing{}};
  auto summary = readSessionDocument<SessionSummary>(*identity, dataDirectory, maximumDirectoryEntries, operations,
                                                     [](std::istream& stream) { return decodeSessionSummary(stream); });
  if (!summary) return SessionSummaryOutcome{SessionSummaryOutcome::Missing{}};
  // What the summary holds is checked as a full load checks it; the catalog is checked when the
  // saved scan is opened.
  const auto valid = [&](const SessionSummary& s) {
    // Mirrors the header checks of validationFailure, plus a file count that must not be negative;
    // the media size is not compared here.
    return !s.identity.empty() && sameText(s.identity, *identity) && static_cast<std::int64_t>(s.sizeBytes) >= 1 &&
           s.fingerprint.size() == 64 && isSHA256Hex(s.fingerprint) && s.fileCount >= 0 &&
           (!s.lastScannedOffset || *s.lastScannedOffset <= s.sizeBytes);
  };
  if (!*summary || !valid(**summary)) return SessionSummaryOutcome{SessionSummaryOutcome::Failed{}};
  return SessionSummaryOutcome{SessionSummaryOutcome::Loaded{std::move(**summary)}};
}

}  // namespace kestrune::SessionStore
