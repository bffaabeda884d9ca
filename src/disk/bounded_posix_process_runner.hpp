#pragma once
// Runs a helper program to completion with every way of waiting bounded: a wall-clock
// time-out, a cap on the bytes read from its output, termination of a child that overstays,
// and a bounded reap even of a child that SIGKILL cannot move (one stuck in uninterruptible
// I/O on a dying card is handed to a reaper instead of blocking the caller).
//
// The program is started directly (no shell, no search path). The child is tracked through a
// pidfd, so its status can be collected only by this run and a signal can never reach a
// process that has taken over a recycled pid.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/variant_error.hpp"

namespace kestrune {

struct BoundedPOSIXProcessErrorCases {
  struct ReadFailed {
    std::int32_t code = 0;  // errno
    friend bool operator==(const ReadFailed&, const ReadFailed&) = default;
  };
  struct WaitFailed {
    std::int32_t code = 0;  // errno
    friend bool operator==(const WaitFailed&, const WaitFailed&) = default;
  };
  struct NonZeroExit {
    std::int32_t status = 0;  // exit status
    friend bool operator==(const NonZeroExit&, const NonZeroExit&) = default;
  };
  struct Signaled {
    std::int32_t signal = 0;  // signal number
    friend bool operator==(const Signaled&, const Signaled&) = default;
  };
  struct LaunchFailed {
    friend bool operator==(const LaunchFailed&, const LaunchFailed&) = default;
  };
  struct TimedOut {
    friend bool operator==(const TimedOut&, const TimedOut&) = default;
  };
  struct OutputLimitExceeded {
    friend bool operator==(const OutputLimitExceeded&, const OutputLimitExceeded&) = default;
  };
  struct EmptyOutput {
    friend bool operator==(const EmptyOutput&, const EmptyOutput&) = default;
  };

  using Base = VariantError<ReadFailed, WaitFailed, NonZeroExit, Signaled, LaunchFailed, TimedOut, OutputLimitExceeded,
                            EmptyOutput>;
};

class BoundedPOSIXProcessError : public BoundedPOSIXProcessErrorCases, public BoundedPOSIXProcessErrorCases::Base {
 public:
  using Base::Base;

  // For diagnostics and test output only; never shown to the user.
  std::string description() const;
};

struct BoundedPOSIXProcessRunner {
  struct SpawnedChild {
    std::int32_t pid = -1;
    std::int32_t standardOutput = -1;  // the parent's read end
    std::int32_t standardError = -1;   // the parent's read end
    // A pidfd for the child, or -1 where the system cannot give one (then the pid is used).
    std::int32_t processHandle = -1;
  };

  struct WaitResult {
    enum class Kind : std::uint8_t { exited, signaled, failed, running, noChild };
    Kind kind = Kind::running;
    std::int32_t value = 0;  // exit status, signal number or errno

    static WaitResult exited(std::int32_t status) { return {Kind::exited, status}; }
    static WaitResult signaled(std::int32_t signal) { return {Kind::signaled, signal}; }
    static WaitResult failed(std::int32_t code) { return {Kind::failed, code}; }
    static WaitResult running() { return {Kind::running, 0}; }
    static WaitResult noChild() { return {Kind::noChild, 0}; }
    friend bool operator==(const WaitResult&, const WaitResult&) = default;
  };

  struct Runtime {
    // (program, arguments) → the child, or the errno of the step that failed.
    std::function<std::expected<SpawnedChild, int>(const std::filesystem::path& executableURL,
                                                   const std::vector<std::string>& arguments)>
        spawn;
    // The meaning of read(2), errno set on failure.
    std::function<std::int64_t(int descriptor, std::uint8_t* buffer, std::size_t count)> read;
    std::function<WaitResult(const SpawnedChild& child, bool noHang)> wait;
    // The meaning of kill(2).
    std::function<std::int32_t(const SpawnedChild& child, int signal)> signal;
    std::function<void(int descriptor)> close;
    // Takes over a child still alive after SIGKILL and its grace: reaps it whenever it finally
    // exits and releases its handle. The run no longer touches the child afterwards.
    std::function<void(const SpawnedChild& child)> abandon;

    static Runtime live();
  };

  std::filesystem::path executableURL;
  double timeout = 10.0;
  std::int64_t maximumOutputBytes = 1'048'576;
  double terminationGrace = 0.25;
  Runtime runtime = Runtime::live();

  // How long the final wait after SIGKILL may take before the child goes to the reaper.
  double killedChildReapLimit = 2.0;

  // Blocks for the whole run; the bytes are the child's standard output.
  std::expected<Bytes, BoundedPOSIXProcessError> run(const std::vector<std::string>& arguments) const;

  // Monotonic uptime in nanoseconds, `after` seconds from now, saturating.
  static std::uint64_t deadline(double after);

  // The live spawner and waiter, also usable on their own.
  static std::expected<SpawnedChild, int> spawn(const std::filesystem::path& executableURL,
                                                const std::vector<std::string>& arguments);
  static WaitResult wait(const SpawnedChild& child, bool noHang);

  // The settings both disk-utility adapters use: time-out clamped at 0, byte cap at 1, a
  // quarter-second termination grace and the live runtime.
  static BoundedPOSIXProcessRunner forDiskUtility(std::filesystem::path executableURL, double timeout,
                                                  std::int64_t maximumOutputBytes);
};

}  // namespace kestrune
