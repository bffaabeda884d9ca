/*
 * Runs an external program with a time limit and a cap on captured output. spawn creates
 * close-on-exec pipes for the child's standard output and error, makes their read ends
 * non-blocking and opens a pidfd when it can. run starts one reader per pipe on its own serial
 * queue, all sharing one BoundedPOSIXProcessCapture, and polls the child until it ends, a reader
 * records a rejection or the deadline passes. On failure the child gets SIGTERM, then SIGKILL, and
 * goes to a background reaper if it still lingers. Only a zero exit with non-empty standard output
 * succeeds; standard error counts against the limit but is never kept.
 */
#include "disk/bounded_posix_process_runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/dispatch.hpp"
#include "platform/posix.hpp"

// Passed to posix_spawn so the child inherits this process's environment.
extern char** environ;

namespace kestrune {

namespace {

constexpr std::size_t kReadBufferSize = 65'536;
// Pause after EAGAIN on a non-blocking read end before reading again.
constexpr auto kReaderRetryPause = std::chrono::milliseconds(5);
// Interval between non-blocking waits for the child, both in run and while terminating it.
constexpr auto kPollInterval = std::chrono::milliseconds(10);
// run waits this long for both readers, once before stopping them and once after.
constexpr auto kReaderDrainWait = std::chrono::milliseconds(500);
constexpr int kEIO = EIO;
constexpr int kECHILD = ECHILD;

// Monotonic nanoseconds, unaffected by wall-clock changes, as the base of every deadline here.
std::uint64_t uptimeNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(now.tv_nsec);
}

// Shared by the waiting thread and both readers of one run.
class BoundedPOSIXProcessCapture {
 public:
  explicit BoundedPOSIXProcessCapture(std::int64_t limit) : limit_(limit) {}

  // Signalled on a rejection or a stop, so that run's poll sleep ends early.
  Semaphore wake{0};

  // Only the first rejection is kept and signalled; a later call returns without waking run.
  // Recording it also stops the readers.
  void recordRejection(const BoundedPOSIXProcessError& error) {
    {
      std::lock_guard lock(mutex_);
      if (capturedRejection_) return;
      capturedRejection_ = error;
      stopped_ = true;
    }
    wake.signal();
  }

  // Returns true while the reader should keep reading. Both pipes add to one count, checked for
  // overflow. Example: limit 100, 90 counted, 20 more gives 110, so OutputLimitExceeded is
  // recorded unless another rejection came first, and the reader stops.
  bool consume(const std::uint8_t* bytes, std::size_t count, bool appendToOutput) {
    bool rejected = false;
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return false;
      std::int64_t newCount = 0;
      const bool overflow = count > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()) ||
                            __builtin_add_overflow(capturedByteCount_, static_cast<std::int64_t>(count), &newCount);
      if (!overflow && newCount <= limit_) {
        capturedByteCount_ = newCount;
        if (appendToOutput) capturedOutput_.insert(capturedOutput_.end(), bytes, bytes + count);
        return true;
      }
      if (!capturedRejection_) {
        capturedRejection_ = BoundedPOSIXProcessError::OutputLimitExceeded{};
        stopped_ = true;
        rejected = true;
      }
    }
    // Signalled outside the lock, and only by the call that recorded the rejection.
    if (rejected) wake.signal();
    return false;
  }

  bool isStopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

  // Sets the stop flag without a rejection: readers quit, but the recorded outcome is unchanged.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    wake.signal();
  }

  std::optional<BoundedPOSIXProcessError> rejection() {
    std::lock_guard lock(mutex_);
    return capturedRejection_;
  }

  // run takes the output only after both readers have left the group.
  Bytes takeOutput() {
    std::lock_guard lock(mutex_);
    return std::move(capturedOutput_);
  }

 private:
  std::mutex mutex_;
  const std::int64_t limit_;
  Bytes capturedOutput_;
  std::int64_t capturedByteCount_ = 0;
  std::optional<BoundedPOSIXProcessError> capturedRejection_;
  bool stopped_ = false;
};

