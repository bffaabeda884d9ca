#pragma once
// What the metadata sweep learnt about one found photo: its camera, capture date and whether
// the image inside looked whole. Kept per file id; a file without an entry is not checked yet.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "carving/recovered_file.hpp"
#include "catalog/meta_map.hpp"
#include "platform/uuid.hpp"

namespace kestrune {

enum class Integrity : std::int8_t {
  unknown = -1,  // not read, or the read gave no verdict
  failed = 0,    // no image in the file's bytes
  partial = 1,   // incomplete, of unknown size, not structurally clean, or touching unread bytes
  intact = 2,
};

// Exactly -1, 0, 1 and 2; nothing for any other number.
std::optional<Integrity> integrityFromRawValue(std::int64_t raw);
constexpr std::int8_t rawValue(Integrity integrity) { return static_cast<std::int8_t>(integrity); }

struct FileMeta {
  using Date = RecoveredFile::Date;

  std::optional<Date> date;
  std::optional<std::string> cameraModel;
  std::optional<std::string> cameraSerial;
  Integrity integrity = Integrity::unknown;

  // Grouping key, never translated, so folders and filters stay stable across languages:
  // the model (or "Unknown camera"), then " · SN " and the serial when there is one.
  std::string cameraKey() const;
  // The same for display, in the user's language.
  std::string cameraDisplayName() const;

  // The key by which the catalog counts and filters cameras: empty for a file without metadata
  // or without a model at all; a present but empty model still groups as "Unknown camera".
  static std::string catalogCameraKey(const std::optional<FileMeta>& meta);
  static std::string catalogCameraKey(const FileMeta* meta);

  friend bool operator==(const FileMeta&, const FileMeta&) = default;
};

// Camera metadata per file id as the application keeps it (catalog/meta_map.hpp): a published
// map is never edited, so handing it to another thread (a filter run, a summary) is one pointer
// copy; a change is made on a copy, which shares all it does not change.
using SharedMetaMap = std::shared_ptr<const MetaMap>;

// An empty map, shared by everyone who has none yet.
const SharedMetaMap& emptyMetaMap();

}  // namespace kestrune
