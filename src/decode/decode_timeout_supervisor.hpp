#pragma once
// Supervision of a decode service that may still be working on requests whose replies never
// came. The client never signals the service: the service ends itself when an operation
// overruns its own watchdog, and the client waits until the process that held the connection is
// confirmed gone. Only then is the service known to be done with the connection's requests, so
// only then may their reply memory be unmapped and their generation connect again.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace kestrune {

// One process, as far as the system lets it be told apart from another: a pid whose start time
// changed belongs to another process.
struct DecodeServiceProcessIdentity {
  pid_t pid = 0;
  // /proc/PID/exe as read; the comparison uses the device and inode behind it.
  std::string executablePath;
  std::uint64_t executableDevice = 0;
  std::uint64_t executableInode = 0;
  std::uint32_t effectiveUserID = 0;
  std::uint64_t startSeconds = 0;
  std::uint64_t startMicroseconds = 0;

  friend bool operator==(const DecodeServiceProcessIdentity&, const DecodeServiceProcessIdentity&) = default;
};

struct DecodeProcessIdentityObservation {
  struct Present {
    DecodeServiceProcessIdentity identity;
    friend bool operator==(const Present&, const Present&) = default;
  };
  // No process has that pid, or only its exit status is left (a zombie).
  struct Absent {
    friend bool operator==(const Absent&, const Absent&) = default;
  };
  // Not observable: an invalid pid, our own, or any error other than "no such process".
  struct Unavailable {
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
  };
  std::variant<Present, Absent, Unavailable> value;

  static DecodeProcessIdentityObservation present(DecodeServiceProcessIdentity identity) {
    return {Present{std::move(identity)}};
  }
  static DecodeProcessIdentityObservation absent() { return {Absent{}}; }
  static DecodeProcessIdentityObservation unavailable() { return {Unavailable{}}; }

  friend bool operator==(const DecodeProcessIdentityObservation&, const DecodeProcessIdentityObservation&) = default;
};

// The file behind a path: what "the same executable" means here.
struct DecodeExecutableFile {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const DecodeExecutableFile&, const DecodeExecutableFile&) = default;
};

// Waits up to the given seconds for the supervised process to be gone.
using DecodeExitConfirmation = std::function<bool(const DecodeServiceProcessIdentity&, double timeoutSeconds)>;
// Runs the work after the delay, in seconds.
using DecodeSupervisionSchedule = std::function<void(double delaySeconds, std::function<void()> work)>;

class DecodeTimeoutSupervision : public std::enable_shared_from_this<DecodeTimeoutSupervision> {
 public:
  enum class Outcome { cancelled, identityUnavailable, exitUnverified, verifiedExit };

  using IdentityResolver = std::function<std::optional<DecodeServiceProcessIdentity>()>;

  DecodeTimeoutSupervision(std::optional<DecodeServiceProcessIdentity> identity, IdentityResolver identityResolver,
                           DecodeExitConfirmation confirmExit, double exitConfirmationTimeout, double retryDelay,
                           DecodeSupervisionSchedule schedule, std::function<void()> onVerifiedExit);
  DecodeTimeoutSupervision(const DecodeTimeoutSupervision&) = delete;
  DecodeTimeoutSupervision& operator=(const DecodeTimeoutSupervision&) = delete;

  // Ends the supervision unless it already finished; a run in progress discards its result.
  void cancel();

  // For the record and for tests: the outcome once finished, the last outcome while a retry is
  // scheduled, nothing while pending or running.
  std::optional<Outcome> lastOutcome() const;
  bool isFinished() const;

  // Runs attempt expectedAttempt (any attempt when absent).
  void run(std::optional<std::uint64_t> expectedAttemptIdentifier);

 private:
  struct Pending {
    std::uint64_t attempt;
  };
  struct RetryScheduled {
    std::uint64_t attempt;
    Outcome outcome;
  };
  struct Running {
    std::uint64_t attempt;
  };
  struct Finished {
    Outcome outcome;
  };
  using State = std::variant<Pending, RetryScheduled, Running, Finished>;

