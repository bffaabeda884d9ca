#include "filesystem/time_zone.hpp"

#include <cmath>
#include <ctime>

namespace kestrune {

LiveTimeZone::LiveTimeZone() {
  // Loads the zone rules once; localtime_r alone need not look at them again.
  tzset();
}

std::shared_ptr<const TimeZone> LiveTimeZone::current() { return std::make_shared<LiveTimeZone>(); }

std::int64_t LiveTimeZone::secondsFromUTC(double instant) const {
  // Card timestamps lie between 1980 and 2107; anything outside time_t's comfortable range
  // cannot come from one, and takes no offset.
  if (!std::isfinite(instant) || instant < -1.0e12 || instant > 1.0e12) return 0;
  const auto seconds = static_cast<std::time_t>(std::floor(instant));
  std::tm parts{};
  if (localtime_r(&seconds, &parts) == nullptr) return 0;
  return parts.tm_gmtoff;
}

}  // namespace kestrune