void readLoop(const BoundedPOSIXProcessRunner::Runtime& runtime, int descriptor, bool captureOutput,
              BoundedPOSIXProcessCapture& capture) {
  auto buffer = std::make_unique<std::uint8_t[]>(kReadBufferSize);
  // Ends on end of file, a stop, a rejection or a read error; EINTR retries at once, and EAGAIN
  // retries after a pause because the read ends are non-blocking.
  while (!capture.isStopped()) {
    const std::int64_t count = runtime.read(descriptor, buffer.get(), kReadBufferSize);
    if (count == 0) return;
    if (count < 0) {
      const int code = errno;
      if (code == EINTR) continue;
      if (code == EAGAIN) {
        std::this_thread::sleep_for(kReaderRetryPause);
        continue;
      }
      capture.recordRejection(BoundedPOSIXProcessError::ReadFailed{code});
      return;
    }
    // A count larger than the buffer is turned into an EIO failure rather than passed to consume.
    if (static_cast<std::uint64_t>(count) > kReadBufferSize) {
      capture.recordRejection(BoundedPOSIXProcessError::ReadFailed{kEIO});
      return;
    }
    if (!capture.consume(buffer.get(), static_cast<std::size_t>(count), captureOutput)) return;
  }
}

void startReader(SerialQueue& queue, const BoundedPOSIXProcessRunner::Runtime& runtime, int descriptor,
                 bool captureOutput, const std::shared_ptr<BoundedPOSIXProcessCapture>& capture, DispatchGroup& group) {
  // The lambda captures the runtime, descriptor, capture pointer and group by value; after the
  // loop it closes its pipe end and leaves the group, which run entered once per reader
  // beforehand.
  queue.async([runtime, descriptor, captureOutput, capture, group]() mutable {
    readLoop(runtime, descriptor, captureOutput, *capture);
    runtime.close(descriptor);
    group.leave();
  });
}

// Every kind but running counts as gone, including noChild and failed, so termination stops
// waiting on those too.
bool isGone(const BoundedPOSIXProcessRunner::WaitResult& result) {
  return result.kind != BoundedPOSIXProcessRunner::WaitResult::Kind::running;
}

bool waitUntil(const BoundedPOSIXProcessRunner::Runtime& runtime, const BoundedPOSIXProcessRunner::SpawnedChild& child,
               std::uint64_t deadline) {
  for (;;) {
    // The child is polled before the deadline is checked, so an already passed deadline still gets
    // one try.
    if (isGone(runtime.wait(child, true))) return true;
    if (uptimeNanoseconds() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

// True when the child was reaped; false when it outlived SIGKILL and went to the reaper.
bool terminateAndReap(const BoundedPOSIXProcessRunner& runner, const BoundedPOSIXProcessRunner::SpawnedChild& child) {
  const auto& runtime = runner.runtime;
  if (isGone(runtime.wait(child, true))) return true;
  // SIGTERM gets terminationGrace seconds and SIGKILL gets killedChildReapLimit; a child still
  // present after both goes to abandon.
  runtime.signal(child, SIGTERM);
  if (waitUntil(runtime, child, BoundedPOSIXProcessRunner::deadline(runner.terminationGrace))) return true;
  runtime.signal(child, SIGKILL);
  if (waitUntil(runtime, child, BoundedPOSIXProcessRunner::deadline(runner.killedChildReapLimit))) {
    return true;
  }
  runtime.abandon(child);
  return false;
}

void finishReaders(DispatchGroup& group, BoundedPOSIXProcessCapture& capture) {
  // If the readers have not finished within the drain wait, they are stopped and given one more
  // wait; the function returns either way.
  if (group.wait(kReaderDrainWait)) return;
  capture.stop();
  group.wait(kReaderDrainWait);
}

bool containsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// Moves a descriptor off 0, 1 and 2 so that a caller with those closed cannot have a pipe end
// mistaken for its standard streams.
bool moveAboveStandardStreams(int& descriptor) {
  if (descriptor >= 3) return true;
  // F_DUPFD_CLOEXEC takes the lowest free descriptor from 3 up and marks it close-on-exec in one
  // call; the low original is then closed. Example: with 1 closed, a pipe end given 1 becomes 3 or
  // higher.
  const int moved = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  ::close(descriptor);
  descriptor = moved;
  return true;
}

// Adds one flag to the descriptor flags or the status flags, chosen by the command pair, and
// confirms it by reading back.
bool addDescriptorFlag(int descriptor, int getCommand, int setCommand, int flag) {
  const int flags = ::fcntl(descriptor, getCommand);
  if (flags < 0) return false;
  if (::fcntl(descriptor, setCommand, flags | flag) < 0) return false;
  const int readBack = ::fcntl(descriptor, getCommand);
  return readBack >= 0 && (readBack & flag) != 0;
}

// Through syscall(2): this C library's pidfd header lacks C++ linkage.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }

int pidfdSendSignal(int handle, int signal) {
  // Sends the signal through the pidfd with no siginfo and no flags, so it reaches this child and
  // not a process that later reuses the pid.
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, handle, signal, nullptr, 0U));
}

std::shared_ptr<ConcurrentQueue> reaperQueue() {
  // Never destroyed: a reaper may still be waiting on a stuck child when the program exits.
  static auto* queue = new std::shared_ptr<ConcurrentQueue>(
      std::make_shared<ConcurrentQueue>("com.ambervale.thekestrune.process.reaper"));
  return *queue;
}

}  // namespace

