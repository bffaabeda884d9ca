/*
 * Tests a runner that starts a program with its arguments, returns the child's standard output,
 * and maps each way a run ends to one error case. Standard output and standard error count
 * together against a byte cap, and a timeout ends the run with SIGTERM and then SIGKILL. Most
 * tests run real `/bin/sh` children. `StuckChild` replaces the runner's `runtime` hooks (spawn,
 * read, wait, signal, close, abandon) to act out a child that never dies. Other tests inspect
 * `/proc` to check which pipe descriptors the child holds, and check that the
 * `DiskutilProcessRunner` wrapper turns every failure into `std::nullopt`.
 */
#include "disk/bounded_posix_process_runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "disk/diskutil_process_runner.hpp"

namespace kestrune {
namespace {

using Error = BoundedPOSIXProcessError;
using Runner = BoundedPOSIXProcessRunner;

// Each test passes its shell script after "-c". The default cap of 1'048'576 is 1024 × 1024 bytes,
// far above anything these scripts print.
Runner shellRunner(double timeout = 5.0, std::int64_t cap = 1'048'576) {
  Runner runner = Runner::forDiskUtility("/bin/sh", timeout, cap);
  return runner;
}

// Copies byte by byte from begin to end, so a zero byte inside the output is kept rather than
// ending the string.
std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(BoundedPOSIXProcessRunner, ReturnsStandardOutputOfASuccessfulChild) {
  // The text on standard error is dropped from the result and counted only against the cap.
  auto output = shellRunner().run({"-c", "printf 'hello'; printf 'noise' >&2"});
  ASSERT_TRUE(output) << output.error().description();
  EXPECT_EQ(text(*output), "hello");
}

TEST(BoundedPOSIXProcessRunner, ReportsEachWayAChildEnds) {
  struct Case {
    const char* script;
    Error expected;
  };
  // Empty standard output is an error even after exit 0, and even when standard error has text. A
  // non-zero exit is reported even though some output arrived. `kill -9 $$` makes the shell send
  // SIGKILL to itself.
  const Case cases[] = {
      {"exit 0", Error(Error::EmptyOutput{})},
      {"printf 'only errors' >&2; exit 0", Error(Error::EmptyOutput{})},
      {"printf 'partial'; exit 3", Error(Error::NonZeroExit{3})},
      {"kill -9 $$", Error(Error::Signaled{SIGKILL})},
  };
  for (const auto& c : cases) {
    auto output = shellRunner().run({"-c", c.script});
    ASSERT_FALSE(output) << c.script;
    EXPECT_EQ(output.error(), c.expected) << c.script << ": " << output.error().description();
  }
}

TEST(BoundedPOSIXProcessRunner, CapCountsBothPipesTogether) {
  // Exactly the cap is accepted.
  auto exact = shellRunner(5.0, 10).run({"-c", "printf '12345'; printf '67890' >&2"});
  ASSERT_TRUE(exact) << exact.error().description();
  EXPECT_EQ(text(*exact), "12345");

  // One more byte on either pipe is refused; the child, still running, is terminated.
  for (const char* script :
       {"printf '123456'; printf '67890' >&2; exec sleep 30", "printf '12345'; printf '678901' >&2; exec sleep 30"}) {
    // 6 + 5 or 5 + 6 is 11 bytes. `exec sleep 30` keeps the child alive under a 30 second timeout,
    // so only the cap can end the run early.
    auto over = shellRunner(30.0, 10).run({"-c", script});
    ASSERT_FALSE(over) << script;
    EXPECT_EQ(over.error(), Error(Error::OutputLimitExceeded{})) << script;
  }
}

TEST(BoundedPOSIXProcessRunner, FloodingChildIsStoppedAtTheCap) {
  // `cat /dev/zero` never stops writing, and the 30 second timeout is long enough that the cap
  // must act first.
  auto output = shellRunner(30.0, 100'000).run({"-c", "exec cat /dev/zero"});
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error(), Error(Error::OutputLimitExceeded{}));
}

TEST(BoundedPOSIXProcessRunner, ChildThatIgnoresTerminationIsKilledAndReaped) {
  // A signal ignored by `trap ''` stays ignored across `exec`, so SIGTERM has no effect and only
  // the escalation to SIGKILL can end the run.
  auto output = shellRunner(0.05).run({"-c", "trap '' TERM; exec sleep 30"});
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error(), Error(Error::TimedOut{}));
}

TEST(BoundedPOSIXProcessRunner, TimeoutOfZeroOrLessEndsAtTheFirstWait) {
  for (double timeout : {0.0, -1.0}) {
    // Both 0 and -1 must end the run as timed out instead of waiting out the 30 second sleep.
    auto output = shellRunner(timeout).run({"-c", "exec sleep 30"});
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error(), Error(Error::TimedOut{}));
  }
}

