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

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "catalog/session.hpp"
#include "catalog/session_store_operations.hpp"
#include "platform/bytes.hpp"
#include "platform/variant_error.hpp"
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

struct SessionSummaryOutcome {
  struct Loaded {
    SessionSummary summary;
    friend bool operator==(const Loaded&, const Loaded&) = default;
  };
  using Missing = SessionLoadOutcome::Missing;
  using Failed = SessionLoadOutcome::Failed;
  std::variant<Loaded, Missing, Failed> value;

  const SessionSummary* loaded() const {
    const auto* l = std::get_if<Loaded>(&value);
    return l == nullptr ? nullptr : &l->summary;
  }
  bool missing() const { return std::holds_alternative<Missing>(value); }
  friend bool operator==(const SessionSummaryOutcome&, const SessionSummaryOutcome&) = default;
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
// Saving and loading share this cap. A catalog at the carver's limit of 100,000 files whose
// every file has the longest name (255 bytes) and folder (1 KiB) a listing can attach encodes
// to about 180 MiB; a full card must still save, or every checkpoint of its scan is lost.
inline constexpr std::int64_t kMaximumPayloadBytes = 256LL * 1024 * 1024;
inline constexpr std::int64_t kMaximumDirectoryEntries = 4096;
inline constexpr std::string_view kFolderName = XdgDirs::applicationFolderName;
inline constexpr std::string_view kSessionsFolderName = "sessions";

// Answers whether the folder's entries are durable. Empty: fsync of the folder, repeated while
// it fails with EINTR.
using DirectorySynchronizer = std::function<bool(int directoryFD)>;

// ---- Document encoding ----

struct PayloadEncodingErrorCases {
  // An over-long camera label has no bounded form left that is not taken.
  struct CameraLabelsExhausted {
    friend bool operator==(const CameraLabelsExhausted&, const CameraLabelsExhausted&) = default;
  };
  struct EncodingFailed {
    std::string reason;  // the writer's
    friend bool operator==(const EncodingFailed&, const EncodingFailed&) = default;
  };
  using Base = VariantError<CameraLabelsExhausted, EncodingFailed>;
};

class PayloadEncodingError : public PayloadEncodingErrorCases, public PayloadEncodingErrorCases::Base {
 public:
  using Base::Base;
  std::string description() const;
};

// The document bytes, with every camera label longer than the bound replaced by a unique
// bounded form. Does not validate; the caller does. The session itself is left unchanged.
std::expected<Bytes, PayloadEncodingError> encodedPayload(const Session& session);

// The saved session of an identity: leftover staging files are swept first; a missing folder
// or file is `missing`, anything unreadable, undecodable or invalid `failed` (and left in
// place).
SessionLoadOutcome load(const std::optional<std::string>& identity,
                        const std::optional<std::filesystem::path>& dataDirectory = std::nullopt,
                        std::int64_t maximumDirectoryEntries = kMaximumDirectoryEntries,
                        const Operations& operations = Operations::live());

// The saved scan of an identity as the picker shows it, read like `load` but without building
// the catalog: memory stays at one read chunk whatever the catalog's size.
SessionSummaryOutcome loadSummary(const std::optional<std::string>& identity,
                                  const std::optional<std::filesystem::path>& dataDirectory = std::nullopt,
                                  std::int64_t maximumDirectoryEntries = kMaximumDirectoryEntries,
                                  const Operations& operations = Operations::live());

// ---- Save ----

// Asked after each older session is set aside for pruning; false abandons the save there, as a
// failed step would.
using RetentionCheckpoint = std::function<bool(std::int64_t victimsSoFar)>;

SessionSaveOutcome save(const Session& session,
                        const std::optional<std::filesystem::path>& dataDirectory = std::nullopt,
                        std::int64_t maximumDirectoryEntries = kMaximumDirectoryEntries,
                        const DirectorySynchronizer& directorySynchronizer = {},
                        const DirectorySynchronizer& hierarchySynchronizer = {},
                        const RetentionCheckpoint& retentionCheckpoint = {},
                        const Operations& operations = Operations::live());

// ---- Delete, status, clear-all ----

// `delete` is a reserved word, hence the longer name.
SessionDeleteOutcome deleteSession(std::string_view identity,
                                   const std::optional<std::filesystem::path>& dataDirectory = std::nullopt,
                                   const DirectorySynchronizer& directorySynchronizer = {},
                                   const Operations& operations = Operations::live());
SessionStorageStatus status(const std::optional<std::filesystem::path>& dataDirectory = std::nullopt,
                            std::int64_t maximumDirectoryEntries = kMaximumDirectoryEntries,
                            const Operations& operations = Operations::live());
SessionClearAllOutcome clearAll(const std::optional<std::filesystem::path>& dataDirectory = std::nullopt,
                                std::int64_t maximumDirectoryEntries = kMaximumDirectoryEntries,
                                const DirectorySynchronizer& directorySynchronizer = {},
                                const Operations& operations = Operations::live());

}  // namespace SessionStore

}  // namespace kestrune