std::string BoundedPOSIXProcessError::description() const {
  // Short forms naming the case and its number, such as nonZeroExit(2).
  return std::visit(Overloaded{
                        [](const ReadFailed& e) { return fmt::format("readFailed({})", e.code); },
                        [](const WaitFailed& e) { return fmt::format("waitFailed({})", e.code); },
                        [](const NonZeroExit& e) { return fmt::format("nonZeroExit({})", e.status); },
                        [](const Signaled& e) { return fmt::format("signaled({})", e.signal); },
                        [](const LaunchFailed&) { return std::string("launchFailed"); },
                        [](const TimedOut&) { return std::string("timedOut"); },
                        [](const OutputLimitExceeded&) { return std::string("outputLimitExceeded"); },
                        [](const EmptyOutput&) { return std::string("emptyOutput"); },
                    },
                    value());
}

std::uint64_t BoundedPOSIXProcessRunner::deadline(double after) {
  const std::uint64_t now = uptimeNanoseconds();
  // NaN, infinite, zero and negative spans all give now, a deadline already due.
  if (!std::isfinite(after) || !(after > 0)) return now;
  constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
  const double product = after * 1e9;
  // The literal is 2 to the 64th; a product at or above it cannot be cast and saturates. Example:
  // 0.25 s gives now plus 250000000, and 1e12 s gives the largest value.
  if (!(product < 18446744073709551616.0)) return largest;
  const auto span = static_cast<std::uint64_t>(product);
  // The sum saturates too, so a deadline never wraps below now.
  return span > largest - now ? largest : now + span;
}

