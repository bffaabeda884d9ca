#pragma once
// Local-time results depend on TZ; a test that pins it must hand the next test the zone it
// found, or tests would pass or fail by their order.

#include <stdlib.h>
#include <time.h>

#include <string>

namespace kestrune::testing {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    const char* previous = ::getenv("TZ");
    hadZone_ = previous != nullptr;
    if (previous) saved_ = previous;
    pin(zone);
  }
  ~ScopedTimeZone() {
    if (hadZone_) {
      ::setenv("TZ", saved_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  void pin(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
  }

 private:
  std::string saved_;
  bool hadZone_ = false;
};

}  // namespace kestrune::testing
