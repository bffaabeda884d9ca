/*
 * Watches a decode service process after a timeout until it is confirmed to have exited, then runs
 * a completion callback at most once. A DecodeTimeoutSupervisor holds the expected executable, the
 * expected user and a set of injectable Operations. Its arm method builds a
 * DecodeTimeoutSupervision and schedules the first run after the grace delay. Each run moves the
 * supervision from Pending or RetryScheduled to Running under its mutex, resolves the process
 * identity if it has none, and asks for exit confirmation outside the lock. It then either
 * finishes with verifiedExit or schedules the next numbered attempt after retryDelay, so stale or
 * duplicate runs return without effect. Identities come from /proc: start time, effective user,
 * and the device and inode of the executable.
 */
#include "decode/decode_timeout_supervisor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/dispatch.hpp"
#include "platform/posix.hpp"
#include "shared/decode_launcher.hpp"

namespace kestrune {

namespace {

// Pause between polls in resolveVerifiedIdentity and confirmExitByProcessTable; a 1 s time-out
// gives about 100 checks plus the final one made after the deadline.
constexpr auto kPollInterval = std::chrono::milliseconds(10);

Duration durationFromSeconds(double seconds) {
  // Zero, negative and NaN all fail the > test and become a zero duration, so a nonsense delay
  // runs work at once and a nonsense time-out skips straight to the final check; e.g. 2.5 becomes
  // 2.5 s, while 1e9 is cut to 86 400 s.
  if (!(seconds > 0.0)) return Duration::zero();
  // A day is far beyond any delay used here; it keeps the conversion in range.
  const double bounded = seconds < 86'400.0 ? seconds : 86'400.0;
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(bounded));
}

// Function-local static initialisation builds the queue once, even when several threads schedule
// their first work at the same time, and every call returns that same queue.
std::shared_ptr<ConcurrentQueue> utilityQueue() {
  // Never destroyed: delayed supervision runs may still be queued when the process ends.
  static auto* queue = new std::shared_ptr<ConcurrentQueue>(
      std::make_shared<ConcurrentQueue>("com.ambervale.thekestrune.decode.supervision", QualityOfService::utility));
  return *queue;
}

// Reads a small /proc file; errno is left as the failing call set it.
std::optional<std::string> readProcFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of any child process started concurrently by another
  // thread.
  UniqueFd fd(posix::retryEINTR([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    // Reads until end of file rather than trusting a single read, and gives up once the text
    // passes 64 KiB so an unexpected file cannot grow memory without bound.
    const ssize_t got = posix::retryEINTR([&] { return ::read(fd.get(), buffer, sizeof buffer); });
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > 65'536) return std::nullopt;
  }
  return text;
}

// ENOENT and ESRCH mean the process or its /proc entry is gone, so the process counts as absent;
// any other errno, including 0 when no call set one, is unavailable, which exit confirmation never
// treats as gone.
DecodeProcessIdentityObservation failureObservation(int error) {
  return (error == ENOENT || error == ESRCH) ? DecodeProcessIdentityObservation::absent()
                                             : DecodeProcessIdentityObservation::unavailable();
}

}  // namespace

// ---- Supervision -------------------------------------------------------------------------

DecodeTimeoutSupervision::DecodeTimeoutSupervision(std::optional<DecodeServiceProcessIdentity> identity,
                                                   IdentityResolver identityResolver,
                                                   DecodeExitConfirmation confirmExit, double exitConfirmationTimeout,
                                                   double retryDelay, DecodeSupervisionSchedule schedule,
                                                   std::function<void()> onVerifiedExit)
    : identity_(std::move(identity)),
      identityResolver_(std::move(identityResolver)),
      confirmExit_(std::move(confirmExit)),
      exitConfirmationTimeout_(exitConfirmationTimeout),
      retryDelay_(retryDelay),
      schedule_(std::move(schedule)),
      onVerifiedExit_(std::move(onVerifiedExit)) {}

// A cancelled supervision stays Finished, so queued runs return at their state check, and a run
// already past it fails its isRunning recheck and drops both its result and onVerifiedExit;
// cancelling after a verified exit keeps verifiedExit.
void DecodeTimeoutSupervision::cancel() {
  std::lock_guard lock(lock_);
  if (!std::holds_alternative<Finished>(state_)) state_ = Finished{Outcome::cancelled};
}

// RetryScheduled exposes why the previous attempt failed, e.g. identityUnavailable while attempt 2
// waits to run.
std::optional<DecodeTimeoutSupervision::Outcome> DecodeTimeoutSupervision::lastOutcome() const {
  std::lock_guard lock(lock_);
  if (const auto* finished = std::get_if<Finished>(&state_)) return finished->outcome;
  if (const auto* retry = std::get_if<RetryScheduled>(&state_)) return retry->outcome;
  return std::nullopt;
}

bool DecodeTimeoutSupervision::isFinished() const {
  std::lock_guard lock(lock_);
  return std::holds_alternative<Finished>(state_);
}

// Needs lock_ held; callers recheck it after each unlocked step so that a cancel or another run in
// between invalidates this attempt's result.
bool DecodeTimeoutSupervision::isRunning(std::uint64_t attempt) const {
  const auto* running = std::get_if<Running>(&state_);
  return running && running->attempt == attempt;
}

// Holds only a weak pointer, so the queue does not keep a dropped supervision alive and its
// pending run becomes a no-op. weak_from_this is empty unless a shared_ptr owns the object, as
// arm's make_shared ensures. Without a schedule function no run ever happens.
void DecodeTimeoutSupervision::scheduleRun(double delay, std::uint64_t attempt) {
  if (!schedule_) return;
  std::weak_ptr<DecodeTimeoutSupervision> weak = weak_from_this();
  schedule_(delay, [weak, attempt] {
    if (auto self = weak.lock()) self->run(attempt);
  });
}

// Only one run proceeds per attempt: the first to switch the state to Running wins, and a late
// callback carrying an older attempt number returns; passing nullopt runs whichever attempt is
// current.
void DecodeTimeoutSupervision::run(std::optional<std::uint64_t> expectedAttemptIdentifier) {
  std::uint64_t attempt = 0;
  std::optional<DecodeServiceProcessIdentity> identity;
  {
    std::lock_guard lock(lock_);
    if (std::holds_alternative<Running>(state_) || std::holds_alternative<Finished>(state_)) return;
    attempt = std::holds_alternative<Pending>(state_) ? std::get<Pending>(state_).attempt
                                                      : std::get<RetryScheduled>(state_).attempt;
    if (expectedAttemptIdentifier && *expectedAttemptIdentifier != attempt) return;
    state_ = Running{attempt};
    identity = identity_;
  }

  if (!identity) {
    // The resolver runs without the lock so cancel and the state queries are not held up while it
    // works.
    std::optional<DecodeServiceProcessIdentity> resolved = identityResolver_ ? identityResolver_() : std::nullopt;
    if (!resolved) {
      scheduleRetry(Outcome::identityUnavailable, attempt);
      return;
    }
    std::lock_guard lock(lock_);
    if (!isRunning(attempt)) return;
    // The first identity stored is kept for later attempts, so the resolver is asked again only
    // while none has been found.
    if (!identity_) identity_ = std::move(resolved);
    identity = identity_;
  }

  // Confirmation also runs unlocked and may take up to exitConfirmationTimeout_ seconds; a missing
  // confirmExit counts as unconfirmed, so attempts keep being rescheduled until cancel.
  const bool confirmed = confirmExit_ && confirmExit_(*identity, exitConfirmationTimeout_);

  std::function<void()> onExit;
  {
    std::lock_guard lock(lock_);
    if (!isRunning(attempt)) return;
    if (confirmed) {
      state_ = Finished{Outcome::verifiedExit};
      // Moving the callback out means it can fire at most once, and calling it after the lock is
      // released lets it call cancel or lastOutcome without blocking on this non-recursive mutex.
      onExit = std::move(onVerifiedExit_);
    }
  }
  if (confirmed) {
    if (onExit) onExit();
    return;
  }
  scheduleRetry(Outcome::exitUnverified, attempt);
}

void DecodeTimeoutSupervision::scheduleRetry(Outcome outcome, std::uint64_t attemptIdentifier) {
  std::uint64_t next = 0;
  {
    std::lock_guard lock(lock_);
    // If the attempt was cancelled or superseded while the lock was released, no retry is
    // scheduled.
    if (!isRunning(attemptIdentifier)) return;
    next = attemptIdentifier + 1;
    // Wrapping past UINT64_MAX skips 0, keeping attempt numbers in the sequence that starts at 1.
    if (next == 0) next = 1;
    state_ = RetryScheduled{next, outcome};
  }
  scheduleRun(retryDelay_, next);
}

// ---- Supervisor --------------------------------------------------------------------------

DecodeTimeoutSupervisor::DecodeTimeoutSupervisor(double grace, std::optional<std::string> expectedExecutablePath,
                                                 std::uint32_t expectedEffectiveUserID, Operations operations,
                                                 double exitConfirmationTimeout, double retryDelay)
    : grace_(grace),
      expectedExecutablePath_(std::move(expectedExecutablePath)),
      expectedEffectiveUserID_(expectedEffectiveUserID),
      operations_(std::move(operations)),
      exitConfirmationTimeout_(exitConfirmationTimeout),
      retryDelay_(retryDelay) {}

std::shared_ptr<DecodeTimeoutSupervisor> DecodeTimeoutSupervisor::production(double grace) {
  // If the sibling service cannot be found or canonicalised, the expected path is empty and
  // verifiedIdentity of this supervisor returns nothing for every pid.
  return production(grace, siblingServiceExecutablePath());
}

std::shared_ptr<DecodeTimeoutSupervisor> DecodeTimeoutSupervisor::production(
    double grace, std::optional<std::string> expectedExecutablePath) {
  return std::make_shared<DecodeTimeoutSupervisor>(grace, std::move(expectedExecutablePath),
                                                   static_cast<std::uint32_t>(::geteuid()), liveOperations());
}

DecodeTimeoutSupervisor::Operations DecodeTimeoutSupervisor::liveOperations() {
  Operations operations;
  operations.identityLookup = [](pid_t pid) -> std::optional<DecodeServiceProcessIdentity> {
    // Absent and unavailable both collapse to nothing, since verification needs a present identity
    // either way.
    auto observation = processObservation(pid);
    if (auto* present = std::get_if<DecodeProcessIdentityObservation::Present>(&observation.value)) {
      return present->identity;
    }
    return std::nullopt;
  };
  operations.executableFile = [](const std::string& path) -> std::optional<DecodeExecutableFile> {
    struct ::stat status {};
    // stat follows symlinks, so this yields the device and inode of the installed file itself, the
    // same kind of values that stat on /proc/PID/exe gives for a running process.
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return DecodeExecutableFile{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
  };
  operations.confirmExit = confirmExitByProcessTable;
  operations.schedule = [](double delay, std::function<void()> work) {
    utilityQueue()->asyncAfter(durationFromSeconds(delay), std::move(work));
  };
  operations.ownProcessIdentifier = [] { return ::getpid(); };
  return operations;
}

std::optional<std::string> DecodeTimeoutSupervisor::siblingServiceExecutablePath() {
  auto sibling = DecodeServiceLauncher::siblingProgramPath(kDecodeServiceProgramName);
  if (!sibling) return std::nullopt;
  std::error_code error;
  // canonical resolves symlinks and relative parts and fails when the file does not exist, so a
  // missing service gives no expected path.
  auto resolved = std::filesystem::canonical(*sibling, error);
  if (error) return std::nullopt;
  return resolved.string();
}

std::optional<DecodeServiceProcessIdentity> DecodeTimeoutSupervisor::verifiedIdentity(pid_t processIdentifier) const {
  const pid_t own = operations_.ownProcessIdentifier ? operations_.ownProcessIdentifier() : ::getpid();
  // pids 0 and 1, negative pids and this process itself are rejected before any /proc access.
  if (processIdentifier < 2 || processIdentifier == own || !expectedExecutablePath_) return std::nullopt;
  if (!operations_.identityLookup || !operations_.executableFile) return std::nullopt;
  auto identity = operations_.identityLookup(processIdentifier);
  if (!identity) return std::nullopt;
  const auto expected = operations_.executableFile(*expectedExecutablePath_);
  if (!expected) return std::nullopt;
  if (identity->pid != processIdentifier) return std::nullopt;
  // Device and inode decide the match, not the path text, so a process started through a symlink
  // still passes, while one whose executable file was replaced after launch does not.
  if (identity->executableDevice != expected->device || identity->executableInode != expected->inode)
    return std::nullopt;
  if (identity->effectiveUserID != expectedEffectiveUserID_) return std::nullopt;
  return identity;
}

std::optional<DecodeServiceProcessIdentity> DecodeTimeoutSupervisor::resolveVerifiedIdentity(pid_t processIdentifier,
                                                                                             double timeout) const {
  // At least one check always happens: a zero or negative time-out skips the loop, and the final
  // call also catches a success landing just as the deadline passes.
  const auto deadline = std::chrono::steady_clock::now() + durationFromSeconds(timeout);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto identity = verifiedIdentity(processIdentifier)) return identity;
    std::this_thread::sleep_for(kPollInterval);
  }
  return verifiedIdentity(processIdentifier);
}

