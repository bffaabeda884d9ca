#pragma once
// The stored form of a Session: one compact JSON object whose keys are the field names, with
// optional fields left out rather than written as null, dates as RFC 3339 text in UTC with
// whole seconds. Reading accepts keys in any order, ignores unknown keys, reads null as
// absent, and refuses a date with a fractional part.

#include <expected>
#include <istream>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "carving/catalog_merger.hpp"
#include "catalog/session.hpp"
#include "disk/disk_enumerator.hpp"
#include "disk/diskutil_process_runner.hpp"
#include "platform/bytes.hpp"
#include "scan/scan_settings.hpp"

namespace kestrune {

// The most file records, and metadata entries, a saved scan holds: a scan stops at the
// catalog limit, and a listing only names photos the carver found. A document holding more
// was not written by a scan and is refused at the record past the limit, before the rest of
// it is read.
inline constexpr std::int64_t kMaximumSessionFiles = ScanSettings::kMaxCatalogFiles;

// The longest texts a scan writes, in UTF-8 bytes as they read back (escapes decoded). A
// document holding a longer one was not written by a scan: it is refused as the text streams
// in, at its first byte past the bound, so that a hostile text costs no more than its bound.
namespace SessionTextBounds {
// A listed file's name and folder, as the listing attaches them.
inline constexpr std::size_t kFileName = CatalogMerger::kMaxNameBytes;
inline constexpr std::size_t kFolder = CatalogMerger::kMaxFolderBytes;
// A camera label's bound is on its written JSON string, quotation marks and escapes included.
inline constexpr std::size_t kCameraLabelJSON = 82;
// The medium's name as the picker takes it from the disk utility, in user-perceived
// characters; in bytes it is shorter than the utility's whole listing, which also brings the
// medium's UUID and, with the name, its session identity (a file source's name and identity
// are far shorter).
inline constexpr std::size_t kMediumNameCharacters = DiskEnumerator::maximumNameLength;
inline constexpr auto kMediumText = static_cast<std::size_t>(DiskutilProcessRunner::defaultMaximumOutputBytes);
// Every other text (ids, extensions, kinds, dates, origins, the fingerprint, every key) is
// shorter than a file's name.
inline constexpr std::size_t kOther = kFileName;
// Numbers are whole 64-bit values: their digits and a sign.
inline constexpr std::size_t kNumberCharacters = std::numeric_limits<std::uint64_t>::digits10 + 2;
}  // namespace SessionTextBounds

struct SessionDecodingError {
  std::string key;  // the offending key, empty for the document as a whole
  std::string reason;

  std::string description() const;
  friend bool operator==(const SessionDecodingError&, const SessionDecodingError&) = default;
};

struct SessionEncodingError {
  std::string reason;

  std::string description() const;
  friend bool operator==(const SessionEncodingError&, const SessionEncodingError&) = default;
};

// The document as written, streamed key by key so that a catalog of hundreds of thousands
// of files costs no per-key search. Fails only when savedAt lies outside the years 0001 to
// 9999, or when memory runs out.
std::expected<std::string, SessionEncodingError> encodeSessionDocument(const Session& session);
// The same with `meta` written in place of the session's own.
std::expected<std::string, SessionEncodingError> encodeSessionDocument(const Session& session,
                                                                       const std::map<std::string, FileMeta>& meta);

// The one serialisation of session documents and of the strings measured against the camera
// label bound: compact, UTF-8 unescaped, ill-formed UTF-8 written as U+FFFD.
std::string writeSessionJSON(const nlohmann::ordered_json& value);

// Documents are read as they stream: each file record and metadata entry is decoded as it
// closes, so memory follows what the document validly holds, and the first fault ends the read.
std::expected<Session, SessionDecodingError> decodeSession(ByteView document);
std::expected<Session, SessionDecodingError> decodeSession(std::istream& document);
std::expected<SessionSummary, SessionDecodingError> decodeSessionSummary(ByteView document);
std::expected<SessionSummary, SessionDecodingError> decodeSessionSummary(std::istream& document);

}  // namespace kestrune
