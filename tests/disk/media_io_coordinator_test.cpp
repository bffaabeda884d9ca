/*
 * Tests the lease rules of the media I/O coordinator. Shared leases are granted or refused at
 * once, while exclusive requests queue and are answered through completions, with a null lease
 * meaning refused. A generation starts with begin and ends with invalidate. Dropping the last
 * shared_ptr to a lease gives it back, and that can run the next queued completion on the
 * releasing thread before the drop returns. A separate installation reservation needs an idle
 * medium and blocks all other use while held.
 */
#include "disk/media_io_coordinator.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrune {
namespace {

using Lease = MediaIOCoordinator::Lease;
using Shared = MediaIOCoordinator::SharedUse;
using Exclusive = MediaIOCoordinator::ExclusiveUse;

// Keeps what each named completion received, in the order the completions ran.
class Answers {
 public:
  // Logs the name with ":lease" or ":none" and keeps a granted lease under that name, so the test
  // decides when it is given back.
  MediaIOCoordinator::Completion completion(const std::string& name) {
    return [this, name](std::shared_ptr<Lease> lease) {
      log.push_back(name + (lease ? ":lease" : ":none"));
      if (lease) leases[name] = std::move(lease);
    };
  }
  // Gives the named lease back. The lease leaves the map before it is dropped, because
  // dropping it may grant the next request, whose completion writes into the map.
  void release(const std::string& name) {
    auto found = leases.find(name);
    ASSERT_NE(found, leases.end()) << name;
    auto lease = std::move(found->second);
    leases.erase(found);
    lease.reset();
  }

