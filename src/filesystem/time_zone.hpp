#pragma once
// The offset from UTC of a time zone at a given instant. The walk reads FAT timestamps,
// which are local wall-clock readings, through one of these; tests pin a fixed offset so
// they never depend on the machine's zone.

#include <cstdint>
#include <memory>

namespace kestrune {

class TimeZone {
 public:
  virtual ~TimeZone() = default;
  // Seconds east of UTC in force at `instant` (seconds since 1970-01-01 UTC).
  virtual std::int64_t secondsFromUTC(double instant) const = 0;
};

// The zone the process runs in, as the C library resolves it. The process environment is
// never changed to get another zone.
class LiveTimeZone final : public TimeZone {
 public:
  LiveTimeZone();
  static std::shared_ptr<const TimeZone> current();
  std::int64_t secondsFromUTC(double instant) const override;
};

class FixedTimeZone final : public TimeZone {
 public:
  explicit FixedTimeZone(std::int64_t secondsFromUTC) : offset_(secondsFromUTC) {}
  static std::shared_ptr<const TimeZone> make(std::int64_t secondsFromUTC) {
    return std::make_shared<FixedTimeZone>(secondsFromUTC);
  }
  std::int64_t secondsFromUTC(double) const override { return offset_; }

 private:
  std::int64_t offset_;
};

}  // namespace kestrune
