/*
 * Formats each date or time by giving `DateStyles` a wall-clock reading stamped UTC and formatting
 * it in the UTC zone, so the digits shown are the ones given, whatever zone the machine is in.
 * Date-only styles pair the date with noon, and the time-only style pairs the time with a fixed
 * date.
 */
#include "ui/kit/date_text.hpp"

#include "catalog/date_styles.hpp"

namespace kestrune::DateText {

namespace {

// The wall-clock reading of `when` as given, written in UTC so no zone moves it again.
QString written(const QDate& date, const QTime& time, DateStyles::Style style, const QLocale& locale) {
  // An invalid date or time gives an empty string rather than a formatted epoch.
  if (!date.isValid() || !time.isValid()) return {};
  const QDateTime wall(date, time, Qt::UTC);
  const double seconds = static_cast<double>(wall.toMSecsSinceEpoch()) / 1000.0;
  return QString::fromStdString(DateStyles::format(seconds, style, localeName(locale), "UTC"));
}

}  // namespace

QString mediumDate(const QDate& date, const QLocale& locale) {
  return written(date, QTime(12, 0), DateStyles::Style::mediumDate, locale);
}

QString shortTime(const QTime& time, const QLocale& locale) {
  return written(QDate(2001, 1, 1), time, DateStyles::Style::shortTime, locale);
}

// The date and time are taken as the QDateTime reads them in its own zone and then relabelled UTC,
// so 04:28 is written as 04:28.
QString mediumDateTime(const QDateTime& when, const QLocale& locale) {
  return written(when.date(), when.time(), DateStyles::Style::mediumDateTime, locale);
}

QString monthDay(const QDate& date, const QLocale& locale) {
  return written(date, QTime(12, 0), DateStyles::Style::monthDay, locale);
}

std::string localeName(const QLocale& locale) { return DateStyles::icuLocaleName(locale.name().toStdString()); }

}  // namespace kestrune::DateText