TEST(BoundedPOSIXProcessRunner, RefusesBadProgramsAndArgumentsWithoutStartingAnything) {
  std::atomic<int> spawned = 0;
  struct Case {
    std::filesystem::path program;
    std::vector<std::string> arguments;
  };
  // The cases are an empty program, a relative program path, an argument with a zero byte inside
  // ("printf a\0b" is 10 bytes), a program path with a zero byte, and a program that does not
  // exist.
  const Case cases[] = {
      {"", {}},
      {"bin/sh", {"-c", "exit 0"}},
      {"/bin/sh", {"-c", std::string("printf a\0b", 10)}},
      {std::string("/bin/sh\0x", 9), {}},
      {"/nonexistent/program", {}},
  };
  for (const auto& c : cases) {
    Runner runner = shellRunner();
    runner.executableURL = c.program;
    // Copying the live hook into the lambda by value keeps the wrapper from calling itself once it
    // replaces `runtime.spawn`.
    auto live = runner.runtime.spawn;
    runner.runtime.spawn = [&, live](const std::filesystem::path& program, const std::vector<std::string>& arguments) {
      auto child = live(program, arguments);
      // Only spawns that produced a child are counted, so the nonexistent program may reach the
      // live spawn without raising the count.
      if (child) ++spawned;
      return child;
    };
    auto output = runner.run(c.arguments);
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error(), Error(Error::LaunchFailed{}));
  }
  // Zero means no case produced a running child.
  EXPECT_EQ(spawned.load(), 0);
}