  friend class DecodeTimeoutSupervisor;
  void scheduleRetry(Outcome outcome, std::uint64_t attemptIdentifier);
  void scheduleRun(double delay, std::uint64_t attempt);
  bool isRunning(std::uint64_t attempt) const;  // caller holds lock_

  mutable std::mutex lock_;
  State state_ = Pending{1};
  std::optional<DecodeServiceProcessIdentity> identity_;
  IdentityResolver identityResolver_;
  DecodeExitConfirmation confirmExit_;
  double exitConfirmationTimeout_;
  double retryDelay_;
  DecodeSupervisionSchedule schedule_;
  std::function<void()> onVerifiedExit_;
};

class DecodeTimeoutSupervisor {
 public:
  static constexpr double kDefaultGrace = 2.0;
  static constexpr double kExitConfirmationTimeout = 20.0;
  static constexpr double kRetryDelay = 2.0;
  static constexpr double kIdentityResolutionTimeout = 1.0;

  struct Operations {
    // Reads a process's identity; nothing when it cannot be observed or is gone.
    std::function<std::optional<DecodeServiceProcessIdentity>(pid_t pid)> identityLookup;
    // The file behind the expected executable's path, read at each verification so that a
    // reinstalled service is recognised.
    std::function<std::optional<DecodeExecutableFile>(const std::string& path)> executableFile;
    DecodeExitConfirmation confirmExit;
    DecodeSupervisionSchedule schedule;
    std::function<pid_t()> ownProcessIdentifier;
  };

  DecodeTimeoutSupervisor(double grace, std::optional<std::string> expectedExecutablePath,
                          std::uint32_t expectedEffectiveUserID, Operations operations,
                          double exitConfirmationTimeout = kExitConfirmationTimeout, double retryDelay = kRetryDelay);

  // The supervisor the client uses: the service installed beside this program, this user, the
  // system's process table and a utility-priority queue.
  static std::shared_ptr<DecodeTimeoutSupervisor> production(double grace = kDefaultGrace);
  // The same for a service installed elsewhere (tests of a separate installation).
  static std::shared_ptr<DecodeTimeoutSupervisor> production(double grace,
                                                             std::optional<std::string> expectedExecutablePath);
  static Operations liveOperations();

  // The identity of pid when it is this application's decode service running as this user.
  std::optional<DecodeServiceProcessIdentity> verifiedIdentity(pid_t processIdentifier) const;
  // verifiedIdentity retried every 10 ms until it succeeds or the time-out passes (monotonic).
  std::optional<DecodeServiceProcessIdentity> resolveVerifiedIdentity(pid_t processIdentifier, double timeout) const;

  // Creates a supervision and schedules its first run after the grace. exitConfirmation, when
  // given, replaces the supervisor's own confirmation for this supervision (the client passes
  // the connection's pidfd, which names the very process it started).
  std::shared_ptr<DecodeTimeoutSupervision> arm(std::optional<DecodeServiceProcessIdentity> identity,
                                                DecodeTimeoutSupervision::IdentityResolver identityResolver,
                                                std::function<void()> onVerifiedExit,
                                                DecodeExitConfirmation exitConfirmation = {}) const;

  double grace() const noexcept { return grace_; }
  const std::optional<std::string>& expectedExecutablePath() const noexcept { return expectedExecutablePath_; }

  // The system's view of a process, from /proc: start time from /proc/PID/stat, effective user
  // from /proc/PID/status, the executable behind /proc/PID/exe. A zombie counts as absent.
  static DecodeProcessIdentityObservation processObservation(pid_t pid);
  // Polls processObservation every 10 ms on the monotonic clock until the process is absent or
  // its pid was reused.
  static bool confirmExitByProcessTable(const DecodeServiceProcessIdentity& identity, double timeoutSeconds);

 private:
  static std::optional<std::string> siblingServiceExecutablePath();

  double grace_;
  std::optional<std::string> expectedExecutablePath_;
  std::uint32_t expectedEffectiveUserID_;
  Operations operations_;
  double exitConfirmationTimeout_;
  double retryDelay_;
};

}  // namespace kestrune
