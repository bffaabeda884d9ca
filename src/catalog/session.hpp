#pragma once
// A saved scan of one source: its catalog, the metadata of each file, what identifies the
// medium, and where an unfinished scan stopped. One per source identity, kept as one private
// file so that the source can be reopened, or its scan continued, after the application quits.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "carving/recovered_file.hpp"
#include "catalog/file_meta.hpp"

namespace kestrune {

struct Session {
  using Date = RecoveredFile::Date;

  std::string identity;  // the source's session identity; the file name derives from it
  std::optional<std::string> mediaUUID;
  std::string mediaName;
  std::uint64_t sizeBytes = 0;
  std::string fingerprint;  // the complete card fingerprint text
  Date savedAt{};
  std::vector<RecoveredFile> files;  // catalog order
  // Keyed by the canonical (upper-case) text of a file's id.
  std::map<std::string, FileMeta> meta;
  std::optional<std::uint64_t> lastScannedOffset;  // where a continued scan starts

  // Field by field; RecoveredFile alone compares by id, which is too weak here.
  friend bool operator==(const Session& a, const Session& b);
};

// What the picker shows of a saved scan: read from the whole document without building its
// catalog.
struct SessionSummary {
  std::string identity;
  std::uint64_t sizeBytes = 0;
  std::string fingerprint;
  Session::Date savedAt{};
  std::int64_t fileCount = 0;
  std::optional<std::uint64_t> lastScannedOffset;
  friend bool operator==(const SessionSummary&, const SessionSummary&) = default;
};

}  // namespace kestrune
