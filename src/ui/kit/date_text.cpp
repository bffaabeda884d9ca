#include "ui/kit/date_text.hpp"

#include <QRegularExpression>

namespace kestrune::DateText {

QString mediumDate(const QDate& date, const QLocale& locale) {
  QString format = locale.dateFormat(QLocale::LongFormat);
  format.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
  static const QRegularExpression weekday(QStringLiteral("dddd,?\\s*"));
  format.remove(weekday);
  return locale.toString(date, format.trimmed());
}

QString shortTime(const QTime& time, const QLocale& locale) {
  QString format = locale.timeFormat(QLocale::ShortFormat);
  // Without seconds where the locale's short form still carries them.
  static const QRegularExpression seconds(QStringLiteral("[:.]ss"));
  format.remove(seconds);
  return locale.toString(time, format);
}

QString mediumDateTime(const QDateTime& when, const QLocale& locale) {
  return mediumDate(when.date(), locale) + QStringLiteral(", ") + shortTime(when.time(), locale);
}

QString monthDay(const QDate& date, const QLocale& locale) {
  const QString shortFormat = locale.dateFormat(QLocale::ShortFormat);
  const auto day = shortFormat.indexOf(QLatin1Char('d'));
  const bool dayFirst = day >= 0 && day < shortFormat.indexOf(QLatin1Char('M'));
  return locale.toString(date, dayFirst ? QStringLiteral("d MMM") : QStringLiteral("MMM d"));
}

std::string localeName(const QLocale& locale) { return locale.name().toStdString(); }

}  // namespace kestrune::DateText
