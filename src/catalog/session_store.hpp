#pragma once
// Saved scan sessions: one private JSON file per source identity in
// $XDG_DATA_HOME/thekestrune/sessions, read with strict validation, published atomically
// (exchange with the previous file), pruned to the newest 20, and removed one by one or all
// together.
//
// Everything below the base folder is reached through directory descriptors without following
// a symbolic link, and every file is identified again by device and inode before it is renamed
// or removed. The folder is held by an exclusive non-blocking lock while an operation runs, so
// a second operation in this or another process is refused instead of interleaving. Nothing
// here throws or logs; every failure is an answer. Calls run on the caller's thread.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "catalog/card_fingerprint.hpp"
#include "catalog/session.hpp"
#include "catalog/session_store_operations.hpp"
#include "platform/bytes.hpp"
#include "platform/unique_fd.hpp"
#include "platform/xdg_dirs.hpp"

namespace kestrune {

struct SessionLoadOutcome {
  struct Loaded {
    Session session;
    friend bool operator==(const Loaded&, const Loaded&) = default;
  };
  struct Missing {
    friend bool operator==(const Missing&, const Missing&) = default;
  };
  struct Failed {
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  std::variant<Loaded, Missing, Failed> value;

  const Session* loaded() const {
    const auto* l = std::get_if<Loaded>(&value);
    return l == nullptr ? nullptr : &l->session;
  }
  bool missing() const { return std::holds_alternative<Missing>(value); }
  bool failed() const { return std::holds_alternative<Failed>(value); }
  friend bool operator==(const SessionLoadOutcome&, const SessionLoadOutcome&) = default;
};

struct SessionSaveOutcome {
  enum class Case {
    saved,             // published and committed; prunedCount older sessions removed
    savedWithWarning,  // the new file holds the final name, but the save could not finish
                       // cleanly: set-aside sessions may remain under staging names until the
                       // next save or load sweeps them, and the folder may not be flushed
    failed,            // not saved; the final name holds what it held before
  };
  Case kind = Case::failed;
  std::int64_t prunedCount = 0;  // saved only

  static SessionSaveOutcome saved(std::int64_t pruned) { return {Case::saved, pruned}; }
  static SessionSaveOutcome savedWithWarning() { return {Case::savedWithWarning, 0}; }
  static SessionSaveOutcome failed() { return {Case::failed, 0}; }
  friend bool operator==(const SessionSaveOutcome&, const SessionSaveOutcome&) = default;
};

enum class SessionDeleteOutcome { removed, removedDurabilityUncertain, alreadyMissing, failed };

struct SessionStorageStatus {
  enum class Case { available, unavailable };
  Case kind = Case::unavailable;
  std::int64_t sessionCount = 0;
  std::uint64_t byteCount = 0;
  std::int64_t sessionCap = 0;

  static SessionStorageStatus available(std::int64_t count, std::uint64_t bytes, std::int64_t cap) {
    return {Case::available, count, bytes, cap};
  }
  static SessionStorageStatus unavailable() { return {}; }
  friend bool operator==(const SessionStorageStatus&, const SessionStorageStatus&) = default;
};

struct SessionClearAllOutcome {
  enum class Case { cleared, clearedDurabilityUncertain, alreadyEmpty, failed };
  Case kind = Case::failed;
  std::int64_t removedCount = 0;
  std::uint64_t removedBytes = 0;