  // Entries appear in the order in which the completions ran.
  std::vector<std::string> log;
  std::map<std::string, std::shared_ptr<Lease>> leases;
};

using Log = std::vector<std::string>;

// Two shared leases hold off an exclusive request. While it waits, new shared requests are refused
// so that it is not starved.
TEST(MediaIOCoordinatorTest, ExclusiveWaitsForSharedWorkToDrain) {
  auto coordinator = MediaIOCoordinator::make(MediaGeneration{3});
  Answers answers;

  auto thumbnail = coordinator->acquireShared(Shared::thumbnail, MediaGeneration{3});
  ASSERT_NE(thumbnail, nullptr);
  auto metadata = coordinator->acquireShared(Shared::cameraMetadata, MediaGeneration{3});
  ASSERT_NE(metadata, nullptr);

  coordinator->requestExclusive(Exclusive::scan, MediaGeneration{3}, answers.completion("scan"));
  EXPECT_EQ(answers.log, Log{}) << "queued behind the shared leases";
  EXPECT_EQ(coordinator->acquireShared(Shared::preview, MediaGeneration{3}), nullptr)
      << "new shared work must not starve the queued exclusive request";

  thumbnail.reset();
  EXPECT_EQ(answers.log, Log{});
  metadata.reset();
  // The scan is granted inside metadata.reset(), which is why the log already shows it on the very
  // next line.
  EXPECT_EQ(answers.log, Log{"scan:lease"});
  // While an exclusive lease is held, shared requests are refused.
  EXPECT_EQ(coordinator->acquireShared(Shared::thumbnail, MediaGeneration{3}), nullptr);

  answers.release("scan");
  EXPECT_NE(coordinator->acquireShared(Shared::thumbnail, MediaGeneration{3}), nullptr);
}

// Nothing is held, so the first request is granted at once; each later one is granted inside the
// release of the one before it, in the order of the requests.
TEST(MediaIOCoordinatorTest, ExclusiveRequestsAreGrantedOneAtATimeInOrder) {
  auto coordinator = MediaIOCoordinator::make(MediaGeneration{1});
  Answers answers;
  coordinator->requestExclusive(Exclusive::scan, MediaGeneration{1}, answers.completion("scan"));
  coordinator->requestExclusive(Exclusive::recovery, MediaGeneration{1}, answers.completion("recovery"));
  coordinator->requestExclusive(Exclusive::protectiveCopy, MediaGeneration{1}, answers.completion("copy"));
  EXPECT_EQ(answers.log, Log{"scan:lease"});

  answers.release("scan");
  EXPECT_EQ(answers.log, (Log{"scan:lease", "recovery:lease"}));
  answers.release("recovery");
  EXPECT_EQ(answers.log, (Log{"scan:lease", "recovery:lease", "copy:lease"}));
}

// Older and newer generations alike are refused immediately; the completions run before
// requestExclusive returns.
TEST(MediaIOCoordinatorTest, RefusesRequestsForAnotherGenerationAtOnce) {
  auto coordinator = MediaIOCoordinator::make(MediaGeneration{3});
  Answers answers;
  EXPECT_EQ(coordinator->acquireShared(Shared::thumbnail, MediaGeneration{2}), nullptr);
  EXPECT_EQ(coordinator->acquireShared(Shared::thumbnail, MediaGeneration{4}), nullptr);
  coordinator->requestExclusive(Exclusive::scan, MediaGeneration{2}, answers.completion("old"));
  coordinator->requestExclusive(Exclusive::scan, MediaGeneration{4}, answers.completion("future"));
  EXPECT_EQ(answers.log, (Log{"old:none", "future:none"}));
}

TEST(MediaIOCoordinatorTest, BeginAnswersQueuedRequestsWithNothingInOrder) {
  auto coordinator = MediaIOCoordinator::make(MediaGeneration{3});
  Answers answers;
  auto thumbnail = coordinator->acquireShared(Shared::thumbnail, MediaGeneration{3});
  coordinator->requestExclusive(Exclusive::scan, MediaGeneration{3}, answers.completion("scan"));
  coordinator->requestExclusive(Exclusive::recovery, MediaGeneration{3}, answers.completion("recovery"));

  // A newer generation answers every queued request with a null lease, in queue order.
  ASSERT_TRUE(coordinator->begin(MediaGeneration{4}));
  EXPECT_EQ(answers.log, (Log{"scan:none", "recovery:none"}));

  // The old generation's shared lease still counts: the new generation's exclusive request
  // waits for it like any other.
  coordinator->requestExclusive(Exclusive::scan, MediaGeneration{4}, answers.completion("next"));
  EXPECT_EQ(answers.log.size(), 2u);
  // The waiting request is granted inside the release of a lease from generation 3.
  thumbnail.reset();
  EXPECT_EQ(answers.log.back(), "next:lease");
}

TEST(MediaIOCoordinatorTest, BeginRefusesAGenerationThatIsNotNewer) {
  auto coordinator = MediaIOCoordinator::make(MediaGeneration{3});
  Answers answers;
  auto thumbnail = coordinator->acquireShared(Shared::thumbnail, MediaGeneration{3});
  coordinator->requestExclusive(Exclusive::scan, MediaGeneration{3}, answers.completion("scan"));

  // Neither the same generation nor an older one is accepted; begin returns false and leaves the
  // queue as it was.
  EXPECT_FALSE(coordinator->begin(MediaGeneration{3}));
  EXPECT_FALSE(coordinator->begin(MediaGeneration{2}));
  EXPECT_EQ(answers.log, Log{}) << "the queued request is untouched";

  thumbnail.reset();
  EXPECT_EQ(answers.log, Log{"scan:lease"}) << "generation 3 is still the current one";
}

TEST(MediaIOCoordinatorTest, InvalidateEndsTheCurrentGenerationOnly) {
  auto coordinator = MediaIOCoordinator::make(MediaGeneration{3});
  Answers answers;
  auto thumbnail = coordinator->acquireShared(Shared::thumbnail, MediaGeneration{3});
  coordinator->requestExclusive(Exclusive::scan, MediaGeneration{3}, answers.completion("scan"));
  coordinator->requestExclusive(Exclusive::recovery, MediaGeneration{3}, answers.completion("recovery"));

  // Invalidating a generation that is not current has no effect.
  coordinator->invalidate(MediaGeneration{2});
  EXPECT_EQ(answers.log, Log{});

  coordinator->invalidate(MediaGeneration{3});
  // Invalidating the current generation answers the queue with nothing and refuses later requests
  // for it until begin starts a newer one.
  EXPECT_EQ(answers.log, (Log{"scan:none", "recovery:none"}));
  EXPECT_EQ(coordinator->acquireShared(Shared::thumbnail, MediaGeneration{3}), nullptr);
  coordinator->requestExclusive(Exclusive::scan, MediaGeneration{3}, answers.completion("late"));
  EXPECT_EQ(answers.log.back(), "late:none");

  thumbnail.reset();  // a lease granted before the invalidation is given back without effect
  ASSERT_TRUE(coordinator->begin(MediaGeneration{4}));
  coordinator->requestExclusive(Exclusive::scan, MediaGeneration{4}, answers.completion("fresh"));
  // Nothing is held and generation 4 is current, so the request is granted at once.
  EXPECT_EQ(answers.log.back(), "fresh:lease");
}

TEST(MediaIOCoordinatorTest, InstallationReservationNeedsAnIdleMediumAndBlocksEverything) {
  auto coordinator = MediaIOCoordinator::make(MediaGeneration{1});
  Answers answers;

  auto thumbnail = coordinator->acquireShared(Shared::thumbnail, MediaGeneration{1});
  // A held shared lease makes the medium not idle.
  EXPECT_FALSE(coordinator->reserveIdleForInstallation());
  thumbnail.reset();

  coordinator->requestExclusive(Exclusive::scan, MediaGeneration{1}, answers.completion("scan"));
  // The scan was granted at once, so its lease is still held in the answers.
  EXPECT_FALSE(coordinator->reserveIdleForInstallation()) << "an exclusive lease is active";
  answers.release("scan");

  ASSERT_TRUE(coordinator->reserveIdleForInstallation());
  EXPECT_FALSE(coordinator->reserveIdleForInstallation()) << "already reserved";
  // While the reservation is held, shared and exclusive requests are refused and begin returns
  // false.
  EXPECT_EQ(coordinator->acquireShared(Shared::thumbnail, MediaGeneration{1}), nullptr);
  coordinator->requestExclusive(Exclusive::recovery, MediaGeneration{1}, answers.completion("recovery"));
  EXPECT_EQ(answers.log.back(), "recovery:none");
  EXPECT_FALSE(coordinator->begin(MediaGeneration{2}));

  coordinator->releaseInstallationReservation();
  EXPECT_NE(coordinator->acquireShared(Shared::thumbnail, MediaGeneration{1}), nullptr);
  // After the reservation is released, both leases and begin work again.
  EXPECT_TRUE(coordinator->begin(MediaGeneration{2}));

  // The generation's validity does not matter to the reservation.
  coordinator->invalidate(MediaGeneration{2});
  EXPECT_TRUE(coordinator->reserveIdleForInstallation());
}

// Activity means a held or queued lease of any generation.
TEST(MediaIOCoordinatorTest, LeaseActivityCountsHeldAndQueuedLeases) {
  auto coordinator = MediaIOCoordinator::make(MediaGeneration{1});
  Answers answers;
  EXPECT_FALSE(coordinator->hasLeaseActivity());

  auto thumbnail = coordinator->acquireShared(Shared::thumbnail, MediaGeneration{1});
  EXPECT_TRUE(coordinator->hasLeaseActivity()) << "a shared lease";
  coordinator->requestExclusive(Exclusive::scan, MediaGeneration{1}, answers.completion("scan"));
  coordinator->invalidate(MediaGeneration{1});
  EXPECT_EQ(answers.log, Log{"scan:none"});
  // An invalidated generation still counts its held shared lease until that lease is dropped.
  EXPECT_TRUE(coordinator->hasLeaseActivity()) << "the shared lease outlives its generation";
  thumbnail.reset();
  EXPECT_FALSE(coordinator->hasLeaseActivity());

  ASSERT_TRUE(coordinator->begin(MediaGeneration{2}));
  coordinator->requestExclusive(Exclusive::recovery, MediaGeneration{2}, answers.completion("recovery"));
  EXPECT_TRUE(coordinator->hasLeaseActivity()) << "the exclusive lease";
  answers.release("recovery");
  EXPECT_FALSE(coordinator->hasLeaseActivity());
  // Asking takes nothing: the medium can still be reserved.
  EXPECT_TRUE(coordinator->reserveIdleForInstallation());
}

// Dropping the coordinator answers the queued request with nothing, and a lease that is released
// later changes nothing.
TEST(MediaIOCoordinatorTest, ALeaseThatOutlivesItsCoordinatorGivesBackNothing) {
  auto coordinator = MediaIOCoordinator::make(MediaGeneration{1});
  auto shared = coordinator->acquireShared(Shared::preview, MediaGeneration{1});
  Answers answers;
  coordinator->requestExclusive(Exclusive::scan, MediaGeneration{1}, answers.completion("scan"));

  coordinator.reset();
  EXPECT_EQ(answers.log, Log{"scan:none"}) << "a request still queued is not left waiting";
  shared.reset();
  EXPECT_EQ(answers.log, Log{"scan:none"});
}

// Completions call back into the coordinator while a request or a release is still running.
TEST(MediaIOCoordinatorTest, CompletionsMayRequestAndReleaseLeasesFromInside) {
  auto coordinator = MediaIOCoordinator::make(MediaGeneration{1});
  const MediaGeneration generation{1};
  Log log;
  std::shared_ptr<Lease> kept;

  // Granted at once: the requester's own call is still on the stack.
  coordinator->requestExclusive(Exclusive::scan, generation, [&](std::shared_ptr<Lease> first) {
    log.push_back(first ? "scan:lease" : "scan:none");
    EXPECT_EQ(coordinator->acquireShared(Shared::thumbnail, generation), nullptr);
    coordinator->requestExclusive(Exclusive::recovery, generation, [&](std::shared_ptr<Lease> second) {
      // Runs from inside the release of the scan lease.
      log.push_back(second ? "recovery:lease" : "recovery:none");
      // Queued behind the recovery lease, then granted inside second.reset(), which is why
      // "copy:lease" comes before "recovery:released".
      coordinator->requestExclusive(Exclusive::protectiveCopy, generation, [&](std::shared_ptr<Lease> third) {
        log.push_back(third ? "copy:lease" : "copy:none");
        kept = std::move(third);
      });
      second.reset();  // gives the lease back while the drain that granted it is unwinding
      log.push_back("recovery:released");
    });
    log.push_back("scan:released");
  });

  EXPECT_EQ(log, (Log{"scan:lease", "scan:released", "recovery:lease", "copy:lease", "recovery:released"}));
  ASSERT_NE(kept, nullptr);
  // The copy lease is still held in kept, so shared requests stay refused.
  EXPECT_EQ(coordinator->acquireShared(Shared::thumbnail, generation), nullptr);

  // A completion that invalidates from inside a drain.
  coordinator->requestExclusive(Exclusive::scan, generation, [&](std::shared_ptr<Lease> lease) {
    log.push_back(lease ? "last:lease" : "last:none");
    coordinator->invalidate(generation);
  });
  kept.reset();
  EXPECT_EQ(log.back(), "last:lease");
  EXPECT_EQ(coordinator->acquireShared(Shared::thumbnail, generation), nullptr);
}

// The queued completion runs synchronously inside the release, on the releasing thread.
TEST(MediaIOCoordinatorTest, AQueuedCompletionRunsOnTheThreadThatReleasedTheLastLease) {
  auto coordinator = MediaIOCoordinator::make(MediaGeneration{1});
  auto shared = coordinator->acquireShared(Shared::thumbnail, MediaGeneration{1});
  std::thread::id grantedOn;
  std::shared_ptr<Lease> granted;
  coordinator->requestExclusive(Exclusive::scan, MediaGeneration{1}, [&](std::shared_ptr<Lease> lease) {
    grantedOn = std::this_thread::get_id();
    granted = std::move(lease);
  });
  std::thread::id releasedOn;
  std::thread releaser([&] {
    releasedOn = std::this_thread::get_id();
    shared.reset();
  });
  releaser.join();
  EXPECT_NE(granted, nullptr);
  EXPECT_EQ(grantedOn, releasedOn);
}

// Many threads take shared and exclusive leases on a generation that another thread keeps
// renewing. An exclusive holder must never overlap any other holder, and every request must
// be answered.
TEST(MediaIOCoordinatorTest, ExclusiveHoldersNeverOverlapUnderContention) {
  auto coordinator = MediaIOCoordinator::make(MediaGeneration{1});
  std::atomic<std::uint64_t> generation{1};
  std::atomic<int> sharedHolders{0};
  std::atomic<int> exclusiveHolders{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> exclusiveGrants{0};
  std::atomic<int> sharedGrants{0};

  // An overlap is counted when another exclusive holder or any shared holder is present on entry,
  // or a shared holder appears during the yields.
  auto holdExclusive = [&](std::shared_ptr<Lease> lease) {
    if (!lease) return;
    ++exclusiveGrants;
    if (exclusiveHolders.fetch_add(1) != 0 || sharedHolders.load() != 0) ++overlaps;
    for (int i = 0; i < 20; ++i) std::this_thread::yield();
    if (sharedHolders.load() != 0) ++overlaps;
    exclusiveHolders.fetch_sub(1);
    // The lease is given back when this completion's argument goes away.
  };

  constexpr int kIterations = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIterations; ++i) {
        // The generation read here may already be out of date; a refusal just yields and moves on
        // to the next iteration.
        auto lease = coordinator->acquireShared(Shared::thumbnail, MediaGeneration{generation.load()});
        if (!lease) {
          std::this_thread::yield();
          continue;
        }
        ++sharedGrants;
        sharedHolders.fetch_add(1);
        if (exclusiveHolders.load() != 0) ++overlaps;
        std::this_thread::yield();
        sharedHolders.fetch_sub(1);
      }
    });
  }
  // Two threads each make 100 exclusive requests and wait up to ten seconds for every answer.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIterations / 4; ++i) {
        // Shared with the completion, which may run on another thread after a failed wait.
        struct Answer {
          std::mutex mutex;
          std::condition_variable changed;
          bool done = false;
        };
        // The state is held by a shared_ptr and captured by value, so it outlives this iteration
        // if the wait fails and the ASSERT leaves the loop.
        auto answer = std::make_shared<Answer>();
        coordinator->requestExclusive(Exclusive::scan, MediaGeneration{generation.load()},
                                      [&holdExclusive, answer](std::shared_ptr<Lease> lease) {
                                        holdExclusive(std::move(lease));
                                        std::lock_guard lock(answer->mutex);
                                        answer->done = true;
                                        answer->changed.notify_one();
                                      });
        std::unique_lock lock(answer->mutex);
        ASSERT_TRUE(answer->changed.wait_for(lock, std::chrono::seconds(10), [&] { return answer->done; }))
            << "an exclusive request was never answered";
      }
    });
  }
  // Starts 40 new generations and invalidates the current one before every other start, so queued
  // requests are ended by both paths.
  threads.emplace_back([&] {
    for (int i = 0; i < 40; ++i) {
      const std::uint64_t next = generation.load() + 1;
      if (i % 2 == 0) coordinator->invalidate(MediaGeneration{generation.load()});
      // begin must succeed because next is always one above the last generation started.
      EXPECT_TRUE(coordinator->begin(MediaGeneration{next}));
      generation.store(next);
      std::this_thread::yield();
    }
  });
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(sharedHolders.load(), 0);
  EXPECT_EQ(exclusiveHolders.load(), 0);
  // With everything given back the medium is idle again.
  EXPECT_TRUE(coordinator->reserveIdleForInstallation());
  ::testing::Test::RecordProperty("exclusiveGrants", exclusiveGrants.load());
  ::testing::Test::RecordProperty("sharedGrants", sharedGrants.load());
}

