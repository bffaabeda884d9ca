// The desktop is asked whether any application handles what it is handed, and says so: a desktop
// with no default application for the type opens nothing and answers no, as the real desktop's
// opener would start and fail in silence. Run against a stand-in desktop (see
// stand_in_desktop.hpp) and, for Open, against the real model.

#include "ui/base/desktop_opener.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "model/app_model.hpp"
#include "stand_in_desktop.hpp"
#include "support/memory_reader.hpp"
#include "support/model/app_model_test_access.hpp"
#include "support/model/model_test_environment.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_jpeg.hpp"
#include "ui/base/external_link_opener.hpp"

namespace kestrune {
namespace {

using testing::StandInDesktop;

// The desktop's answer; bounded only against a hang.
std::optional<bool> answerOf(const std::function<void(DesktopOpenAnswer)>& ask) {
  auto promise = std::make_shared<std::promise<bool>>();
  auto answer = promise->get_future();
  ask([promise](bool opened) { promise->set_value(opened); });
  if (answer.wait_for(std::chrono::minutes(1)) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

TEST(DesktopOpener, OpensOnlyWhatAnApplicationHandlesAndSaysWhenNothingDoes) {
  testing::TempDir dir;
  const auto photo = dir.write("IMG_0001.JPG", testing::tinyJpeg(1));
  const std::string site = *KestruneExternalLink::website.url(AppMetadata(InfoDictionary{}, 2031));
  struct Case {
    const char* what;
    StandInDesktop::Setup desktop;
    bool opened;
  };
  const Case cases[] = {
      {"a default application",
       {.lookup = true, .defaultApplication = "org.example.Viewer.desktop", .openerExit = 0},
       true},
      {"no default application", {.lookup = true, .defaultApplication = "", .openerExit = 0}, false},
      {"no lookup, the opener succeeds", {.lookup = false, .defaultApplication = "", .openerExit = 0}, true},
      {"no lookup, the opener fails", {.lookup = false, .defaultApplication = "", .openerExit = 4}, false},
      {"neither program", {.lookup = false, .defaultApplication = "", .openerExit = std::nullopt}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const StandInDesktop desktop(c.desktop);
    EXPECT_EQ(answerOf([&](DesktopOpenAnswer answered) { openFileWithDesktop(photo, std::move(answered)); }), c.opened);
    EXPECT_EQ(answerOf([&](DesktopOpenAnswer answered) {
                openExternalLink(KestruneExternalLink::website, AppMetadata(InfoDictionary{}, 2031),
                                 std::move(answered));
              }),
              c.opened);
    if (c.desktop.lookup) {
      EXPECT_EQ(desktop.asked(), (std::vector<std::string>{"image/jpeg", "x-scheme-handler/https"}));
    }
    if (c.opened) {
      ASSERT_TRUE(desktop.waitForOpened(2));
      std::vector<std::string> expected{photo.string(), site};
      std::ranges::sort(expected);
      EXPECT_EQ(desktop.opened(), expected);
    } else if (c.desktop.lookup) {
      EXPECT_TRUE(desktop.opened().empty()) << "nothing is started for a type no application handles";
    }
  }
}

// Open in the results, with the real model and the live desktop port.
TEST(DesktopOpener, OpenSaysNoApplicationCouldOpenTheCopiesWhenTheDesktopHasNone) {
#if defined(__SANITIZE_THREAD__)
  // Qt starts the desktop's tools with clone(CLONE_VM | CLONE_VFORK), a child that only execs.
  // The thread sanitizer's clone hook does its forked-child bookkeeping in that shared memory, so
  // this process takes itself for the child of a multi-threaded fork and dies at the model's next
  // new thread.
  GTEST_SKIP() << "the thread sanitizer mistakes Qt's vfork-style start of a program for a fork";
#endif
  using Access = AppModelTestAccess;
  const auto photo = std::make_shared<RecoveredFile>();
  photo->id = Uuid::random();
  photo->index = 1;
  photo->ext = "jpg";
  photo->deviceOffset = 0;
  const Bytes jpeg = testing::tinyJpeg(1);
  photo->size = jpeg.size();
  struct Case {
    const char* what;
    std::string defaultApplication;
    std::string status;
    bool isError;
  };
  for (const Case& c :
       {Case{"no default application", "", "No Open requests were accepted. No application could open 1 selected file.",
             true},
        Case{"a default application", "org.example.Viewer.desktop", "Open requested for 1 selected file.", false}}) {
    SCOPED_TRACE(c.what);
    const StandInDesktop desktop({.lookup = true, .defaultApplication = c.defaultApplication, .openerExit = 0});
    testing::ModelTestEnvironment env;
    env.environment.desktop.open = openFileWithDesktop;
    const auto model = env.makeModel();
    Access::beginMediaGeneration(*model);
    Access::reader(*model) = std::make_shared<WatchdogReader>(testing::MemoryReader::make(jpeg),
                                                              kReadWatchdogTimeoutSeconds, makeReadWatchdogQueue());
    Access::setStage(*model, AppModel::Stage::results);

    model->openFiles({photo});
    ASSERT_TRUE(env.pumpUntil([&] { return Access::batchOpenInFlight(*model) == 0; }, std::chrono::minutes(1)));
    EXPECT_EQ(model->statusMessage(), c.status);
    ASSERT_TRUE(model->resultsToast());
    EXPECT_EQ(model->resultsToast()->isError, c.isError);
    EXPECT_EQ(desktop.asked(), std::vector<std::string>{"image/jpeg"});
  }
}

}  // namespace
}  // namespace kestrune
