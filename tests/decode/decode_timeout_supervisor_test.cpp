/*
 * Tests DecodeTimeoutSupervisor. It checks that a process identifier names this application's
 * decode service run by this user, then retries an exit confirmation on a schedule until it
 * succeeds, and calls back once. The Operations hooks supply identity lookup, executable file,
 * exit confirmation, scheduling and the own process identifier. That lets the fixture script every
 * answer and lets ManualSchedule decide when each retry runs. The last test uses the real
 * observation against a forked child.
 */
#include "decode/decode_timeout_supervisor.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <mutex>

namespace kestrune {
namespace {

// Scheduled work waits here until the test runs it; delays are recorded, not waited for.
struct ManualSchedule {
  std::mutex mutex;
  std::deque<std::pair<double, std::function<void()>>> work;
  DecodeSupervisionSchedule function() {
    return [this](double delay, std::function<void()> item) {
      std::lock_guard lock(mutex);
      work.emplace_back(delay, std::move(item));
    };
  }
  // The item is moved out under the lock and run after unlocking, so an item that schedules
  // further work can take the lock again without deadlocking.
  bool runNext() {
    std::function<void()> item;
    {
      std::lock_guard lock(mutex);
      if (work.empty()) return false;
      item = std::move(work.front().second);
      work.pop_front();
    }
    item();
    return true;
  }
};

// The fields are chosen to match what the fixture expects. The path is the one the supervisor is
// built with, 8 and 42 equal what executableFile returns for that path, and 1000 is the
// supervisor's user. start lets a test vary the start time.
DecodeServiceProcessIdentity identity(pid_t pid, std::uint64_t start = 100) {
  return DecodeServiceProcessIdentity{pid, "/app/thekestrune-decode", 8, 42, 1000, start, 5};
}

struct Fixture {
  ManualSchedule schedule;
  int confirmations = 0;
  bool exitConfirmed = false;
  // Whatever the lookup returns for any pid; tests replace it to present a different executable,
  // user or pid.
  std::optional<DecodeServiceProcessIdentity> lookedUp = identity(500);
  std::shared_ptr<DecodeTimeoutSupervisor> supervisor;