// The child must hold only its own ends: no pipe end of the parent, and a blocking standard
// output, so a full pipe makes it wait instead of failing its writes.
TEST(BoundedPOSIXProcessRunner, ChildGetsBlockingWriteEndsAndNothingElseOfThePipes) {
  // The test calls `Runner::spawn` directly, so it owns the returned descriptors and closes them
  // at the end.
  auto child = Runner::spawn("/bin/sh", {"-c", "exec sleep 30"});
  ASSERT_TRUE(child);
  for (int descriptor : {child->standardOutput, child->standardError}) {
    // These are the parent's ends. They must stay off 0–2, not pass to later children, and not
    // block the parent's reads.
    EXPECT_GE(descriptor, 3);
    EXPECT_TRUE(::fcntl(descriptor, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(descriptor, F_GETFL) & O_NONBLOCK);
  }
  auto linkOf = [](const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::read_symlink(path, error).string();
  };
  const auto procFds = std::filesystem::path("/proc") / std::to_string(child->pid) / "fd";
  // Reading the link of a pipe descriptor gives the pipe's identity, so the child's descriptors 1
  // and 2 can be compared with the parent's ends.
  const std::string outputPipe = linkOf(std::filesystem::path("/proc/self/fd") / std::to_string(child->standardOutput));
  const std::string errorPipe = linkOf(std::filesystem::path("/proc/self/fd") / std::to_string(child->standardError));
  // The child may not have exec'd yet; wait for its descriptor table to settle.
  for (int attempt = 0; attempt < 500 && linkOf(procFds / "1") != outputPipe; ++attempt) ::usleep(10'000);
  EXPECT_EQ(linkOf(procFds / "1"), outputPipe);
  EXPECT_EQ(linkOf(procFds / "2"), errorPipe);
  std::error_code error;
  // No other descriptor of the child may point at either pipe. Otherwise the parent's read ends
  // would leak into it.
  for (const auto& entry : std::filesystem::directory_iterator(procFds, error)) {
    const std::string name = entry.path().filename().string();
    if (name == "1" || name == "2") continue;
    const std::string target = linkOf(entry.path());
    EXPECT_NE(target, outputPipe) << name;
    EXPECT_NE(target, errorPipe) << name;
  }
  const auto fdinfo = std::filesystem::path("/proc") / std::to_string(child->pid) / "fdinfo" / "1";
  FILE* info = ::fopen(fdinfo.c_str(), "re");
  ASSERT_NE(info, nullptr);
  unsigned long long flags = 0;
  char line[256];
  while (::fgets(line, sizeof line, info)) {
    // The "flags:" line in fdinfo is in octal, hence `%llo`.
    if (std::sscanf(line, "flags: %llo", &flags) == 1) break;
  }
  ::fclose(info);
  EXPECT_EQ(flags & O_NONBLOCK, 0u);

  Runner runner = shellRunner();
  // The signal hook is taken from a default runner, so this is the live signal call.
  runner.runtime.signal(*child, SIGKILL);
  EXPECT_EQ(Runner::wait(*child, false), Runner::WaitResult::signaled(SIGKILL));
  ::close(child->standardOutput);
  ::close(child->standardError);
  ::close(child->processHandle);
}

TEST(BoundedPOSIXProcessRunner, PipesStayOffTheStandardDescriptorsWhenTheyAreClosed) {
  int saved[3];
  // Each standard descriptor is saved at number 10 or above with close-on-exec set. Closing 0–2
  // then lets new pipes take those lowest free numbers unless the runner avoids them.
  for (int descriptor = 0; descriptor < 3; ++descriptor) saved[descriptor] = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 10);
  for (int descriptor = 0; descriptor < 3; ++descriptor) ::close(descriptor);
  auto output = shellRunner().run({"-c", "printf 'fine'"});
  // The standard descriptors are restored before the assertions, so failure messages reach the
  // real output.
  for (int descriptor = 0; descriptor < 3; ++descriptor) {
    if (saved[descriptor] >= 0) {
      ::dup2(saved[descriptor], descriptor);
      ::close(saved[descriptor]);
    }
  }
  ASSERT_TRUE(output) << output.error().description();
  EXPECT_EQ(text(*output), "fine");
}

// A substitute child that is never gone: SIGKILL cannot move it, as with a process stuck in
// uninterruptible I/O on a dying card.
struct StuckChild {
  std::mutex mutex;
  std::vector<int> signals;
  std::vector<int> closed;
  int abandoned = 0;
  int readErrno = 0;

  // The short `terminationGrace` and `killedChildReapLimit` keep the escalation fast. Pid 4242 and
  // descriptors 100–102 are only numbers passed back to the other hooks. Reads return 0 (end of
  // file) unless `readErrno` is set, and `wait` always answers running, so the child never ends.
  Runner runner(double timeout) {
    Runner runner = shellRunner(timeout);
    runner.terminationGrace = 0.01;
    runner.killedChildReapLimit = 0.02;
    runner.executableURL = "/stuck";
    runner.runtime.spawn = [](const std::filesystem::path&, const std::vector<std::string>&) {
      return std::expected<Runner::SpawnedChild, int>(
          Runner::SpawnedChild{.pid = 4242, .standardOutput = 100, .standardError = 101, .processHandle = 102});
    };
    runner.runtime.read = [this](int descriptor, std::uint8_t*, std::size_t) -> std::int64_t {
      if (descriptor == 100 && readErrno != 0) {
        errno = readErrno;
        return -1;
      }
      return 0;
    };
    runner.runtime.wait = [](const Runner::SpawnedChild&, bool) { return Runner::WaitResult::running(); };
    runner.runtime.signal = [this](const Runner::SpawnedChild&, int signal) {
      // The signal, close and abandon hooks lock the mutex before touching the recorded state.
      std::lock_guard lock(mutex);
      signals.push_back(signal);
      return 0;
    };
    runner.runtime.close = [this](int descriptor) {
      std::lock_guard lock(mutex);
      closed.push_back(descriptor);
    };
    runner.runtime.abandon = [this](const Runner::SpawnedChild& child) {
      std::lock_guard lock(mutex);
      EXPECT_EQ(child.processHandle, 102);
      ++abandoned;
    };
    return runner;
  }
};

TEST(BoundedPOSIXProcessRunner, ChildThatOutlivesSigkillGoesToTheReaper) {
  StuckChild stuck;
  // A timeout of 0 times out at the first wait, so the full path runs: SIGTERM, then SIGKILL, then
  // one `abandon`.
  auto output = stuck.runner(0).run({});
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error(), Error(Error::TimedOut{}));
  EXPECT_EQ(stuck.signals, (std::vector<int>{SIGTERM, SIGKILL}));
  EXPECT_EQ(stuck.abandoned, 1);
  // The reaper owns the handle now; only the pipe ends were closed here.
  std::sort(stuck.closed.begin(), stuck.closed.end());
  EXPECT_EQ(stuck.closed, (std::vector<int>{100, 101}));
}

