#pragma once
// The session store's own steps, open to its tests: the sessions folder, file names and
// listings, reading and validating one file, and the publication and retention transaction of
// a save. Only catalog/ and its tests include this header; everything else goes through
// catalog/session_store.hpp.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/session.hpp"
#include "catalog/session_json.hpp"
#include "catalog/session_store.hpp"
#include "catalog/session_store_operations.hpp"
#include "platform/bytes.hpp"
#include "platform/unique_fd.hpp"

namespace kestrune::SessionStore {

inline constexpr int kStagingNameAttempts = 16;
inline constexpr std::size_t kCameraLabelBound = SessionTextBounds::kCameraLabelJSON;
inline constexpr std::string_view kStagingPrefix = ".thekestrune-session-";
inline constexpr std::string_view kStagingSuffix = ".partial";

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
std::filesystem::path defaultDataDirectory();

SessionsDirectoryOutcome openSessionsDirectory(const std::optional<std::filesystem::path>& dataDirectory,
                                               bool createIfMissing,
                                               const DirectorySynchronizer& hierarchySynchronizer = {},
                                               const Operations& operations = Operations::live());

// The shared private-metadata step (platform/private_metadata.hpp) through this store's own
// table of calls: exactly `mode`, owned by the effective user, no access list beyond the mode.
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

// ---- Reading and validation ----

enum class BoundedPayloadError {
  missing,
  invalidLimit,
  openFailed,
  notRegularFile,
  oversized,
  changedDuringRead,
  readFailed,
};
std::string description(BoundedPayloadError error);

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

// Every byte of one session file of the folder; `missing` only when the name is not there.
std::expected<Bytes, BoundedPayloadError> boundedPayload(const std::string& name, int directoryFD,
                                                         std::int64_t maximumBytes,
                                                         const Operations& operations = Operations::live());

// The first rule the session breaks, in a fixed order, or nothing.
std::optional<SessionValidationFailure> validationFailure(const Session& session, std::string_view requestedIdentity,
                                                          std::optional<std::uint64_t> presentedMediaSize);
std::optional<std::int64_t> validatedNextFileIndex(const std::vector<RecoveredFile>& files);
bool listingIsValid(const RecoveredFile& file);
// Lower-case hexadecimal digits only: the fingerprint is compared as text, so an upper-case
// one would pass here and then never match a fresh fingerprint.
bool isSHA256Hex(std::string_view text);
const std::set<std::string, std::less<>>& persistedExtensions();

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

}  // namespace kestrune::SessionStore
