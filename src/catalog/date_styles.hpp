#pragma once
// Dates in the styles the screens use, each written with the locale's own pattern for that style
// (ICU's data, which needs no locale installed on the system), so that one locale writes its
// dates alike everywhere: the medium date ("Jul 22, 2023", "22.07.2023"), the short time
// ("4:28 AM", "04:28"), the two together as the locale joins them, and the day of a month from
// the locale's best pattern for the skeleton "MMMd" ("Jul 22", "22. Juli", "7月22日").

#include <string>

namespace kestrune::DateStyles {

enum class Style { mediumDate, shortTime, mediumDateTime, monthDay };

// `locale` is a locale name ("de_DE"); "C" and "POSIX" are ICU's "en_US_POSIX". `timeZone` is an
// Olson name ("Europe/Berlin"); empty is the system's own zone. Empty when the instant is not a
// number of seconds within 100 million days of 1970 or ICU has no formatter for the locale.
std::string format(double secondsSince1970, Style style, const std::string& locale, const std::string& timeZone = {});

// A day written otherwise (a relative word: "Today") and a time, joined the way the locale joins
// its medium date and short time ("Today, 4:28 AM").
std::string joinDayAndTime(const std::string& day, const std::string& time, const std::string& locale);

// The ICU name of a locale named the way the system and the toolkit name them.
std::string icuLocaleName(const std::string& locale);

}  // namespace kestrune::DateStyles