std::expected<BoundedPOSIXProcessRunner::SpawnedChild, int> BoundedPOSIXProcessRunner::spawn(
    const std::filesystem::path& executableURL, const std::vector<std::string>& arguments) {
  const std::string path = executableURL.string();
  // Only absolute paths are accepted, and no NUL may occur in the path or any argument, since each
  // is passed as a C string and would be cut short there.
  if (path.empty() || path.front() != '/' || containsNul(path)) return std::unexpected(EINVAL);
  for (const auto& argument : arguments) {
    if (containsNul(argument)) return std::unexpected(EINVAL);
  }

  // Created close-on-exec in one step: a pipe made plain and flagged afterwards can be
  // inherited by a child that another thread spawns in between, which then holds this run's
  // write end open and keeps our readers from ever seeing end of file.
  std::array<int, 2> output{-1, -1};
  std::array<int, 2> error{-1, -1};
  auto closeAll = [&] {
    for (int descriptor : {output[0], output[1], error[0], error[1]}) {
      if (descriptor >= 0) ::close(descriptor);
    }
  };
  if (::pipe2(output.data(), O_CLOEXEC) != 0) return std::unexpected(errno);
  if (::pipe2(error.data(), O_CLOEXEC) != 0) {
    const int code = errno;
    closeAll();
    return std::unexpected(code);
  }
  // Each end is moved above 2 if needed and its close-on-exec flag confirmed; any failure closes
  // all four ends and returns errno.
  for (int* descriptor : {&output[0], &output[1], &error[0], &error[1]}) {
    if (!moveAboveStandardStreams(*descriptor) || !addDescriptorFlag(*descriptor, F_GETFD, F_SETFD, FD_CLOEXEC)) {
      const int code = errno;
      closeAll();
      return std::unexpected(code);
    }
  }
  // Only the read ends: the flag belongs to the shared open file description, and a child
  // whose standard output were non-blocking would fail its writes whenever the pipe is full.
  for (int descriptor : {output[0], error[0]}) {
    if (!addDescriptorFlag(descriptor, F_GETFL, F_SETFL, O_NONBLOCK)) {
      const int code = errno;
      closeAll();
      return std::unexpected(code);
    }
  }

  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) {
    closeAll();
    return std::unexpected(ENOMEM);
  }
  // In the child the write ends become descriptors 1 and 2 and all four originals are closed;
  // standard input is left as inherited.
  int result = ::posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  if (result == 0) result = ::posix_spawn_file_actions_adddup2(&actions, error[1], 2);
  // result chains the calls: after the first error the rest are skipped and that error is
  // returned.
  for (int descriptor : {output[0], output[1], error[0], error[1]}) {
    if (result == 0) result = ::posix_spawn_file_actions_addclose(&actions, descriptor);
  }
  if (result != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    closeAll();
    return std::unexpected(result);
  }

  // argv[0] is the executable path; copies keeps the strings alive and writable for the char*
  // array, which ends in a null pointer.
  std::vector<std::string> copies;
  copies.reserve(arguments.size() + 1);
  copies.push_back(path);
  copies.insert(copies.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(copies.size() + 1);
  for (auto& copy : copies) argv.push_back(copy.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  result = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number rather than setting errno.
  if (result != 0) {
    closeAll();
    return std::unexpected(result);
  }
  ::close(output[1]);
  ::close(error[1]);

  // Nobody else reaps our children, so the pid still names this child here.
  const int handle = pidfdOpen(pid);
  // Without a pidfd the handle is -1, and waits and signals fall back to the pid.
  return SpawnedChild{
      .pid = pid, .standardOutput = output[0], .standardError = error[0], .processHandle = handle >= 0 ? handle : -1};
}

BoundedPOSIXProcessRunner::WaitResult BoundedPOSIXProcessRunner::wait(const SpawnedChild& child, bool noHang) {
  // WEXITED reaps the child; with noHang a still-running child returns si_pid zero, reported as
  // running.
  const int options = WEXITED | (noHang ? WNOHANG : 0);
  for (;;) {
    siginfo_t info{};
    const int result = child.processHandle >= 0
                           ? ::waitid(P_PIDFD, static_cast<id_t>(child.processHandle), &info, options)
                           : ::waitid(P_PID, static_cast<id_t>(child.pid), &info, options);
    if (result == -1) {
      if (errno == EINTR) continue;
      if (errno == ECHILD) return WaitResult::noChild();
      return WaitResult::failed(errno);
    }
    if (info.si_pid == 0) return WaitResult::running();
    // A si_pid other than the child's is reported as an ECHILD failure; for a killed child
    // si_status holds the signal number.
    if (info.si_pid != child.pid) return WaitResult::failed(kECHILD);
    if (info.si_code == CLD_EXITED) return WaitResult::exited(info.si_status);
    return WaitResult::signaled(info.si_status);
  }
}

BoundedPOSIXProcessRunner::Runtime BoundedPOSIXProcessRunner::Runtime::live() {
  Runtime runtime;
  runtime.spawn = &BoundedPOSIXProcessRunner::spawn;
  runtime.read = [](int descriptor, std::uint8_t* buffer, std::size_t count) -> std::int64_t {
    return ::read(descriptor, buffer, count);
  };
  runtime.wait = &BoundedPOSIXProcessRunner::wait;
  // Signals go through the pidfd when there is one, else through kill on the pid.
  runtime.signal = [](const SpawnedChild& child, int signal) -> std::int32_t {
    if (child.processHandle >= 0) return pidfdSendSignal(child.processHandle, signal);
    return ::kill(child.pid, signal);
  };
  runtime.close = [](int descriptor) { ::close(descriptor); };
  // The reaper blocks until the child exits and then closes its pidfd, so the caller must not
  // close that handle itself.
  runtime.abandon = [](const SpawnedChild& child) {
    reaperQueue()->async([child] {
      BoundedPOSIXProcessRunner::wait(child, false);
      if (child.processHandle >= 0) ::close(child.processHandle);
    });
  };
  return runtime;
}

BoundedPOSIXProcessRunner BoundedPOSIXProcessRunner::forDiskUtility(std::filesystem::path executableURL, double timeout,
                                                                    std::int64_t maximumOutputBytes) {
  BoundedPOSIXProcessRunner runner;
  runner.executableURL = std::move(executableURL);
  // A non-positive timeout becomes 0, a deadline already due, so run checks the child once and
  // then times out; at least one output byte is always allowed.
  runner.timeout = timeout > 0 ? timeout : 0;
  runner.maximumOutputBytes = maximumOutputBytes < 1 ? 1 : maximumOutputBytes;
  runner.terminationGrace = 0.25;
  runner.runtime = Runtime::live();
  return runner;
}

std::expected<Bytes, BoundedPOSIXProcessError> BoundedPOSIXProcessRunner::run(
    const std::vector<std::string>& arguments) const {
  // Every spawn error number is reduced to LaunchFailed.
  auto spawned = runtime.spawn(executableURL, arguments);
  if (!spawned) return std::unexpected(BoundedPOSIXProcessError::LaunchFailed{});
  const SpawnedChild child = *spawned;

  auto capture = std::make_shared<BoundedPOSIXProcessCapture>(maximumOutputBytes);
  DispatchGroup group;
  // Declared after the group and the capture so that they are joined first on return.
  SerialQueue outputQueue("com.ambervale.thekestrune.process.stdout");
  SerialQueue errorQueue("com.ambervale.thekestrune.process.stderr");
  // The group is entered once per reader before either starts, so neither can leave it before it
  // is entered.
  group.enter();
  group.enter();
  startReader(outputQueue, runtime, child.standardOutput, true, capture, group);
  startReader(errorQueue, runtime, child.standardError, false, capture, group);

  // The pidfd is closed only once the child has been reaped; an abandoned child's handle belongs
  // to the reaper.
  auto releaseHandle = [&] {
    if (child.processHandle >= 0) runtime.close(child.processHandle);
  };

  const std::uint64_t waitDeadline = deadline(timeout);
  std::optional<BoundedPOSIXProcessError> outcome;
  WaitResult ended;
  // Each pass checks for a reader rejection first, then polls the child once; while it runs, the
  // sleep ends early when wake is signalled. A failed wait, a vanished child or the deadline ends
  // the loop with an outcome, and an exit or signal ends it with that result.
  for (;;) {
    if (auto rejection = capture->rejection()) {
      outcome = rejection;
      break;
    }
    const WaitResult result = runtime.wait(child, true);
    if (result.kind == WaitResult::Kind::failed) {
      outcome = BoundedPOSIXProcessError::WaitFailed{result.value};
      break;
    }
    if (result.kind == WaitResult::Kind::noChild) {
      outcome = BoundedPOSIXProcessError::WaitFailed{kECHILD};
      break;
    }
    if (result.kind == WaitResult::Kind::running) {
      if (uptimeNanoseconds() < waitDeadline) {
        capture->wake.waitFor(kPollInterval);
        continue;
      }
      capture->recordRejection(BoundedPOSIXProcessError::TimedOut{});
      outcome = BoundedPOSIXProcessError::TimedOut{};
      break;
    }
    ended = result;
    break;
  }

  if (outcome) {
    // Recording the outcome stops the readers; the capture keeps any earlier rejection, but this
    // local outcome is what is returned.
    capture->recordRejection(*outcome);
    const bool reaped = terminateAndReap(*this, child);
    finishReaders(group, *capture);
    // A child that outlived SIGKILL is reported as TimedOut, whatever the outcome was.
    if (!reaped) return std::unexpected(BoundedPOSIXProcessError::TimedOut{});
    releaseHandle();
    return std::unexpected(*outcome);
  }

  releaseHandle();
  // After a normal end the readers get the drain wait to reach end of file; if they miss it, a
  // TimedOut rejection stops them and they get one more wait.
  if (!group.wait(kReaderDrainWait)) {
    capture->recordRejection(BoundedPOSIXProcessError::TimedOut{});
    group.wait(kReaderDrainWait);
  }
  // A reader's rejection, such as the output limit, takes precedence over the exit status.
  if (auto rejection = capture->rejection()) return std::unexpected(*rejection);
  if (ended.kind == WaitResult::Kind::exited) {
    if (ended.value != 0) return std::unexpected(BoundedPOSIXProcessError::NonZeroExit{ended.value});
    Bytes output = capture->takeOutput();
    // A zero exit with nothing on standard output is still a failure.
    if (output.empty()) return std::unexpected(BoundedPOSIXProcessError::EmptyOutput{});
    return output;
  }
  // Reached only for a child ended by a signal, whose number came from the wait.
  return std::unexpected(BoundedPOSIXProcessError::Signaled{ended.value});
}

}  // namespace kestrune