std::shared_ptr<DecodeTimeoutSupervision> DecodeTimeoutSupervisor::arm(
    std::optional<DecodeServiceProcessIdentity> identity, DecodeTimeoutSupervision::IdentityResolver identityResolver,
    std::function<void()> onVerifiedExit, DecodeExitConfirmation exitConfirmation) const {
  // A missing resolver becomes one that always yields nothing, so a supervision armed without an
  // identity keeps retrying with identityUnavailable until cancelled.
  if (!identityResolver) identityResolver = [] { return std::optional<DecodeServiceProcessIdentity>{}; };
  auto supervision = std::make_shared<DecodeTimeoutSupervision>(
      std::move(identity), std::move(identityResolver),
      exitConfirmation ? std::move(exitConfirmation) : operations_.confirmExit, exitConfirmationTimeout_, retryDelay_,
      operations_.schedule, std::move(onVerifiedExit));
  // Attempt 1 matches the initial Pending{1} state, so this first scheduled run is accepted.
  supervision->scheduleRun(grace_, 1);
  return supervision;
}

DecodeProcessIdentityObservation DecodeTimeoutSupervisor::processObservation(pid_t pid) {
  if (pid < 2 || pid == ::getpid()) return DecodeProcessIdentityObservation::unavailable();
  const std::string base = "/proc/" + std::to_string(pid);

  // errno is cleared so failureObservation sees only what open or read set, not a value left by
  // earlier code.
  errno = 0;
  auto stat = readProcFile(base + "/stat");
  if (!stat) return failureObservation(errno);
  // "pid (comm) state ...": the name may hold spaces and parentheses, so fields count from the
  // last ')'.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return DecodeProcessIdentityObservation::unavailable();
  std::istringstream fields(stat->substr(close + 1));
  std::vector<std::string> after;
  // Stops after 20 fields; anything further in the line is never parsed.
  for (std::string field; fields >> field && after.size() < 20;) after.push_back(field);
  // after[0] is field 3 (state), after[19] field 22 (start time in clock ticks since boot).
  if (after.size() < 20) return DecodeProcessIdentityObservation::unavailable();
  if (after[0] == "Z" || after[0] == "X") return DecodeProcessIdentityObservation::absent();
  std::uint64_t ticks = 0;
  try {
    std::size_t used = 0;
    // The used check rejects trailing text such as "12x", and the catch covers a field with no
    // digits or one out of range.
    ticks = std::stoull(after[19], &used);
    if (used != after[19].size()) return DecodeProcessIdentityObservation::unavailable();
  } catch (...) {
    return DecodeProcessIdentityObservation::unavailable();
  }
  // Clock ticks per second, needed to turn the start time into seconds and microseconds.
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz < 1) return DecodeProcessIdentityObservation::unavailable();
  const auto perSecond = static_cast<std::uint64_t>(hz);

  errno = 0;
  auto status = readProcFile(base + "/status");
  if (!status) return failureObservation(errno);
  std::optional<std::uint32_t> effective;
  std::istringstream lines(*status);
  for (std::string line; std::getline(lines, line);) {
    // Only the first Uid: line is read. Its second number is the effective id, after the real one.
    // A line that fails to parse leaves effective empty, which gives unavailable.
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream ids(line.substr(4));
    unsigned long real = 0;
    unsigned long euid = 0;
    if (ids >> real >> euid && euid <= UINT32_MAX) effective = static_cast<std::uint32_t>(euid);
    break;
  }
  if (!effective) return DecodeProcessIdentityObservation::unavailable();

  struct ::stat executable {};
  // stat follows the /proc/PID/exe link to the running executable's file; an errno of ENOENT or
  // ESRCH here reports the process as absent.
  if (::stat((base + "/exe").c_str(), &executable) != 0) return failureObservation(errno);
  std::error_code error;
  // The link text is kept only as executablePath; matching never uses it.
  const auto path = std::filesystem::read_symlink(base + "/exe", error);
  if (error) return failureObservation(error.value());

  DecodeServiceProcessIdentity identity;
  identity.pid = pid;
  identity.executablePath = path.string();
  identity.executableDevice = static_cast<std::uint64_t>(executable.st_dev);
  identity.executableInode = static_cast<std::uint64_t>(executable.st_ino);
  identity.effectiveUserID = *effective;
  // Example with 100 ticks per second: ticks 12345 give startSeconds 123 and startMicroseconds 45
  // * 1 000 000 / 100 = 450 000.
  identity.startSeconds = ticks / perSecond;
  identity.startMicroseconds = (ticks % perSecond) * 1'000'000 / perSecond;
  return DecodeProcessIdentityObservation::present(std::move(identity));
}

bool DecodeTimeoutSupervisor::confirmExitByProcessTable(const DecodeServiceProcessIdentity& identity,
                                                        double timeoutSeconds) {
  // gone is true when no process holds the pid or its holder has a different start time, meaning
  // the pid was reused; Unavailable counts as still running, so an unreadable /proc never confirms
  // an exit.
  const auto gone = [&identity](const DecodeProcessIdentityObservation& observation) {
    if (std::holds_alternative<DecodeProcessIdentityObservation::Absent>(observation.value)) return true;
    if (const auto* present = std::get_if<DecodeProcessIdentityObservation::Present>(&observation.value)) {
      return present->identity.pid != identity.pid || present->identity.startSeconds != identity.startSeconds ||
             present->identity.startMicroseconds != identity.startMicroseconds;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + durationFromSeconds(timeoutSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (gone(processObservation(identity.pid))) return true;
    std::this_thread::sleep_for(kPollInterval);
  }
  // One last observation after the deadline, so a zero time-out still checks once.
  return gone(processObservation(identity.pid));
}

}  // namespace kestrune
