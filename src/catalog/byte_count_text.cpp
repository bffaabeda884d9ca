/*
 * Formats a byte count as localized text. Counts under 1,000 come from the model string table.
 * Larger ones are scaled by 1,000 until they round below 1,000 or reach exabytes, then printed
 * with trailing zeros trimmed and the locale's decimal mark.
 */
#include "catalog/byte_count_text.hpp"

#include <langinfo.h>

#include <array>
#include <cmath>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "platform/l10n.hpp"

namespace kestrune {

namespace {

constexpr std::array<std::string_view, 6> kUnits{"KB", "MB", "GB", "TB", "PB", "EB"};

int decimalsFor(std::size_t unit) { return unit == 0 ? 0 : unit == 1 ? 1 : 2; }

std::string decimalPoint() {
  const char* radix = ::nl_langinfo(RADIXCHAR);
  std::string_view text = radix != nullptr ? radix : ".";
  // Only a plain one-character mark is trusted; anything else would be a codeset surprise.
  if (text.size() != 1 || static_cast<unsigned char>(text[0]) >= 0x80) return ".";
  return std::string(text);
}

}  // namespace

std::string ByteCountText::file(std::uint64_t bytes, Zero zero) {
  const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Clamping keeps the cast into the signed count taken by the localized format from turning
  // negative.
  const auto count = static_cast<std::int64_t>(bytes > limit ? limit : bytes);
  if (count == 0 && zero == Zero::word) return L10n::string("Zero bytes", L10n::Table::model);
  if (count == 1) return L10n::string("1 byte", L10n::Table::model);
  if (count < 1000) return L10n::formatted("%lld bytes", L10n::Table::model, {count});

  std::size_t unit = 0;
  double value = static_cast<double>(count) / 1000.0;
  for (;;) {
    const double scale = std::pow(10.0, decimalsFor(unit));
    // Example: 1,234,567 bytes is 1234.567 KB, which rounds to 1235 and so moves on; 1.234567 MB
    // rounds to 1.2 and prints as "1.2 MB".
    const double rounded = std::round(value * scale) / scale;
    // 999,950 bytes round to 1,000 KB, which reads better as 1 MB.
    if (rounded < 1000.0 || unit + 1 == kUnits.size()) {
      value = rounded;
      break;
    }
    value /= 1000.0;
    ++unit;
  }
  std::string number = fmt::format("{:.{}f}", value, decimalsFor(unit));
  if (number.find('.') != std::string::npos) {
    while (number.back() == '0') number.pop_back();
    if (number.back() == '.') number.pop_back();
  }
  if (const auto dot = number.find('.'); dot != std::string::npos) number.replace(dot, 1, decimalPoint());
  return fmt::format("{} {}", number, kUnits[unit]);
}

}  // namespace kestrune