  Fixture() {
    DecodeTimeoutSupervisor::Operations operations;
    operations.identityLookup = [this](pid_t) { return lookedUp; };
    operations.executableFile = [](const std::string& path) -> std::optional<DecodeExecutableFile> {
      if (path == "/app/thekestrune-decode") return DecodeExecutableFile{8, 42};
      return std::nullopt;
    };
    // Each confirmation is expected to be asked with a 20-second wait. It returns the
    // test-controlled exitConfirmed and counts the attempts.
    operations.confirmExit = [this](const DecodeServiceProcessIdentity&, double timeout) {
      EXPECT_EQ(timeout, 20.0);
      ++confirmations;
      return exitConfirmed;
    };
    operations.schedule = schedule.function();
    operations.ownProcessIdentifier = [] { return pid_t{77}; };
    // The 2.0 given here shows up as the delay of every scheduled attempt in the tests below. 1000
    // is the user a verified identity must have.
    supervisor = std::make_shared<DecodeTimeoutSupervisor>(2.0, "/app/thekestrune-decode", 1000, operations);
  }
};

TEST(DecodeTimeoutSupervisorTest, VerifiesOnlyThisApplicationsServiceOfThisUser) {
  Fixture f;
  EXPECT_EQ(f.supervisor->verifiedIdentity(500), identity(500));
  // The lookup still answers with pid 500, so asking about 1 or about 77, the own process
  // identifier, is refused.
  EXPECT_FALSE(f.supervisor->verifiedIdentity(1));
  EXPECT_FALSE(f.supervisor->verifiedIdentity(77));  // ourselves
  auto other = identity(500);
  // A different executable inode, then an effective user of 0, each make the identity someone
  // else's and are refused.
  other.executableInode = 43;
  f.lookedUp = other;
  EXPECT_FALSE(f.supervisor->verifiedIdentity(500));
  other = identity(500);
  other.effectiveUserID = 0;
  f.lookedUp = other;
  EXPECT_FALSE(f.supervisor->verifiedIdentity(500));
  f.lookedUp = identity(501);
  // An identity whose pid differs from the one asked about is refused even though everything else
  // matches.
  EXPECT_FALSE(f.supervisor->verifiedIdentity(500));
}

TEST(DecodeTimeoutSupervisorTest, RetriesUntilTheExitIsConfirmedThenCallsBackOnce) {
  Fixture f;
  int exits = 0;
  // Arming with a known identity needs no resolver and schedules the first attempt at once,
  // delayed by 2.0.
  auto supervision = f.supervisor->arm(identity(500), {}, [&] { ++exits; });
  ASSERT_EQ(f.schedule.work.size(), 1u);
  EXPECT_EQ(f.schedule.work.front().first, 2.0);
  ASSERT_TRUE(f.schedule.runNext());
  // exitConfirmed is still false, so the attempt records exitUnverified and schedules another
  // attempt with the same delay.
  EXPECT_EQ(supervision->lastOutcome(), DecodeTimeoutSupervision::Outcome::exitUnverified);
  ASSERT_EQ(f.schedule.work.size(), 1u);
  EXPECT_EQ(f.schedule.work.front().first, 2.0);
  // Running with an attempt value that is not the pending one leaves the confirmation count at 1.
  supervision->run(1);  // a stale attempt does nothing
  EXPECT_EQ(f.confirmations, 1);
  f.exitConfirmed = true;
  ASSERT_TRUE(f.schedule.runNext());
  EXPECT_EQ(supervision->lastOutcome(), DecodeTimeoutSupervision::Outcome::verifiedExit);
  EXPECT_EQ(exits, 1);
  // After the verified exit, running again neither calls back a second time nor schedules more
  // work.
  supervision->run(std::nullopt);
  EXPECT_EQ(exits, 1);
  EXPECT_TRUE(f.schedule.work.empty());
}

TEST(DecodeTimeoutSupervisorTest, WithoutIdentityRetriesAndCancelledSupervisionNeverCallsBack) {
  Fixture f;
  int exits = 0;
  int resolutions = 0;
  // Without an identity, each attempt calls this resolver. It finds nothing, so no exit
  // confirmation is tried and the outcome is identityUnavailable.
  auto supervision = f.supervisor->arm(
      std::nullopt,
      [&]() -> std::optional<DecodeServiceProcessIdentity> {
        ++resolutions;
        return std::nullopt;
      },
      [&] { ++exits; });
  ASSERT_TRUE(f.schedule.runNext());
  EXPECT_EQ(supervision->lastOutcome(), DecodeTimeoutSupervision::Outcome::identityUnavailable);
  EXPECT_EQ(f.confirmations, 0);
  // Cancelled between attempts, the next attempt records cancelled without resolving again or
  // calling back, even though an exit would now be confirmed.
  supervision->cancel();
  f.exitConfirmed = true;
  ASSERT_TRUE(f.schedule.runNext());
  EXPECT_EQ(resolutions, 1);
  EXPECT_EQ(supervision->lastOutcome(), DecodeTimeoutSupervision::Outcome::cancelled);
  EXPECT_EQ(exits, 0);

  // Dropping the supervision ends it: its scheduled work holds it weakly.
  auto dropped = f.supervisor->arm(identity(500), {}, [&] { ++exits; });
  // The scheduled work still runs below, but it finds no supervision to act on.
  dropped.reset();
  ASSERT_TRUE(f.schedule.runNext());
  EXPECT_EQ(exits, 0);
}

TEST(DecodeTimeoutSupervisorTest, ObservesProcessesThroughProc) {
  // The test's own process is reported unavailable. A pid above 2^22, the largest pid Linux
  // allows, is reported absent.
  EXPECT_EQ(DecodeTimeoutSupervisor::processObservation(::getpid()), DecodeProcessIdentityObservation::unavailable());
  EXPECT_EQ(DecodeTimeoutSupervisor::processObservation(1 << 22 | 12345), DecodeProcessIdentityObservation::absent());
  // The child blocks in pause until it is killed, giving a live process of this user to observe.
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  auto observed = DecodeTimeoutSupervisor::processObservation(child);
  auto* present = std::get_if<DecodeProcessIdentityObservation::Present>(&observed.value);
  ASSERT_TRUE(present);
  EXPECT_EQ(present->identity.pid, child);
  EXPECT_EQ(present->identity.effectiveUserID, ::geteuid());
  // A live process is not confirmed gone within a zero-second wait.
  EXPECT_FALSE(DecodeTimeoutSupervisor::confirmExitByProcessTable(present->identity, 0.0));
  ::kill(child, SIGKILL);
  // Gone, even before anyone collects its status.
  EXPECT_TRUE(DecodeTimeoutSupervisor::confirmExitByProcessTable(present->identity, 10.0));
  int status = 0;
  ::waitpid(child, &status, 0);
  auto reused = present->identity;
  reused.startSeconds += 1;
  // Even with no wait, an identity whose start time differs from the observed one is confirmed as
  // exited.
  EXPECT_TRUE(DecodeTimeoutSupervisor::confirmExitByProcessTable(reused, 0.0));
}

}  // namespace
}  // namespace kestrune
