#pragma once
// The label and value rows of the inspector panel for the focused photo.

#include <optional>
#include <string>
#include <vector>

#include "carving/recovered_file.hpp"
#include "catalog/file_meta.hpp"

namespace kestrune {

struct ResultsDetailRow {
  std::string label;
  std::string value;
  bool monospaced = false;
  std::optional<std::string> help;  // tooltip

  friend bool operator==(const ResultsDetailRow&, const ResultsDetailRow&) = default;
};

struct ResultsInspectorDetails {
  // locale: an ICU locale name ("de_DE"); timeZone: an IANA zone name ("Europe/Berlin").
  static std::vector<ResultsDetailRow> rows(const RecoveredFile& file, const FileMeta* meta, bool isProtectiveCopy,
                                            bool sourceMissingBytes, const std::string& locale,
                                            const std::string& timeZone);

  // Medium date style and short time style.
  static std::string takenText(RecoveredFile::Date date, const std::string& locale, const std::string& timeZone);
  static std::string folderText(const RecoveredFile& file);
  static std::string storedAsText(const RecoveredFile& file);

  // What the user's session uses, for callers that have nothing more specific.
  static std::string currentLocale();
  static std::string currentTimeZone();
};

}  // namespace kestrune
