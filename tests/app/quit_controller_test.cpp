/*
 * Tests how the quit path words its question and then drives QuitController. First,
 * terminationPrompt is checked against a table of running work. Then QuitFixture stands in every
 * hook with counters, and it keeps the preparation's completion, so each test decides when
 * preparation ends and can see exactly when exit fires. The last test wires the controller to a
 * real AppContext and window. There, closing the window reaches requestQuit, and the answers come
 * from the model's own state.
 */
#include "app/quit_controller.hpp"

#include <gtest/gtest.h>

#include "app/app_context.hpp"
#include "app/main_workflow_window.hpp"
#include "app_fixture.hpp"
#include "model/app_model.hpp"
#include "platform/main_executor.hpp"
#include "shell/kestrune_update_work_state.hpp"
#include "support/model/app_model_test_access.hpp"
#include "ui/base/appearance_bridge.hpp"

namespace kestrune {
namespace {

TEST(TerminationPrompt, WordsTheQuestionAfterTheRunningWork) {
  using C = ScanCheckpointOnQuit;
  // Each row pairs the running work with the expected message and the start of the informative
  // text. Only the start is compared, so later wording can change freely. With nothing running
  // (the first row), no prompt is expected at all.
  const struct {
    bool scanning, recovering;
    C checkpoint;
    bool copying;
    std::optional<std::string> message;
    std::string informativeStart;
  } table[] = {
      {false, false, C::savesCheckpoint, false, std::nullopt, ""},
      {true, true, C::savesCheckpoint, true, "Quit while recovering photos?", "Recovery stops."},
      {true, false, C::savesCheckpoint, true, "Quit while making a protective copy?", "The copy pauses"},
      {true, false, C::savesCheckpoint, false, "Quit while scanning?", "The scan stops and your place is saved"},
      {true, false, C::keepsPreviousScan, false, "Quit while scanning?", "The scan stops. Photos found since"},
      {true, false, C::savesNothing, false, "Quit while scanning?", "The scan stops, and the photos found so far"},
  };
  for (const auto& row : table) {
    const auto prompt = terminationPrompt(row.scanning, row.recovering, row.checkpoint, row.copying);
    // A row without a message means terminationPrompt must return nothing. The loop then skips
    // that row's text checks.
    ASSERT_EQ(prompt.has_value(), row.message.has_value());
    if (!prompt) continue;
    EXPECT_EQ(prompt->message, *row.message);
    EXPECT_TRUE(prompt->informative.starts_with(row.informativeStart)) << prompt->informative;
  }
}

// The hooks capture this, so the fixture must stay at the address where it was built. It also
// keeps the completion rather than calling it, which leaves the test in charge of when preparation
// finishes.
struct QuitFixture {
  std::shared_ptr<ManualMainExecutor> main = std::make_shared<ManualMainExecutor>();
  std::shared_ptr<KestruneUpdateWorkState> workState = KestruneUpdateWorkState::make(main);
  std::optional<TerminationPrompt> prompt;
  bool answer = true;
  bool preparedUpdate = false;
  int asked = 0;
  int prepared = 0;
  int exits = 0;
  std::function<void()> completion;
  std::function<void()> onAsk;
  // The controller is declared after every field its hooks read, so all of them are initialized
  // before it is built.
  std::unique_ptr<QuitController> controller =
      std::make_unique<QuitController>(QuitController::Hooks{.hasPreparedUpdate = [this] { return preparedUpdate; },
                                                             .workState = workState,
                                                             .confirmationPrompt = [this] { return prompt; },
                                                             .confirm =
                                                                 [this](const TerminationPrompt&) {
                                                                   ++asked;
                                                                   if (onAsk) onAsk();
                                                                   return answer;
                                                                 },
                                                             .prepareForTermination =
                                                                 [this](std::function<void()> done) {
                                                                   ++prepared;
                                                                   completion = std::move(done);
                                                                 },
                                                             .exit = [this] { ++exits; }});
};

// The first answer is Cancel: the question is asked once, and nothing is prepared or ended. The
// second answer confirms: preparation starts, but exit waits for the completion.
TEST(QuitController, CancelKeepsRunningAndConfirmExitsAfterThePreparation) {
  QuitFixture f;
  f.prompt = terminationPrompt(false, true, ScanCheckpointOnQuit::savesNothing, false);
  f.answer = false;
  f.controller->requestQuit();
  EXPECT_EQ(f.asked, 1);
  EXPECT_EQ(f.prepared, 0);
  EXPECT_EQ(f.exits, 0);
  f.answer = true;
  f.controller->requestQuit();
  EXPECT_EQ(f.asked, 2);
  EXPECT_EQ(f.prepared, 1);
  EXPECT_EQ(f.exits, 0);
  f.completion();
  EXPECT_EQ(f.exits, 1);
  // A late second call of the completion sends no second reply.
  f.completion();
  EXPECT_EQ(f.exits, 1);
}

// onAsk makes a second requestQuit while confirm is still running. That call must not ask again,
// and a call during preparation must not prepare again. After the completion, a further request
// adds no second exit and no second question.
TEST(QuitController, TwoRequestsGiveOneQuestionAndOneEnding) {
  QuitFixture f;
  f.prompt = terminationPrompt(true, false, ScanCheckpointOnQuit::savesCheckpoint, false);
  // Ctrl+Q again (or SIGTERM) while the question is up.
  f.onAsk = [&] { f.controller->requestQuit(); };
  f.controller->requestQuit();
  // Cleared so that only the request made while the question is showing re-enters.
  f.onAsk = {};
  // And once more while the model prepares.
  f.controller->requestQuit();
  EXPECT_EQ(f.asked, 1);
  EXPECT_EQ(f.prepared, 1);
  f.completion();
  f.controller->requestQuit();
  EXPECT_EQ(f.exits, 1);
  EXPECT_EQ(f.asked, 1);
}

// isBusy returns true, so no reservation is taken. The quit still goes through the ordinary
// question, preparation and exit.
TEST(QuitController, APreparedUpdateThatCannotBeReservedStillQuitsAfterTheNormalQuestion) {
  QuitFixture f;
  f.preparedUpdate = true;
  f.prompt = terminationPrompt(false, true, ScanCheckpointOnQuit::savesNothing, false);
  // Media work runs: the application is not idle, so no reservation.
  f.workState->setLifecycleHooks({.isBusy = [] { return true; }, .reserve = {}, .release = {}});
  f.controller->requestQuit();
  EXPECT_EQ(f.asked, 1);
  EXPECT_FALSE(f.controller->holdsUpdateReservation());
  ASSERT_TRUE(f.completion);
  f.completion();
  EXPECT_EQ(f.exits, 1);
}

// Here the default work state counts as idle. A Cancel leaves no installation reserved, and the
// confirm that follows holds the reservation, seen both in the controller and in workState.
TEST(QuitController, AnIdleApplicationReservesThePreparedUpdateAndACancelReleasesIt) {
  QuitFixture f;
  f.preparedUpdate = true;
  f.prompt = terminationPrompt(false, false, ScanCheckpointOnQuit::savesNothing, true);
  f.answer = false;
  f.controller->requestQuit();
  EXPECT_FALSE(f.workState->isInstallationReserved());
  f.answer = true;
  f.controller->requestQuit();
  EXPECT_TRUE(f.controller->holdsUpdateReservation());
  EXPECT_TRUE(f.workState->isInstallationReserved());
}

// confirm returns asked.size() > 1, so the first close sees size 1 and cancels, and the second
// sees size 2 and confirms.
TEST(QuitController, TheRealGraphAsksWithTheModelsStateAndEndsAfterItsPreparation) {
  AppContext context(testing::fakeEnvironmentOptions(std::make_shared<testing::RecordingDiagnostics>()));
  AppearanceBridge appearance(context.appearance());
  MainWorkflowWindow window(context, appearance, false);
  std::vector<TerminationPrompt> asked;
  int exits = 0;
  QuitController controller(QuitController::Hooks{
      .hasPreparedUpdate = {},
      .workState = context.workState(),
      .confirmationPrompt = [&] { return terminationPrompt(*context.model()); },
      .confirm =
          [&](const TerminationPrompt& prompt) {
            asked.push_back(prompt);
            return asked.size() > 1;
          },
      .prepareForTermination = [&](std::function<void()> done) { context.prepareForTermination(std::move(done)); },
      .exit = [&] { ++exits; }});
  QObject::connect(&window, &MainWorkflowWindow::closeRequested, [&] { controller.requestQuit(); });
  AppModelTestAccess::setIsRecovering(*context.model(), true);
  // Closing the window runs the quit path; Cancel keeps the recovery and the window.
  window.show();
  // After the Cancel, the window stays open and the recovery keeps running.
  EXPECT_FALSE(window.close());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].message, "Quit while recovering photos?");
  EXPECT_TRUE(context.model()->isRecovering());
  EXPECT_TRUE(window.isVisible());
  window.close();
  ASSERT_EQ(asked.size(), 2u);
  // Exit does not come inside close(): it arrives only once the events are pumped and the model's
  // preparation calls back.
  EXPECT_EQ(exits, 0);
  EXPECT_TRUE(testing::pumpUntil([&] { return exits == 1; }));
  AppModelTestAccess::setIsRecovering(*context.model(), false);
}

}  // namespace
}  // namespace kestrune
