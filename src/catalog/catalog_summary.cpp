/*
 * Counts a catalog in one pass: each non-null record adds to the total, to its lower-cased NFC
 * extension, to its origin and to its catalog camera key. Files with metadata also give camera
 * groups with a display name and the checked and intact counts. After the pass, the camera groups
 * and the type list are sorted by the code points of their NFC forms.
 */
#include "catalog/catalog_summary.hpp"

#include <algorithm>
#include <set>

#include "catalog/unicode_text.hpp"

namespace kestrune {

namespace {

// Code-point order of the canonical forms: UTF-8 bytes of NFC texts compare that way.
void sortByCodePoint(std::vector<std::string>& texts) {
  // Each text is paired with its NFC form, so the sort compares canonical forms but the original
  // text is what is kept.
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(texts.size());
  for (auto& text : texts) keyed.emplace_back(unicode::nfc(text), std::move(text));
  // A stable sort keeps texts whose NFC forms are equal in the order they came in.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  texts.clear();
  for (auto& [key, text] : keyed) texts.push_back(std::move(text));
}

}  // namespace

CatalogSummary CatalogSummary::compute(std::span<const SharedRecoveredFile> files, const SharedMetaMap& meta) {
  const MetaMap& metadata = meta ? *meta : *emptyMetaMap();
  CatalogSummary summary;
  std::set<std::string> groups;
  for (const SharedRecoveredFile& entry : files) {
    if (!entry) continue;
    const RecoveredFile& file = *entry;
    ++summary.total;
    // Folded, so "JPG" and "jpg" count as one type.
    ++summary.typeCounts[unicode::lowercasedNFC(file.ext)];
    ++summary.originCounts[file.origin];
    const auto it = metadata.find(file.id);
    const FileMeta* fileMeta = it == metadata.end() ? nullptr : &it->second;
    // Counted before the metadata test, so every record lands in some camera count: one without
    // metadata or model goes under "".
    ++summary.cameraCounts[FileMeta::catalogCameraKey(fileMeta)];
    if (fileMeta == nullptr) continue;
    if (fileMeta->cameraModel) {
      std::string key = fileMeta->cameraKey();
      // The first file met with a key gives its name; later files with the same key do not replace
      // it.
      if (!summary.cameraDisplayNames.contains(key)) summary.cameraDisplayNames[key] = fileMeta->cameraDisplayName();
      groups.insert(std::move(key));
    }
    // Failed and partial count as checked only; unknown counts as neither.
    if (fileMeta->integrity != Integrity::unknown) {
      ++summary.checked;
      if (fileMeta->integrity == Integrity::intact) ++summary.intact;
    }
  }
  summary.cameraGroups.assign(groups.begin(), groups.end());
  sortByCodePoint(summary.cameraGroups);
  for (const auto& [type, count] : summary.typeCounts) summary.availableTypes.push_back(type);
  sortByCodePoint(summary.availableTypes);
  return summary;
}

}  // namespace kestrune
