#include "shell/kestrune_update_work_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/model/model_test_environment.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

struct WorkStateFixture {
  std::shared_ptr<ManualMainExecutor> main = std::make_shared<ManualMainExecutor>();
  std::shared_ptr<KestruneUpdateWorkState> work = KestruneUpdateWorkState::make(main);
  bool busy = false;
  bool reserveAnswer = true;
  int reserveCalls = 0;
  int releaseCalls = 0;

  WorkStateFixture() {
    work->setLifecycleHooks({[this] { return busy; },
                             [this] {
                               ++reserveCalls;
                               return reserveAnswer;
                             },
                             [this] { ++releaseCalls; }});
  }
};

TEST(KestruneUpdateWorkState, NoWorkBeginsWhileReservedButWaitingDoesNotBlockIt) {
  WorkStateFixture f;
  ASSERT_TRUE(f.work->reserveInstallationIfIdle());
  EXPECT_FALSE(f.work->beginWork());
  EXPECT_EQ(f.work->activeWorkCount(), 0U);
  f.work->releaseInstallationReservation();

  const auto running = f.work->beginWork();
  ASSERT_TRUE(running);
  int installed = 0;
  EXPECT_TRUE(f.work->requestInstallationWhenIdle([&] { ++installed; }));
  EXPECT_TRUE(f.work->isWaitingToInstall());
  // New work while an installation merely waits is allowed, and postpones it further.
  const auto more = f.work->beginWork();
  ASSERT_TRUE(more);
  f.work->endWork(*running);
  EXPECT_EQ(installed, 0);
  f.main->advance(3s);
  EXPECT_EQ(installed, 0);
  f.work->endWork(*more);
  EXPECT_EQ(installed, 1);
}

