/*
 * Builds the inspector rows for one found photo in a fixed order. Labels go through the Model
 * table, dates through DateStyles in the given locale and time zone, and sizes through
 * ByteCountText. "Listed date" and "Bytes missing" appear only when they apply. "Listed as"
 * carries a tooltip, and "Found at" is monospaced. The current locale and time zone are read from
 * ICU's defaults.
 */
#include "catalog/results_inspector_details.hpp"

#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <memory>

#include <fmt/format.h>

#include "catalog/byte_count_text.hpp"
#include "catalog/date_styles.hpp"
#include "catalog/model_text.hpp"
#include "catalog/result_condition.hpp"
#include "catalog/unicode_text.hpp"

namespace kestrune {

namespace {

// An absent text and an empty one both count as missing, so an empty camera model shows "Unknown".
bool hasText(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

std::string ResultsInspectorDetails::takenText(RecoveredFile::Date date, const std::string& locale,
                                               const std::string& timeZone) {
  std::string text =
      DateStyles::format(date.time_since_epoch().count(), DateStyles::Style::mediumDateTime, locale, timeZone);
  // If the formatter returns nothing, the row shows the localized "Unknown" instead of a blank.
  if (text.empty()) return model_text::text("Unknown");
  return text;
}

std::string ResultsInspectorDetails::folderText(const RecoveredFile& file) {
  // A carved file never shows a folder, even if one is set. An empty folder string means the
  // card's root.
  if (file.origin != RecoveredFileOrigin::carved && file.originalFolder) {
    if (file.originalFolder->empty()) return model_text::text("Top level of the card");
    return *file.originalFolder;
  }
  return model_text::text("Not listed");
}

std::string ResultsInspectorDetails::storedAsText(const RecoveredFile& file) {
  // No extent list, an empty list and a single extent all read "One piece"; three extents read "3
  // pieces".
  if (file.extents && file.extents->size() >= 2) {
    return model_text::formatted("%lld pieces", {static_cast<std::int64_t>(file.extents->size())});
  }
  return model_text::text("One piece");
}

std::vector<ResultsDetailRow> ResultsInspectorDetails::rows(const RecoveredFile& file, const FileMeta* meta,
                                                            bool isProtectiveCopy, bool sourceMissingBytes,
                                                            const std::string& locale, const std::string& timeZone) {
  const std::string unknown = model_text::text("Unknown");
  std::vector<ResultsDetailRow> rows;
  // Only the label is localized; the value is used as given, with no monospacing and no tooltip.
  const auto row = [&](std::string_view label, std::string value) {
    rows.push_back(ResultsDetailRow{model_text::text(label), std::move(value), false, std::nullopt});
  };
  row("Type", unicode::uppercased(file.ext));
  row("Size", ByteCountText::file(file.size, ByteCountText::Zero::word));
  row("Taken", meta != nullptr && meta->date ? takenText(*meta->date, locale, timeZone) : unknown);
  if (file.listedDate) row("Listed date", takenText(*file.listedDate, locale, timeZone));
  row("Camera", meta != nullptr && hasText(meta->cameraModel) ? *meta->cameraModel : unknown);
  row("Serial", meta != nullptr && hasText(meta->cameraSerial) ? *meta->cameraSerial : unknown);
  row("Folder", folderText(file));
  row("Listed as", title(file.origin));
  // rows.back() is the row just pushed, so the tooltip must be set before any further row is
  // added.
  rows.back().help = detail(file.origin);
  row("Stored as", storedAsText(file));
  // Uppercase hex with a 0x prefix; an offset of 48879 shows as "0xBEEF".
  row("Found at", fmt::format("0x{:X}", file.deviceOffset));
  rows.back().monospaced = true;
  // This row appears only for protective copies.
  if (isProtectiveCopy) row("Bytes missing", model_text::text(sourceMissingBytes ? "Yes" : "No"));
  return rows;
}

std::string ResultsInspectorDetails::currentLocale() { return icu::Locale::getDefault().getName(); }

std::string ResultsInspectorDetails::currentTimeZone() {
  // If no zone is made, the id stays empty and the result is an empty string.
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
  icu::UnicodeString id;
  if (zone) zone->getID(id);
  std::string out;
  id.toUTF8String(out);
  return out;
}

}  // namespace kestrune
