/*
 * Builds catalog records for tests. file derives a record's id, offset and label from its index
 * and extension, listed adds an original name, folder and origin on top of it, and meta fills a
 * FileMeta. shared and sharedMeta wrap these in the shared read-only forms the filter takes, and
 * indices turns a result back into the index list the tests compare.
 */
#pragma once
// Hand-built catalog records for the catalog tests: ids follow the index, so a list of files
// is easy to compare by index.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "carving/recovered_file.hpp"
#include "catalog/file_meta.hpp"
#include "platform/uuid.hpp"
#include "support/numbered_id.hpp"

namespace kestrune::testing {

inline Uuid idFor(std::int64_t index, std::uint8_t marker = 0xCA) { return numberedID(index, marker); }

inline RecoveredFile::Date at(std::int64_t seconds) {
  // Seconds past the Date clock's epoch, held as a double: at(300) is 300 seconds after it.
  return RecoveredFile::Date(std::chrono::duration<double>(static_cast<double>(seconds)));
}

inline RecoveredFile file(std::int64_t index, std::string ext = "jpg", std::uint64_t size = 1000) {
  RecoveredFile f;
  f.id = idFor(index);
  f.index = index;
  // Read before ext is moved on the next line: "jpg" gives JPEG, "CR2" or "cr2" Canon RAW,
  // anything else (even "JPG") Photo.
  f.label = ext == "jpg" ? "JPEG" : ext == "CR2" || ext == "cr2" ? "Canon RAW" : "Photo";
  f.ext = std::move(ext);
  // Offsets are 4096 apart, so index 3 sits at 12288.
  f.deviceOffset = static_cast<std::uint64_t>(index) * 4096;
  f.size = size;
  return f;
}

inline RecoveredFile listed(std::int64_t index, std::string name, std::string folder = "DCIM/100CANON",
                            RecoveredFileOrigin origin = RecoveredFileOrigin::listedLive) {
  // Size stays 1000 and ext "jpg" whatever the name's own extension is.
  RecoveredFile f = file(index);
  f.origin = origin;
  f.originalName = std::move(name);
  f.originalFolder = std::move(folder);
  return f;
}

inline FileMeta meta(std::optional<std::string> model, std::optional<std::string> serial = std::nullopt,
                     Integrity integrity = Integrity::intact, std::optional<std::int64_t> date = std::nullopt) {
  FileMeta m;
  m.cameraModel = std::move(model);
  m.cameraSerial = std::move(serial);
  m.integrity = integrity;
  if (date) m.date = at(*date);
  return m;
}

inline std::vector<std::int64_t> indices(const std::vector<RecoveredFile>& files) {
  std::vector<std::int64_t> out;
  for (const auto& f : files) out.push_back(f.index);
  return out;
}

inline std::vector<std::int64_t> indices(const std::vector<SharedRecoveredFile>& files) {
  std::vector<std::int64_t> out;
  // Dereferences each entry, so the list must hold no null slots.
  for (const auto& f : files) out.push_back(f->index);
  return out;
}

inline std::vector<SharedRecoveredFile> shared(const std::vector<RecoveredFile>& files) {
  std::vector<SharedRecoveredFile> out;
  for (const auto& f : files) out.push_back(std::make_shared<const RecoveredFile>(f));
  return out;
}

inline SharedMetaMap sharedMeta(MetaMap metadata) { return std::make_shared<const MetaMap>(std::move(metadata)); }

}  // namespace kestrune::testing
