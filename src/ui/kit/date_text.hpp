#pragma once
// Dates as the windows write them: one formatter for each style the screens use, all following
// the same locale, the application's default one, which is the user's own unless a caller
// names another. The formatters below the windows take that locale's name.

#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QTime>

#include <string>

namespace kestrune::DateText {

// The locale's long date with the month abbreviated and without the weekday ("22 Jul 2023",
// "Jul 22, 2023").
QString mediumDate(const QDate& date, const QLocale& locale = QLocale());
// The locale's short time without seconds ("06:03", "6:03 AM").
QString shortTime(const QTime& time, const QLocale& locale = QLocale());
// Both, joined by a comma, the date first.
QString mediumDateTime(const QDateTime& when, const QLocale& locale = QLocale());
// Month and day in the locale's order of the two ("22 Jul", "Jul 22").
QString monthDay(const QDate& date, const QLocale& locale = QLocale());
// The locale's name for formatters outside the windows ("en_GB").
std::string localeName(const QLocale& locale = QLocale());

}  // namespace kestrune::DateText
