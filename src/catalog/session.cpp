/*
 * Compares two saved sessions field by field, including every catalog record in full. A file with
 * the same id but a different offset, size, listed name or extents therefore makes the sessions
 * differ.
 */
#include "catalog/session.hpp"

#include <algorithm>

namespace kestrune {

namespace {

bool sameFile(const RecoveredFile& a, const RecoveredFile& b) {
  return a.id == b.id && a.index == b.index && a.label == b.label && a.ext == b.ext &&
         a.deviceOffset == b.deviceOffset && a.size == b.size && a.structuralClean == b.structuralClean &&
         a.origin == b.origin && a.originalName == b.originalName && a.originalFolder == b.originalFolder &&
         a.listedDate == b.listedDate && a.extents == b.extents;
}

}  // namespace

bool operator==(const Session& a, const Session& b) {
  // std::ranges::equal also requires the two file lists to have the same length, so one extra file
  // makes the sessions unequal.
  return a.identity == b.identity && a.mediaUUID == b.mediaUUID && a.mediaName == b.mediaName &&
         a.sizeBytes == b.sizeBytes && a.fingerprint == b.fingerprint && a.savedAt == b.savedAt && a.meta == b.meta &&
         a.lastScannedOffset == b.lastScannedOffset && std::ranges::equal(a.files, b.files, sameFile);
}

}  // namespace kestrune
