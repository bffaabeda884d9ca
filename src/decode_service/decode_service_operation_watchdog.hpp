#pragma once
// Bounds the time of one call of the decode service. Decoders may hang on malformed photos and
// cannot be interrupted safely, so a call that overruns ends the whole process with status 124;
// the application then replaces it. Exactly one of complete() and fire() wins.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/dispatch.hpp"

namespace kestrune {

inline constexpr int kDecodeServiceWatchdogExitStatus = 124;
// Every call arms its watchdog with this when it arrives.
inline constexpr double kDecodeServiceCallTimeoutSeconds = 17.0;

class DecodeServiceOperationWatchdog : public std::enable_shared_from_this<DecodeServiceOperationWatchdog> {
 public:
  using Schedule = std::function<void(double effectiveTimeoutSeconds, std::shared_ptr<WorkItem> item)>;
  using Terminate = std::function<void()>;

  // Arms at once. A time-out that is not finite becomes 17 s; others are clamped to 0.05…60 s.
  static std::shared_ptr<DecodeServiceOperationWatchdog> make(double timeoutSeconds,
                                                              Schedule schedule = defaultSchedule(),
                                                              Terminate terminate = defaultTerminate());

  static double effectiveTimeout(double timeoutSeconds) noexcept;

  // Runs the item once after the delay on the process's one watchdog timer thread, measured
  // on the monotonic clock.
  static Schedule defaultSchedule();
  // _exit(124): no clean-up handler may run while another thread is stuck in a decoder.
  static Terminate defaultTerminate();

  void complete();
  void fire();

 private:
  explicit DecodeServiceOperationWatchdog(Terminate terminate);

  std::mutex mutex_;
  bool completed_ = false;
  std::shared_ptr<WorkItem> workItem_;
  Terminate terminate_;
};

}  // namespace kestrune
