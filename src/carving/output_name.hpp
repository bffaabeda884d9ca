#pragma once
// The file name a recovered photo is saved under: its listed name made safe, else its capture
// date, else its numbered name. Names are not made unique here; publication numbers clashes.

#include <optional>
#include <string>

#include "carving/recovered_file.hpp"

namespace kestrune::OutputName {

inline constexpr std::int64_t kMaximumStemLength = 64;

// Never fails. `date` is the camera's capture date when one is known.
std::string forFile(const RecoveredFile& file, const std::optional<RecoveredFile::Date>& date, bool preferOriginalName);

// A date's calendar fields in the current time zone, the year counted in its era as calendar
// formatters give it.
struct LocalDateParts {
  long long yearOfEra = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// No value for a date the system calendar cannot place.
std::optional<LocalDateParts> localDateParts(RecoveredFile::Date date);

// "yyyy-MM-dd_HH-mm-ss" in the current time zone; no value for a date the system calendar
// cannot place.
std::optional<std::string> nameFormatter(RecoveredFile::Date date);

}  // namespace kestrune::OutputName