  static SessionClearAllOutcome cleared(std::int64_t count, std::uint64_t bytes) {
    return {Case::cleared, count, bytes};
  }
  static SessionClearAllOutcome clearedDurabilityUncertain(std::int64_t count, std::uint64_t bytes) {
    return {Case::clearedDurabilityUncertain, count, bytes};
  }
  static SessionClearAllOutcome alreadyEmpty() { return {Case::alreadyEmpty, 0, 0}; }
  static SessionClearAllOutcome failed() { return {}; }
  friend bool operator==(const SessionClearAllOutcome&, const SessionClearAllOutcome&) = default;
};

namespace SessionStore {

inline constexpr std::int64_t kSessionCap = 20;
inline constexpr std::int64_t kMaximumPayloadBytes = 64LL * 1024 * 1024;
inline constexpr std::int64_t kMaximumDirectoryEntries = 4096;
inline constexpr int kStagingNameAttempts = 16;
inline constexpr std::size_t kCameraLabelBound = 82;  // bytes of the label's JSON string
inline constexpr std::string_view kFolderName = XdgDirs::applicationFolderName;
inline constexpr std::string_view kSessionsFolderName = "sessions";
inline constexpr std::string_view kStagingPrefix = ".thekestrune-session-";
inline constexpr std::string_view kStagingSuffix = ".partial";

// Answers whether the folder's entries are durable. Empty: fsync of the folder, repeated while
// it fails with EINTR.
using DirectorySynchronizer = std::function<bool(int directoryFD)>;

// ---- Folder, names, listings ----

// An open, verified and locked sessions folder; dropping the last reference closes the
// descriptor and so releases the lock.
class SessionsDirectory {
 public:
  explicit SessionsDirectory(UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

struct SessionsDirectoryOutcome {
  enum class Case { opened, missing, unavailable };
  Case kind = Case::unavailable;
  std::shared_ptr<SessionsDirectory> directory;  // opened only
};

struct OwnedSessionFile {
  std::string name;
  double modifiedAt = 0;  // seconds since 1970, nanoseconds included
  std::uint64_t size = 0;
  std::uint64_t device = 0;  // dev_t is 64 bits on Linux; narrowing could confuse two devices
  std::uint64_t inode = 0;

  // The same file: device and inode alone.
  bool sameFile(const OwnedSessionFile& other) const { return device == other.device && inode == other.inode; }
  friend bool operator==(const OwnedSessionFile&, const OwnedSessionFile&) = default;
};

// Nothing when the folder cannot be listed within the entry limit.
using OwnedSessionFilesOutcome = std::optional<std::vector<OwnedSessionFile>>;
using StagingResidueScanOutcome = std::optional<std::vector<OwnedSessionFile>>;

// $XDG_DATA_HOME with its symbolic links resolved; empty when no folder is known.
std::filesystem::path defaultApplicationSupportDirectory();

SessionsDirectoryOutcome openSessionsDirectory(const std::optional<std::filesystem::path>& applicationSupportDirectory,
                                               bool createIfMissing,
                                               const DirectorySynchronizer& hierarchySynchronizer = {},
                                               const Operations& operations = Operations::live());

// Sets the mode exactly and removes both POSIX ACL attributes (access, and the default list a
// folder passes on to new files), then checks that neither remains.
bool configurePrivatePermissions(int fd, mode_t mode, const Operations& operations = Operations::live());

OwnedSessionFilesOutcome ownedSessionFiles(int directoryFD, std::int64_t maximumDirectoryEntries,
                                           const Operations& operations = Operations::live());
StagingResidueScanOutcome stagingResidues(int directoryFD, std::int64_t maximumDirectoryEntries,
                                          const Operations& operations = Operations::live());

// A regular file owned by the effective user with exactly one link, or nothing.
std::optional<OwnedSessionFile> regularFile(const std::string& name, int directoryFD,
                                            const Operations& operations = Operations::live());
bool exactRegularFile(const OwnedSessionFile& record, const std::string& name, int directoryFD,
                      const Operations& operations = Operations::live());
bool unlinkExactRegularFile(const OwnedSessionFile& record, int directoryFD,
                            const Operations& operations = Operations::live());
bool unlinkEntry(const std::string& name, int directoryFD, const Operations& operations = Operations::live());

// Sanitised identity (at most 48 characters, "session" when nothing is left), "-", the first
// six bytes of the identity's SHA-256 in lower-case hexadecimal, ".json".
std::string fileName(std::string_view identity);
bool isOwnedSessionFileName(std::string_view name);
bool isOwnedStagingFileName(std::string_view name);
std::string freshStagingName();

// ---- Document encoding ----

enum class CameraLabelError { exhausted };

struct PayloadEncodingError {
  std::variant<CameraLabelError, std::string> cause;  // the label bound, or the writer's reason
  std::string description() const;
  friend bool operator==(const PayloadEncodingError&, const PayloadEncodingError&) = default;
};

// The document bytes, with every camera label longer than the bound replaced by a unique
// bounded form. Does not validate; the caller does. The session itself is left unchanged.
std::expected<Bytes, PayloadEncodingError> encodedPayload(const Session& session);

// ---- Reading and validation ----

enum class BoundedPayloadError { invalidLimit = 1, openFailed, notRegularFile, oversized, changedDuringRead, readFailed };
const std::error_category& boundedPayloadCategory();
std::error_code make_error_code(BoundedPayloadError error);

enum class SessionValidationFailure {
  identityMismatch,
  invalidMediaSize,
  mediaSizeMismatch,
  invalidFingerprint,
  duplicateFileID,
  invalidFileIndex,
  fileOutOfBounds,
  scanOffsetOutOfBounds,
  unsupportedExtension,
  orphanedMetadata,
  invalidListing,
  invalidExtents,
};

// Every byte of one session file of the folder. A missing file is the generic ENOENT error;
// every other failure is a BoundedPayloadError.
std::expected<Bytes, std::error_code> boundedPayload(const std::string& name, int directoryFD,
                                                     std::int64_t maximumBytes,
                                                     const Operations& operations = Operations::live());
bool isNoSuchFile(const std::error_code& error);

// The first rule the session breaks, in a fixed order, or nothing.
std::optional<SessionValidationFailure> validationFailure(const Session& session, std::string_view requestedIdentity,
                                                          std::optional<std::uint64_t> presentedMediaSize);
std::optional<std::int64_t> validatedNextFileIndex(const std::vector<RecoveredFile>& files);
bool listingIsValid(const RecoveredFile& file);
// Lower-case hexadecimal digits only: the fingerprint is compared as text, so an upper-case
// one would pass here and then never match a fresh fingerprint.
bool isSHA256Hex(std::string_view text);
const std::set<std::string, std::less<>>& persistedExtensions();

// The saved session of an identity: leftover staging files are swept first; a missing folder
// or file is `missing`, anything unreadable, undecodable or invalid `failed` (and left in
// place).
SessionLoadOutcome load(const std::optional<std::string>& identity,
                        const std::optional<std::filesystem::path>& applicationSupportDirectory = std::nullopt,
                        std::int64_t maximumDirectoryEntries = kMaximumDirectoryEntries,
                        const Operations& operations = Operations::live());

// ---- Save ----

struct SessionPublication {
  OwnedSessionFile published;
  std::optional<OwnedSessionFile> displaced;  // the previous file, now under the staging name
  friend bool operator==(const SessionPublication&, const SessionPublication&) = default;
};

struct RetentionVictim {
  OwnedSessionFile original;
  OwnedSessionFile staged;
  friend bool operator==(const RetentionVictim&, const RetentionVictim&) = default;
};

struct RetentionTransaction {
  std::vector<RetentionVictim> victims;
  static RetentionTransaction empty() { return {}; }
  friend bool operator==(const RetentionTransaction&, const RetentionTransaction&) = default;
};

struct RetentionPreparationOutcome {
  bool prepared = false;  // false: failed, and `transaction` holds what must be restored
  RetentionTransaction transaction;
};

using RetentionCheckpoint = std::function<bool(std::int64_t victimsSoFar)>;

SessionSaveOutcome save(const Session& session,
                        const std::optional<std::filesystem::path>& applicationSupportDirectory = std::nullopt,
                        std::int64_t maximumDirectoryEntries = kMaximumDirectoryEntries,
                        const DirectorySynchronizer& directorySynchronizer = {},
                        const DirectorySynchronizer& hierarchySynchronizer = {},
                        const RetentionCheckpoint& retentionCheckpoint = {},
                        const Operations& operations = Operations::live());

// Nothing on failure; see save() for what a failure leaves behind.
std::optional<SessionPublication> writePayloadAtomically(ByteView payload, const std::string& finalName,
                                                         int directoryFD, const DirectorySynchronizer& synchronize,
                                                         const Operations& operations = Operations::live());
bool writeExactly(ByteView bytes, int fd, const Operations& operations = Operations::live());
bool exchangeEntries(const std::string& first, const std::string& second, int directoryFD,
                     const Operations& operations = Operations::live());
RetentionPreparationOutcome stageRetention(int directoryFD, std::int64_t maximumDirectoryEntries,
                                           const OwnedSessionFile& protecting, const RetentionCheckpoint& checkpoint,
                                           const Operations& operations = Operations::live());
bool validate(const SessionPublication& publication, const RetentionTransaction& retention, int directoryFD,
              const Operations& operations = Operations::live());
bool restore(const RetentionTransaction& retention, int directoryFD, const Operations& operations = Operations::live());
// Withdraws the publication as far as the folder still matches it. True when the final name no
// longer holds the published file.
bool rollBackPublication(const SessionPublication& publication, int directoryFD,
                         const DirectorySynchronizer& synchronize, const Operations& operations = Operations::live());

// ---- Delete, status, clear-all ----

// `delete` is a reserved word, hence the longer name.
SessionDeleteOutcome deleteSession(std::string_view identity,
                                   const std::optional<std::filesystem::path>& applicationSupportDirectory = std::nullopt,
                                   const DirectorySynchronizer& directorySynchronizer = {},
                                   const Operations& operations = Operations::live());
SessionStorageStatus status(const std::optional<std::filesystem::path>& applicationSupportDirectory = std::nullopt,
                            std::int64_t maximumDirectoryEntries = kMaximumDirectoryEntries,
                            const Operations& operations = Operations::live());
SessionClearAllOutcome clearAll(const std::optional<std::filesystem::path>& applicationSupportDirectory = std::nullopt,
                                std::int64_t maximumDirectoryEntries = kMaximumDirectoryEntries,
                                const DirectorySynchronizer& directorySynchronizer = {},
                                const Operations& operations = Operations::live());

}  // namespace SessionStore

}  // namespace kestrune

template <>
struct std::is_error_code_enum<kestrune::SessionStore::BoundedPayloadError> : std::true_type {};
