// The deadlock rule: the main thread never waits on a model queue or
// group, and no worker waits on the main thread while holding a lock the main thread takes.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "model/app_model.hpp"
#include "support/model/app_model_test_access.hpp"
#include "support/model/model_test_environment.hpp"

namespace kestrune {
namespace {

using Access = AppModelTestAccess;
using testing::ModelTestEnvironment;

class DeadlockRule : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(DeadlockRule, TheMainThreadMayNotWaitOnAModelQueue) {
  EXPECT_DEATH(
      {
        ModelTestEnvironment env;
        auto model = env.makeModel();
        ModelQueues& queues = Access::queues(*model);
        queues.sync(queues.meta, [] { return 1; });
      },
      "the main thread waited on a model queue");
}

TEST_F(DeadlockRule, TheMainThreadMayNotWaitOnAModelGroup) {
  EXPECT_DEATH(
      {
        ModelTestEnvironment env;
        auto model = env.makeModel();
        DispatchGroup group;
        Access::queues(*model).wait(group);
      },
      "the main thread waited on a model group");
}

TEST_F(DeadlockRule, AWorkerMayNotWaitOnTheMainThreadHoldingAModelLock) {
  EXPECT_DEATH(
      {
        ModelTestEnvironment env;
        auto model = env.makeModel();
        std::thread worker([&] {
          std::lock_guard lock(Access::previewLock(*model));
          (void)model->canStartMediaWork();
        });
        worker.join();
      },
      "a worker waited on the main thread while holding a model lock");
}

TEST_F(DeadlockRule, MainThreadStateIsNotTouchedFromAWorker) {
  EXPECT_DEATH(
      {
        ModelTestEnvironment env;
        auto model = env.makeModel();
        std::thread worker([&] { model->setSearchText("canon"); });
        worker.join();
      },
      "main-thread state touched off the main thread");
}

// What the rule allows: a worker waits on another model queue, and waits on the main thread
// with no model lock held.
TEST(DeadlockRuleAllows, WorkersToWaitOnQueuesAndOnTheMainThreadWithoutLocks) {
  ModelTestEnvironment env;
  auto model = env.makeModel();
  ModelQueues& queues = Access::queues(*model);
  std::atomic<int> answer = -1;
  AppModel* raw = model.get();
  queues.scan.async([&queues, raw, &answer] {
    const int fromMeta = queues.sync(queues.meta, [] { return 1; });
    {
      std::lock_guard lock(Access::previewLock(*raw));  // held and let go before asking
    }
    answer = fromMeta + (raw->canStartMediaWork() ? 1 : 0);
  });
  ASSERT_TRUE(env.pumpUntil([&] { return answer.load() != -1; }));
  EXPECT_EQ(answer.load(), 2);
}

}  // namespace
}  // namespace kestrune
