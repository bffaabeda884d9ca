#pragma once
// The saved-session catalog the session benchmarks save and load: as a card listing yields it.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "catalog/session.hpp"

namespace kestrune::bench {

inline Session::Date at(std::int64_t seconds) {
  return Session::Date(std::chrono::duration<double>(static_cast<double>(seconds)));
}

// A catalog as a card listing yields it: every file listed with name, folder and date, one in
// eight fragmented, all with camera metadata.
inline Session catalog(std::int64_t count) {
  Session session;
  session.identity = "bench-card";
  session.mediaUUID = "5E0C2A4B-1111-4222-8333-944455556666";
  session.mediaName = "EOS_DIGITAL";
  session.sizeBytes = 8ULL << 40;  // room for 300,000 files 8 MiB apart
  session.fingerprint = std::string(64, 'a');
  session.savedAt = at(1'709'647'629);
  session.lastScannedOffset = 128ULL << 30;
  session.files.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = 1; i <= count; ++i) {
    RecoveredFile file;
    Uuid id;
    for (int b = 0; b < 8; ++b) id.bytes[15 - static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (8 * b));
    id.bytes[0] = 0xBE;
    file.id = id;
    file.index = i;
    file.label = "JPEG image";
    file.ext = "jpg";
    file.deviceOffset = static_cast<std::uint64_t>(i) * 8'388'608;
    file.size = 6'543'210;
    file.structuralClean = true;
    file.origin = RecoveredFileOrigin::listedLive;
    file.originalName = fmt::format("IMG_{:04d}.JPG", i % 10000);
    file.originalFolder = fmt::format("DCIM/{}CANON", 100 + i / 10000);
    file.listedDate = at(1'700'000'000 + i);
    if (i % 8 == 0) {
      file.extents =
          std::vector<FileExtent>{{file.deviceOffset, 3'000'000}, {file.deviceOffset + 4'000'000, 3'543'210}};
    }
    FileMeta meta;
    meta.date = at(1'699'999'000 + i);
    meta.cameraModel = "Canon EOS R5";
    meta.cameraSerial = "012345678901";
    meta.integrity = Integrity::intact;
    session.meta.emplace(file.id.text(), meta);
    session.files.push_back(std::move(file));
  }
  return session;
}

// The largest catalog a scan writes: as many files as the catalog limit, each listed with the
// longest name and folder a listing attaches, the listing's whole allowance of pieces shared
// among them, and camera labels at their bound.
inline Session largestCatalog(std::int64_t count, std::size_t piecesPerFile) {
  Session session = catalog(count);
  std::string folder;
  while (folder.size() < 1024) folder += std::string(200, 'F') + "/";
  folder.resize(1024);
  for (RecoveredFile& file : session.files) {
    file.origin = RecoveredFileOrigin::listedDeleted;
    file.originalName = fmt::format("{:07d}", file.index) + std::string(255 - 7 - 4, 'N') + ".JPG";
    file.originalFolder = folder;
    std::vector<FileExtent> pieces;
    for (std::size_t p = 0; p < piecesPerFile; ++p) pieces.push_back({file.deviceOffset + p * 65'536, 4096});
    file.size = 4096 * piecesPerFile;
    file.extents = std::move(pieces);
    FileMeta& meta = session.meta.at(file.id.text());
    meta.cameraModel = std::string(80, 'C');
    meta.cameraSerial = fmt::format("{:07d}", file.index) + std::string(73, 'S');
  }
  return session;
}

}  // namespace kestrune::bench
