#include "carving/output_name.hpp"

#include <time.h>

#include <cmath>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "platform/ascii_case.hpp"
#include "platform/path_component.hpp"

namespace kestrune::OutputName {
namespace {

bool isAlphanumericASCII(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

std::string numberedName(const RecoveredFile& file) { return fmt::format("IMG_{:05d}.{}", file.index, file.ext); }

}  // namespace

std::optional<LocalDateParts> localDateParts(RecoveredFile::Date date) {
  // The zone is read once, the first time a date needs it; later changes are picked up only
  // where the process itself calls tzset.
  static std::once_flag zoneRead;
  std::call_once(zoneRead, [] { ::tzset(); });
  const double seconds = date.time_since_epoch().count();
  // Far beyond any camera's clock; keeps the conversion to time_t exact.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 1e14) return std::nullopt;
  const auto whole = static_cast<time_t>(std::floor(seconds));
  struct tm local {};
  if (::localtime_r(&whole, &local) == nullptr) return std::nullopt;
  const long long year = static_cast<long long>(local.tm_year) + 1900;
  return LocalDateParts{
      year > 0 ? year : 1 - year, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
}

std::optional<std::string> nameFormatter(RecoveredFile::Date date) {
  const auto parts = localDateParts(date);
  if (!parts) return std::nullopt;
  return fmt::format("{:04d}-{:02d}-{:02d}_{:02d}-{:02d}-{:02d}", parts->yearOfEra, parts->month, parts->day,
                     parts->hour, parts->minute, parts->second);
}

std::string forFile(const RecoveredFile& file, const std::optional<RecoveredFile::Date>& date,
                    bool preferOriginalName) {
  if (preferOriginalName && file.originalName && !file.originalName->empty()) {
    const std::string_view name = *file.originalName;
    const std::string_view listedExtension = pathExtension(name);
    const std::string_view stem = listedExtension.empty() ? name : deletingPathExtension(name);
    // The numbered name stands in only when nothing of the listed one survives: a report names
    // every file of a catalog, and most listed names do.
    std::string safeStem = PathSanitizer::sanitize(stem, kMaximumStemLength);
    if (safeStem.empty()) {
      const std::string numbered = numberedName(file);
      safeStem = PathSanitizer::component(stem, deletingPathExtension(numbered), kMaximumStemLength);
    }
    const bool keepListed = !listedExtension.empty() && isAlphanumericASCII(listedExtension) &&
                            equalsIgnoringASCIICase(listedExtension, file.ext);
    safeStem += '.';
    safeStem += keepListed ? listedExtension : std::string_view(file.ext);
    return safeStem;
  }
  if (date) {
    if (auto stamp = nameFormatter(*date)) {
      *stamp += '.';
      *stamp += file.ext;
      return std::move(*stamp);
    }
  }
  return numberedName(file);
}

}  // namespace kestrune::OutputName
