/*
 * Tests the update prompts: an offer dialog, a download progress dialog and a ready-to-install
 * dialog, each opened by a present call on UpdatePromptDialogs and answered through the callback
 * passed to it. Each test drives the real widgets, finding buttons and fields by object name, then
 * checks which answer arrived and when. Answers must arrive once, after the dialog is hidden, and
 * destroying the presenter must answer whatever is still open with the mildest choice. The free
 * functions presentUpdateNotice and startInstalledBuild are checked separately.
 */
#include "ui/windows/update_prompt_dialogs.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <optional>
#include <string>
#include <vector>

#include "screenshots.hpp"

namespace kestrune {
namespace {

// The notes hold a newline and a bold tag, so the notes check can show they appear as literal
// plain text. The size 48'213'120 is reused as the download total below.
UpdateOffer sampleOffer() { return {"1.4.0", "58", "Faster scans.\n<b>Not markup</b>", 48'213'120, "1.3.0"}; }

// Returns null for a null dialog rather than calling findChild on it.
QPushButton* button(QDialog* dialog, const char* name) {
  return dialog ? dialog->findChild<QPushButton*>(QString::fromLatin1(name)) : nullptr;
}

TEST(UpdatePromptDialogs, TheOfferAnswersWithTheButtonPressedAfterItClosed) {
  struct Case {
    const char* button;  // nothing: closed with Escape
    UpdateOfferAnswer answer;
  };
  // A null button name means the dialog is dismissed with Escape, which must count as
  // remindMeLater, the same as the later button.
  const std::vector<Case> cases = {{"update.offer.install", UpdateOfferAnswer::install},
                                   {"update.offer.skip", UpdateOfferAnswer::skipThisVersion},
                                   {"update.offer.later", UpdateOfferAnswer::remindMeLater},
                                   {nullptr, UpdateOfferAnswer::remindMeLater}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button ? c.button : "escape");
    std::vector<UpdateOfferAnswer> answers;
    bool visibleWhenAnswered = true;
    {
      UpdatePromptDialogs prompts;
      prompts.presentOffer(sampleOffer(), [&](UpdateOfferAnswer a) {
        answers.push_back(a);
        // Records visibility at the moment of the callback; the test requires the dialog to be
        // hidden before the answer is delivered.
        visibleWhenAnswered = prompts.offerDialog() && prompts.offerDialog()->isVisible();
      });
      QDialog* dialog = prompts.offerDialog();
      ASSERT_NE(dialog, nullptr);
      ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
      EXPECT_EQ(dialog->findChild<QPlainTextEdit*>(QStringLiteral("update.offer.notes"))->toPlainText(),
                QStringLiteral("Faster scans.\n<b>Not markup</b>"));
      if (c.button) {
        // Only the install case saves a screenshot, so the image is written once per run.
        if (std::string(c.button) == "update.offer.install") {
          EXPECT_FALSE(testing::saveScreenshot(*dialog, QStringLiteral("update-offer")).isEmpty());
        }
        QTest::mouseClick(button(dialog, c.button), Qt::LeftButton);
      } else {
        QTest::keyClick(dialog, Qt::Key_Escape);
      }
      // Exactly one answer is expected, so a click that answered twice would fail here.
      EXPECT_EQ(answers, std::vector<UpdateOfferAnswer>{c.answer});
      EXPECT_FALSE(visibleWhenAnswered);
    }
    // Closing the prompts leaves an answered offer alone.
    EXPECT_EQ(answers, std::vector<UpdateOfferAnswer>{c.answer});
  }
}

TEST(UpdatePromptDialogs, TheDownloadShowsProgressAndCancelsOnlyWhenTheUserCancels) {
  UpdatePromptDialogs prompts;
  int cancels = 0;
  prompts.presentDownloadProgress(sampleOffer(), [&] { ++cancels; });
  QDialog* dialog = prompts.progressDialog();
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
  // 24'106'560 is exactly half of 48'213'120, and the bar must read 500, so the bar runs from 0 to
  // 1000.
  prompts.showDownloadProgress(24'106'560, 48'213'120);
  auto* bar = dialog->findChild<QProgressBar*>(QStringLiteral("update.progress.bar"));
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->value(), 500);
  EXPECT_FALSE(testing::saveScreenshot(*dialog, QStringLiteral("update-download")).isEmpty());
  // With a total of zero no fraction can be taken, and the bar keeps its previous 500.
  prompts.showDownloadProgress(99, 0);  // a total of zero changes nothing
  EXPECT_EQ(bar->value(), 500);
  // Closed by the engine: no cancel.
  prompts.dismissDownloadProgress();
  EXPECT_EQ(cancels, 0);
  EXPECT_FALSE(dialog->isVisible());

