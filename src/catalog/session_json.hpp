#pragma once
// The stored form of a Session: one compact JSON object whose keys are the field names, with
// optional fields left out rather than written as null, dates as RFC 3339 text in UTC with
// whole seconds. Reading accepts keys in any order, ignores unknown keys, reads null as
// absent, and refuses a date with a fractional part.

#include <expected>
#include <istream>
#include <string>

#include <nlohmann/json.hpp>

#include "catalog/session.hpp"
#include "platform/bytes.hpp"
#include "scan/scan_settings.hpp"

namespace kestrune {

// The most file records, and metadata entries, a saved scan holds: a scan stops at the
// catalog limit, and a listing only names photos the carver found. A document holding more
// was not written by a scan and is refused at the record past the limit, before the rest of
// it is read.
inline constexpr std::int64_t kMaximumSessionFiles = ScanSettings::kMaxCatalogFiles;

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