// isCurrent reports the current generation without taking a lease or granting queued requests.
TEST(MediaIOCoordinatorCurrency, IsCurrentFollowsBeginAndInvalidateWithoutTakingALease) {
  // Starts at generation 0, so begin(3) is accepted as newer.
  auto coordinator = MediaIOCoordinator::make(MediaGeneration{0});
  const MediaGeneration g3{3}, g4{4};
  ASSERT_TRUE(coordinator->begin(g3));
  EXPECT_TRUE(coordinator->isCurrent(g3));
  EXPECT_FALSE(coordinator->isCurrent(g4));

  // A queued exclusive request stays queued: asking takes nothing and drains nothing.
  auto shared = coordinator->acquireShared(Shared::thumbnail, g3);
  ASSERT_TRUE(shared);
  bool granted = false;
  coordinator->requestExclusive(Exclusive::scan, g3, [&](std::shared_ptr<Lease> lease) { granted = lease != nullptr; });
  EXPECT_TRUE(coordinator->isCurrent(g3));
  EXPECT_FALSE(granted);
  shared.reset();
  // The grant happens only when the shared lease is released, not when isCurrent is called.
  EXPECT_TRUE(granted);

  coordinator->invalidate(g3);
  EXPECT_FALSE(coordinator->isCurrent(g3));
  ASSERT_TRUE(coordinator->begin(g4));
  EXPECT_TRUE(coordinator->isCurrent(g4));
}

}  // namespace
}  // namespace kestrune
