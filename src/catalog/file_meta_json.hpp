#pragma once
// The stored form of FileMeta inside session documents: an object with "date", "cameraModel"
// and "cameraSerial" only when present, and "integrity" always, in that order.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "catalog/file_meta.hpp"

namespace kestrune {

struct FileMetaDecodingError {
  std::string key;  // the offending key, empty when the value is not an object at all
  std::string reason;

  std::string description() const;
  friend bool operator==(const FileMetaDecodingError&, const FileMetaDecodingError&) = default;
};

// Dates as RFC 3339 text in UTC with whole seconds. A date outside the years 0001 to 9999
// has no such text and is left out rather than making the whole session unreadable.
nlohmann::ordered_json encodeFileMeta(const FileMeta& meta);

// Null under an optional key reads as absent; "integrity" is required and must be -1 to 2.
std::expected<FileMeta, FileMetaDecodingError> decodeFileMeta(const nlohmann::ordered_json& object);
std::expected<FileMeta, FileMetaDecodingError> decodeFileMeta(const nlohmann::json& object);

}  // namespace kestrune
