#pragma once
// The stored form of RecoveredFile inside session documents. Key order is part of the
// format, hence ordered_json. Reading is strict: a value of the wrong type (a fraction, a
// negative size, a number as text) makes the record fail to load rather than be guessed at.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "carving/recovered_file.hpp"

namespace kestrune {

struct RecoveredFileDecodingError {
  std::string key;     // the offending key, empty when the value is not an object at all
  std::string reason;  // what was wrong with it

  std::string description() const;
  friend bool operator==(const RecoveredFileDecodingError&, const RecoveredFileDecodingError&) = default;
};

// Writes "origin" only for a listed record and "extents" only with two or more pieces; dates
// as RFC 3339 text in UTC with whole seconds.
nlohmann::ordered_json encodeRecoveredFile(const RecoveredFile& file);

// A missing "origin" reads as carved, a missing "structuralClean" as false; null under an
// optional key reads as missing; unknown keys are ignored.
std::expected<RecoveredFile, RecoveredFileDecodingError> decodeRecoveredFile(const nlohmann::ordered_json& object);
std::expected<RecoveredFile, RecoveredFileDecodingError> decodeRecoveredFile(const nlohmann::json& object);

}  // namespace kestrune
