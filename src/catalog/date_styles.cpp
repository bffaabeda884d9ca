#include "catalog/date_styles.hpp"

#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

namespace kestrune::DateStyles {

namespace {

std::unique_ptr<icu::DateFormat> makeFormatter(Style style, const icu::Locale& locale) {
  switch (style) {
    case Style::mediumDate:
      return std::unique_ptr<icu::DateFormat>(icu::DateFormat::createDateInstance(icu::DateFormat::kMedium, locale));
    case Style::shortTime:
      return std::unique_ptr<icu::DateFormat>(icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, locale));
    case Style::mediumDateTime:
      return std::unique_ptr<icu::DateFormat>(
          icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort, locale));
    case Style::monthDay: {
      UErrorCode status = U_ZERO_ERROR;
      const std::unique_ptr<icu::DateTimePatternGenerator> generator(
          icu::DateTimePatternGenerator::createInstance(locale, status));
      if (U_FAILURE(status) || !generator) return nullptr;
      const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString(u"MMMd"), status);
      if (U_FAILURE(status)) return nullptr;
      auto formatter = std::make_unique<icu::SimpleDateFormat>(pattern, locale, status);
      if (U_FAILURE(status)) return nullptr;
      return formatter;
    }
  }
  return nullptr;
}

// A date pattern's literal text: '' is a quote, a single quote opens or closes a literal.
std::string unquoted(const std::string& pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '\'') {
      out += pattern[i];
    } else if (i + 1 < pattern.size() && pattern[i + 1] == '\'') {
      out += '\'';
      ++i;
    }
  }
  return out;
}

// Making a formatter loads the locale's data, too slow for every tile that scrolls into view:
// each one made is kept. ICU's formatters are not safe to share unguarded, so one lock serves.
class FormatterCache {
 public:
  // The locale's glue of a medium date and a time ("{1}, {0}"), its quoting undone.
  std::string glue(const std::string& locale) {
    std::lock_guard guard(mutex_);
    if (auto found = glues_.find(locale); found != glues_.end()) return found->second;
    if (glues_.size() >= kLimit) glues_.clear();
    std::string out = "{1}, {0}";
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(icu::Locale(locale.c_str()), status));
    if (U_SUCCESS(status) && generator) {
      const icu::UnicodeString pattern = generator->getDateTimeFormat(UDAT_MEDIUM, status);
      if (U_SUCCESS(status)) {
        std::string raw;
        pattern.toUTF8String(raw);
        out = unquoted(raw);
      }
    }
    glues_.emplace(locale, out);
    return out;
  }

  std::string format(double milliseconds, Style style, const std::string& locale, const std::string& timeZone) {
    std::lock_guard guard(mutex_);
    const Key key{style, locale, timeZone};
    auto found = formatters_.find(key);
    if (found == formatters_.end()) {
      // A handful of locales and zones in a run; a bound all the same.
      if (formatters_.size() >= kLimit) formatters_.clear();
      auto made = makeFormatter(style, icu::Locale(locale.c_str()));
      if (made) {
        made->adoptTimeZone(timeZone.empty() ? icu::TimeZone::createDefault()
                                             : icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZone)));
      }
      found = formatters_.emplace(key, std::move(made)).first;
    }
    if (!found->second) return {};
    icu::UnicodeString text;
    found->second->format(milliseconds, text);
    std::string out;
    text.toUTF8String(out);
    return out;
  }

 private:
  static constexpr std::size_t kLimit = 64;
  using Key = std::tuple<Style, std::string, std::string>;
  std::mutex mutex_;
  std::map<Key, std::unique_ptr<icu::DateFormat>> formatters_;
  std::map<std::string, std::string> glues_;
};

FormatterCache& cache() {
  static auto* const shared = new FormatterCache;  // never destroyed: formatting may run at exit
  return *shared;
}

}  // namespace

std::string icuLocaleName(const std::string& locale) {
  if (locale.empty() || locale == "C" || locale == "POSIX") return "en_US_POSIX";
  return locale;
}

std::string format(double secondsSince1970, Style style, const std::string& locale, const std::string& timeZone) {
  // ±100 million days around 1970, far past any date a card holds, inside what ICU computes.
  constexpr double kLimit = 8.64e15;
  const double milliseconds = secondsSince1970 * 1000.0;
  if (!std::isfinite(milliseconds) || std::fabs(milliseconds) > kLimit) return {};
  return cache().format(milliseconds, style, icuLocaleName(locale), timeZone);
}

std::string joinDayAndTime(const std::string& day, const std::string& time, const std::string& locale) {
  const std::string glue = cache().glue(icuLocaleName(locale));
  std::string out;
  for (std::size_t i = 0; i < glue.size(); ++i) {
    if (glue.compare(i, 3, "{1}") == 0) {
      out += day;
      i += 2;
    } else if (glue.compare(i, 3, "{0}") == 0) {
      out += time;
      i += 2;
    } else {
      out += glue[i];
    }
  }
  return out;
}

}  // namespace kestrune::DateStyles
