#include "catalog/scan_report.hpp"

#include <optional>

#include <fmt/format.h>

#include "carving/internet_date.hpp"
#include "carving/output_name.hpp"

namespace kestrune {

namespace {

constexpr std::array<std::string_view, 16> kHeader{
    "index",    "suggested_name", "original_name", "original_folder", "listing",     "fragments",
    "listed_modified", "type",    "extension",     "camera",          "camera_serial", "capture_date",
    "size_bytes", "badge",        "device_offset", "structural_end"};

// A spreadsheet reads a cell that starts with one of these as a formula; a leading quote makes
// it text. Cells with a separator, quote or line break are quoted, their quotes doubled.
void appendCell(std::string& out, std::string_view cell) {
  std::string guarded;
  if (!cell.empty() && (cell[0] == '=' || cell[0] == '+' || cell[0] == '-' || cell[0] == '@' || cell[0] == '\t' ||
                        cell[0] == '\r')) {
    guarded = "'";
    guarded += cell;
    cell = guarded;
  }
  if (cell.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += cell;
    return;
  }
  out += '"';
  for (char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string_view listing(RecoveredFileOrigin origin) {
  switch (origin) {
    case RecoveredFileOrigin::carved: return "scan";
    case RecoveredFileOrigin::listedDeleted: return "deleted";
    case RecoveredFileOrigin::listedLive: return "live";
  }
  return "scan";
}

std::string_view badge(const FileMeta* meta) {
  if (meta == nullptr) return "unchecked";
  switch (meta->integrity) {
    case Integrity::intact: return "intact";
    case Integrity::partial: return "partial";
    case Integrity::failed: return "failed";
    case Integrity::unknown: return "unchecked";
  }
  return "unchecked";
}

std::string dateCell(const std::optional<RecoveredFile::Date>& date) {
  if (!date) return {};
  return formatInternetDate(*date).value_or(std::string());
}

}  // namespace

const std::array<std::string_view, 16>& ScanReport::header() { return kHeader; }

Bytes ScanReport::csv(const std::vector<RecoveredFile>& files, const std::unordered_map<Uuid, FileMeta>& meta) {
  std::string text;
  text.reserve(200 + files.size() * 160);
  for (std::size_t i = 0; i < kHeader.size(); ++i) {
    if (i > 0) text += ',';
    text += kHeader[i];
  }
  text += "\r\n";

  for (const RecoveredFile& file : files) {
    const auto it = meta.find(file.id);
    const FileMeta* fileMeta = it == meta.end() ? nullptr : &it->second;
    const std::optional<RecoveredFile::Date> nameDate =
        fileMeta != nullptr && fileMeta->date ? fileMeta->date : file.listedDate;
    const std::size_t fragments = file.extents && !file.extents->empty() ? file.extents->size() : 1;
    const std::string cells[16] = {
        fmt::format("{}", file.index),
        OutputName::forFile(file, nameDate, true),
        file.originalName.value_or(std::string()),
        file.originalFolder.value_or(std::string()),
        std::string(listing(file.origin)),
        fmt::format("{}", fragments),
        dateCell(file.listedDate),
        file.label,
        file.ext,
        fileMeta != nullptr ? fileMeta->cameraModel.value_or(std::string()) : std::string(),
        fileMeta != nullptr ? fileMeta->cameraSerial.value_or(std::string()) : std::string(),
        fileMeta != nullptr ? dateCell(fileMeta->date) : std::string(),
        fmt::format("{}", file.size),
        std::string(badge(fileMeta)),
        fmt::format("{}", file.deviceOffset),
        file.structuralClean ? "definitive" : "heuristic",
    };
    for (std::size_t i = 0; i < 16; ++i) {
      if (i > 0) text += ',';
      appendCell(text, cells[i]);
    }
    text += "\r\n";
  }
  return Bytes(text.begin(), text.end());
}

}  // namespace kestrune
