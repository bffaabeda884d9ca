#pragma once
// Dates as internet date-times in UTC with whole seconds ("2024-03-05T14:07:09Z"), the form of
// recovered-file records, session documents and the scan report: one writer and one reader so
// that every document accepts exactly what the others write.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "carving/recovered_file.hpp"

namespace kestrune {

// Nothing for a date outside the years 0001 to 9999, or one that is not a number at all:
// such a date has no four-digit form. Fractions of a second are dropped (rounded down).
std::optional<std::string> formatInternetDate(RecoveredFile::Date date);
// The same 20 characters written into `out`, for callers that write many dates (reports, saved
// scans) without a string each; false, and `out` untouched, where the above gives nothing.
bool formatInternetDate(RecoveredFile::Date date, std::array<char, 20>& out);

// Whole seconds with "Z" or a numeric offset such as "+01:00"; a fractional part, or any
// other form, gives nothing.
std::optional<RecoveredFile::Date> parseInternetDate(std::string_view text);

}  // namespace kestrune
