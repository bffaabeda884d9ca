/*
 * Builds camera keys and names from FileMeta, turns raw integrity numbers into verdicts, and keeps
 * one shared empty metadata map.
 */
#include "catalog/file_meta.hpp"

#include "platform/l10n.hpp"

namespace kestrune {

namespace {

constexpr std::string_view kUnknownCamera = "Unknown camera";

// Absent and empty text are alike here, so an empty model reads as the unknown camera.
bool hasText(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

std::optional<Integrity> integrityFromRawValue(std::int64_t raw) {
  switch (raw) {
    case -1:
      return Integrity::unknown;
    case 0:
      return Integrity::failed;
    case 1:
      return Integrity::partial;
    case 2:
      return Integrity::intact;
    default:
      return std::nullopt;
  }
}

// Model "M1" and serial "42" give "M1 · SN 42"; no model but that serial gives "Unknown camera ·
// SN 42".
std::string FileMeta::cameraKey() const {
  std::string key = hasText(cameraModel) ? *cameraModel : std::string(kUnknownCamera);
  if (hasText(cameraSerial)) {
    key += " \u00B7 SN ";
    key += *cameraSerial;
  }
  return key;
}

std::string FileMeta::cameraDisplayName() const {
  // Only the fallback is translated; the serial joins through a translatable pattern.
  std::string name = hasText(cameraModel) ? *cameraModel : L10n::string(kUnknownCamera, L10n::Table::model);
  if (!hasText(cameraSerial)) return name;
  return L10n::formatted("%@ \u00B7 SN %@", L10n::Table::model, {std::move(name), *cameraSerial});
}

std::string FileMeta::catalogCameraKey(const FileMeta* meta) {
  // Tests presence, not emptiness, so an empty model still goes to cameraKey.
  if (meta == nullptr || !meta->cameraModel) return {};
  return meta->cameraKey();
}

std::string FileMeta::catalogCameraKey(const std::optional<FileMeta>& meta) {
  return catalogCameraKey(meta ? &*meta : nullptr);
}

const SharedMetaMap& emptyMetaMap() {
  // Made once on the first call and returned by reference to every caller.
  static const SharedMetaMap empty = std::make_shared<const MetaMap>();
  return empty;
}

}  // namespace kestrune
