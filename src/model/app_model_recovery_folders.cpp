// How recovered photos are arranged under the chosen folder: one folder, by camera, by capture
// date, by camera then date, or in the folders the card's own listing gave them. Pure: the
// functions read only their arguments and may run on any thread.

#include <fmt/format.h>

#include "carving/output_name.hpp"
#include "model/app_model.hpp"
#include "platform/path_component.hpp"

namespace kestrune {

namespace {

constexpr std::int64_t kComponentLength = 64;
constexpr std::string_view kUnknownDate = "Unknown_Date";

bool hasText(const std::optional<std::string>& text) { return text && !text->empty(); }

std::string cameraComponent(const FileMeta& meta) {
  std::string key = hasText(meta.cameraModel) ? *meta.cameraModel : std::string("Unknown camera");
  if (hasText(meta.cameraSerial)) key += " \u00B7 SN " + *meta.cameraSerial;
  return PathSanitizer::component(key, "Unknown Camera", kComponentLength);
}

std::string dateComponent(const RecoveredFile& file, const FileMeta& meta) {
  const auto date = meta.date ? meta.date : file.listedDate;
  if (!date) return std::string(kUnknownDate);
  return AppModel::dateFolderName(*date).value_or(std::string(kUnknownDate));
}

}  // namespace

std::optional<std::string> AppModel::dateFolderName(Date date) {
  // The current zone decides the day, as it does for the output names.
  const auto parts = OutputName::localDateParts(date);
  if (!parts) return std::nullopt;
  return fmt::format("{:04d}-{:02d}-{:02d}", parts->yearOfEra, parts->month, parts->day);
}

std::string AppModel::organizedSubpath(OrganizeMode mode, const RecoveredFile& file, const FileMeta& meta) {
  switch (mode) {
    case OrganizeMode::oneFolder:
      return "";
    case OrganizeMode::byCamera:
      return cameraComponent(meta);
    case OrganizeMode::byDate:
      return dateComponent(file, meta);
    case OrganizeMode::byCameraThenDate:
      return cameraComponent(meta) + "/" + dateComponent(file, meta);
    case OrganizeMode::originalFolders:
      return originalFolderSubpath(file);
  }
  return "";
}

std::string AppModel::originalFolderSubpath(const RecoveredFile& file) {
  if (file.origin == RecoveredFileOrigin::carved || !file.originalFolder) {
    return PathSanitizer::component("Found by scan", "Found_by_scan", kComponentLength);
  }
  std::string out;
  std::string_view rest = *file.originalFolder;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (piece.empty()) continue;
    if (!out.empty()) out += '/';
    out += PathSanitizer::component(piece, "Folder", kComponentLength);
  }
  return out;
}

}  // namespace kestrune