  // Each pass opens a fresh download and cancels it, once by the button and once by closing the
  // window. The dismiss call that follows must not add a second cancel, so the count ends at 2.
  for (const bool byButton : {true, false}) {
    prompts.presentDownloadProgress(sampleOffer(), [&] { ++cancels; });
    QDialog* next = prompts.progressDialog();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(next));
    if (byButton) {
      QTest::mouseClick(button(next, "update.progress.cancel"), Qt::LeftButton);
    } else {
      next->close();
    }
    prompts.dismissDownloadProgress();
  }
  EXPECT_EQ(cancels, 2);
}

TEST(UpdatePromptDialogs, TheReadyPromptInstallsNowOrOnQuit) {
  // The cast gives the null entry type const char*, so the list deduces one element type; the null
  // entry closes the window instead of clicking.
  for (const char* name : {"update.ready.install", "update.ready.later", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(name ? name : "closed");
    UpdatePromptDialogs prompts;
    std::optional<ReadyToInstallAnswer> answer;
    prompts.presentReadyToInstall(sampleOffer(), [&](ReadyToInstallAnswer a) { answer = a; });
    QDialog* dialog = prompts.readyDialog();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    if (name) {
      QTest::mouseClick(button(dialog, name), Qt::LeftButton);
    } else {
      dialog->close();
    }
    // Only the install button relaunches; both the later button and closing the window fall back
    // to installing on quit.
    const bool install = name && std::string(name) == "update.ready.install";
    EXPECT_EQ(answer, install ? ReadyToInstallAnswer::installAndRelaunch : ReadyToInstallAnswer::installOnQuit);
  }
}

// All three dialogs are still open when the presenter is destroyed at the closing brace. The offer
// must be deferred, the install left for quit, and the download not reported as cancelled.
TEST(UpdatePromptDialogs, ThePresenterGoingAwayAnswersWhatIsStillOpenGently) {
  std::optional<UpdateOfferAnswer> offer;
  std::optional<ReadyToInstallAnswer> ready;
  int cancels = 0;
  {
    UpdatePromptDialogs prompts;
    prompts.presentOffer(sampleOffer(), [&](UpdateOfferAnswer a) { offer = a; });
    prompts.presentReadyToInstall(sampleOffer(), [&](ReadyToInstallAnswer a) { ready = a; });
    prompts.presentDownloadProgress(sampleOffer(), [&] { ++cancels; });
  }
  EXPECT_EQ(offer, UpdateOfferAnswer::remindMeLater);
  EXPECT_EQ(ready, ReadyToInstallAnswer::installOnQuit);
  EXPECT_EQ(cancels, 0);
}

TEST(UpdatePromptDialogs, TheNoticeReportsItsClosing) {
  bool closed = false;
  presentUpdateNotice("Updates Are Being Prepared", "Update delivery is still being set up.", [&] { closed = true; });
  // The notice is expected to be the active modal QMessageBox as soon as presentUpdateNotice
  // returns.
  auto* alert = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->text(), QStringLiteral("Updates Are Being Prepared"));
  QTest::mouseClick(alert->buttons().front(), Qt::LeftButton);
  EXPECT_TRUE(closed);
}

TEST(UpdatePromptDialogs, AMissingLauncherIsNotStarted) {
  // A launcher path that does not exist must make startInstalledBuild return false.
  EXPECT_FALSE(startInstalledBuild("/nonexistent/thekestrune-launcher"));
}

}  // namespace
}  // namespace kestrune