TEST(KestruneUpdateWorkState, ReservingIsRefusedWhileAnythingSaysBusy) {
  struct Case {
    std::string name;
    std::function<void(WorkStateFixture&)> arrange;
  };
  const std::vector<Case> cases = {
      {"a work token runs", [](WorkStateFixture& f) { (void)f.work->beginWork(); }},
      {"the busy hook says busy", [](WorkStateFixture& f) { f.busy = true; }},
      {"already reserved", [](WorkStateFixture& f) { ASSERT_TRUE(f.work->reserveInstallationIfIdle()); }},
      {"an installation is pending",
       [](WorkStateFixture& f) {
         f.busy = true;
         ASSERT_TRUE(f.work->requestInstallationWhenIdle([] {}));
         f.busy = false;
       }},
      {"the reserve hook refuses", [](WorkStateFixture& f) { f.reserveAnswer = false; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkStateFixture f;
    c.arrange(f);
    const bool wasReserved = f.work->isInstallationReserved();
    const int reserveCallsBefore = f.reserveCalls;
    EXPECT_FALSE(f.work->reserveInstallationIfIdle());
    EXPECT_EQ(f.work->isInstallationReserved(), wasReserved);
    // The reserve hook is the last test: it is only asked when everything else said idle.
    if (c.name != "the reserve hook refuses") {
      EXPECT_EQ(f.reserveCalls, reserveCallsBefore);
    }
  }
}

TEST(KestruneUpdateWorkState, HooksLeftAtTheirDefaultsCountAsIdle) {
  auto main = std::make_shared<ManualMainExecutor>();
  auto work = KestruneUpdateWorkState::make(main);
  EXPECT_TRUE(work->reserveInstallationIfIdle());
  work->releaseInstallationReservation();
  work->setLifecycleHooks({});
  EXPECT_TRUE(work->reserveInstallationIfIdle());
  work->releaseInstallationReservation();
  EXPECT_FALSE(work->isInstallationReserved());
}

TEST(KestruneUpdateWorkState, TheLastEndWorkRunsThePendingInstallationInsideTheCall) {
  WorkStateFixture f;
  const auto token = f.work->beginWork();
  ASSERT_TRUE(token);
  bool sawWaiting = true;
  bool sawReserved = false;
  int installed = 0;
  ASSERT_TRUE(f.work->requestInstallationWhenIdle([&] {
    ++installed;
    sawWaiting = f.work->isWaitingToInstall();
    sawReserved = f.work->isInstallationReserved();
  }));
  EXPECT_TRUE(f.work->hasIdlePoll());
  f.work->endWork(*token);
  EXPECT_EQ(installed, 1);
  EXPECT_FALSE(sawWaiting);
  EXPECT_TRUE(sawReserved);
  EXPECT_FALSE(f.work->hasIdlePoll());
  // Ending the same token again changes nothing and does not try to install.
  const int reserveCalls = f.reserveCalls;
  f.work->endWork(*token);
  EXPECT_EQ(f.reserveCalls, reserveCalls);
  EXPECT_EQ(installed, 1);
}

TEST(KestruneUpdateWorkState, AnOfferWhileIdleRunsAtOnceAndLaterOffersAreDropped) {
  WorkStateFixture f;
  int first = 0;
  int second = 0;
  EXPECT_TRUE(f.work->requestInstallationWhenIdle([&] { ++first; }));
  EXPECT_EQ(first, 1);
  EXPECT_FALSE(f.work->hasIdlePoll());
  EXPECT_TRUE(f.work->isInstallationReserved());
  // Reserved: refused, and the action never runs.
  EXPECT_FALSE(f.work->requestInstallationWhenIdle([&] { ++second; }));
  f.work->releaseInstallationReservation();

  f.busy = true;
  EXPECT_TRUE(f.work->requestInstallationWhenIdle([&] { ++first; }));
  EXPECT_FALSE(f.work->requestInstallationWhenIdle([&] { ++second; }));
  f.busy = false;
  f.main->advance(1s);
  EXPECT_EQ(first, 2);
  f.work->releaseInstallationReservation();
  f.main->advance(5s);
  EXPECT_EQ(second, 0);
}

TEST(KestruneUpdateWorkState, ThePollRetriesEverySecondUntilTheHooksAgree) {
  WorkStateFixture f;
  f.busy = true;
  int installed = 0;
  ASSERT_TRUE(f.work->requestInstallationWhenIdle([&] { ++installed; }));
  f.main->advance(3s);
  EXPECT_EQ(installed, 0);
  // Idle now, but the model refuses to be reserved: the action stays pending and is tried again.
  f.busy = false;
  f.reserveAnswer = false;
  f.main->advance(1s);
  EXPECT_EQ(installed, 0);
  EXPECT_TRUE(f.work->isWaitingToInstall());
  f.reserveAnswer = true;
  f.main->advance(999ms);
  EXPECT_EQ(installed, 0);
  f.main->advance(1ms);
  EXPECT_EQ(installed, 1);
  EXPECT_FALSE(f.work->hasIdlePoll());
  EXPECT_EQ(f.main->pendingCount(), 0U);
}

TEST(KestruneUpdateWorkState, CancellingAPendingInstallationLeavesTheReservationAlone) {
  WorkStateFixture f;
  f.busy = true;
  int installed = 0;
  ASSERT_TRUE(f.work->requestInstallationWhenIdle([&] { ++installed; }));
  f.work->cancelPendingInstallation();
  EXPECT_FALSE(f.work->isWaitingToInstall());
  EXPECT_FALSE(f.work->hasIdlePoll());
  f.busy = false;
  f.main->advance(5s);
  EXPECT_EQ(installed, 0);

  ASSERT_TRUE(f.work->reserveInstallationIfIdle());
  f.work->cancelPendingInstallation();
  EXPECT_TRUE(f.work->isInstallationReserved());
  EXPECT_EQ(f.releaseCalls, 0);
}

TEST(KestruneUpdateWorkState, ReleaseCancelsThenPublishesThenCallsTheReleaseHook) {
  WorkStateFixture f;
  ASSERT_TRUE(f.work->reserveInstallationIfIdle());
  std::vector<std::string> order;
  auto subscription = f.work->changes().subscribe([&](UpdateProperty property) {
    const bool value = property == UpdateProperty::isInstallationReserved ? f.work->isInstallationReserved()
                                                                          : f.work->isWaitingToInstall();
    order.push_back(std::string(propertyName(property)) + "=" + (value ? "true" : "false"));
  });
  auto hooks = f.work->lifecycleHooks();
  hooks.release = [&] { order.push_back("release hook"); };
  f.work->setLifecycleHooks(hooks);
  f.work->releaseInstallationReservation();
  EXPECT_EQ(order,
            (std::vector<std::string>{"isWaitingToInstall=false", "isInstallationReserved=false", "release hook"}));
}

TEST(KestruneUpdateWorkState, TheModelHooksAskTheModelAndTheWindowsAndHoldTheModelWeakly) {
  testing::ModelTestEnvironment env;
  auto model = env.makeModel();
  bool windowsBusy = false;
  const auto hooks = makeModelLifecycleHooks(model, [&] { return windowsBusy; });
  EXPECT_FALSE(hooks.isBusy());
  windowsBusy = true;
  EXPECT_TRUE(hooks.isBusy());
  windowsBusy = false;
  EXPECT_TRUE(hooks.reserve());
  EXPECT_TRUE(model->isUpdateInstallationReserved());
  EXPECT_FALSE(model->canStartMediaWork());
  hooks.release();
  EXPECT_FALSE(model->isUpdateInstallationReserved());
  EXPECT_TRUE(model->canStartMediaWork());

  model.reset();
  env.pump();
  EXPECT_TRUE(hooks.isBusy());
  EXPECT_FALSE(hooks.reserve());
  hooks.release();
}

}  // namespace
}  // namespace kestrune