TEST(BoundedPOSIXProcessRunner, ReadErrorStopsTheRunAndTerminatesTheChild) {
  StuckChild stuck;
  // EBADF on descriptor 100 makes the read of standard output fail.
  stuck.readErrno = EBADF;
  auto output = stuck.runner(30).run({});
  ASSERT_FALSE(output);
  // The child would not die, so the run ends as timed out even though a read failed first.
  EXPECT_EQ(output.error(), Error(Error::TimedOut{}));
  EXPECT_EQ(stuck.signals, (std::vector<int>{SIGTERM, SIGKILL}));
}

TEST(BoundedPOSIXProcessRunner, WaitFailuresAreReported) {
  // `WaitResult::failed(EINVAL)` maps to `WaitFailed{EINVAL}`, and `noChild()` maps to
  // `WaitFailed{ECHILD}`.
  for (auto [result, expected] : {std::pair{Runner::WaitResult::failed(EINVAL), Error(Error::WaitFailed{EINVAL})},
                                  std::pair{Runner::WaitResult::noChild(), Error(Error::WaitFailed{ECHILD})}}) {
    StuckChild stuck;
    Runner runner = stuck.runner(30);
    // This hook replaces the always-running wait that `stuck.runner` installed.
    runner.runtime.wait = [result](const Runner::SpawnedChild&, bool) { return result; };
    auto output = runner.run({});
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error(), expected);
    EXPECT_TRUE(stuck.signals.empty());  // a child that cannot be waited for counts as gone
  }
}

TEST(BoundedPOSIXProcessRunner, DeadlineSaturates) {
  // `deadline(0)` is taken first, as the lower bound for the later calls.
  const std::uint64_t before = Runner::deadline(0);
  // 1e300 seconds does not fit in 64 bits, so the result stops at UINT64_MAX.
  EXPECT_EQ(Runner::deadline(1e300), UINT64_MAX);
  EXPECT_EQ(Runner::deadline(std::numeric_limits<double>::infinity()) >= before, true);
  // Infinity and NaN must not give the saturated maximum, and infinity must not give less than
  // `before`.
  EXPECT_LT(Runner::deadline(std::numeric_limits<double>::infinity()), UINT64_MAX);
  EXPECT_LT(Runner::deadline(std::numeric_limits<double>::quiet_NaN()), UINT64_MAX);
  // 100 seconds must land more than 99'000'000'000 units past `deadline(0)`.
  EXPECT_GT(Runner::deadline(100), before + 99'000'000'000ULL);
}

TEST(DiskutilProcessRunner, AnyFailureIsNoOutput) {
  DiskutilProcessRunner runner("/bin/sh", 5.0, 1'048'576);
  // A non-zero exit and an empty output both become `std::nullopt`, whatever text came before.
  EXPECT_EQ(runner.run({"-c", "printf 'x'; exit 1"}), std::nullopt);
  EXPECT_EQ(runner.run({"-c", "exit 0"}), std::nullopt);
  auto output = runner.run({"-c", "printf 'x'"});
  ASSERT_TRUE(output);
  EXPECT_EQ(text(*output), "x");
  // A cap below one byte becomes one byte.
  EXPECT_TRUE(DiskutilProcessRunner("/bin/sh", 5.0, 0).run({"-c", "printf 'x'"}));
  EXPECT_FALSE(DiskutilProcessRunner("/bin/sh", 5.0, 0).run({"-c", "printf 'xy'"}));
}

}  // namespace
}  // namespace kestrune
