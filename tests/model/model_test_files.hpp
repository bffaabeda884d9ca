/*
 * Builds fixed RecoveredFile fixtures for model tests. modelFiles makes count consecutive files
 * through modelFile, which derives each id from the index via modelFileID. Each file is 2048
 * bytes, structurally clean and 4096 bytes further along the device than the one before.
 */
#pragma once
// Found photos for the model tests.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "carving/recovered_file.hpp"
#include "platform/uuid.hpp"

namespace kestrune::testing {

inline Uuid modelFileID(std::int64_t index) {
  Uuid id;
  // The index goes little-endian into bytes 0 to 7, so indices that differ give ids that differ;
  // index 1 sets only bytes[0] to 1.
  for (std::size_t i = 0; i < 8; ++i) id.bytes[i] = static_cast<std::uint8_t>(index >> (8 * i));
  id.bytes[15] = 0x4D;
  return id;
}

inline SharedRecoveredFile modelFile(std::int64_t index, std::string ext = "jpg") {
  auto file = std::make_shared<RecoveredFile>();
  file->id = modelFileID(index);
  file->index = index;
  file->label = "JPEG image";
  file->ext = std::move(ext);
  file->deviceOffset = static_cast<std::uint64_t>(index) * 4096;
  file->size = 2048;
  file->structuralClean = true;
  return file;
}

inline std::vector<SharedRecoveredFile> modelFiles(std::int64_t first, std::int64_t count) {
  std::vector<SharedRecoveredFile> files;
  for (std::int64_t i = 0; i < count; ++i) files.push_back(modelFile(first + i));
  return files;
}

}  // namespace kestrune::testing
