#pragma once
// Dates as the windows write them: one formatter for each style the screens use, all following
// the same locale, the application's default one, which is the user's own unless a caller
// names another. Each style is the locale's own pattern for it (`DateStyles`); the formatters
// below the windows take that locale's name.

#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QTime>

#include <string>

namespace kestrune::DateText {

// The locale's medium date ("Jul 22, 2023", "22.07.2023").
QString mediumDate(const QDate& date, const QLocale& locale = QLocale());
// The locale's short time ("4:28 AM", "04:28").
QString shortTime(const QTime& time, const QLocale& locale = QLocale());
// Both, joined as the locale joins them ("Jul 22, 2023, 4:28 AM", "22.07.2023, 04:28").
QString mediumDateTime(const QDateTime& when, const QLocale& locale = QLocale());
// Day and abbreviated month in the locale's form ("Jul 22", "22. Juli", "22 juil.").
QString monthDay(const QDate& date, const QLocale& locale = QLocale());
// The locale's name for formatters outside the windows ("en_GB").
std::string localeName(const QLocale& locale = QLocale());

}  // namespace kestrune::DateText
