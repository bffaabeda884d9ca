#include "ui/base/notice_alert.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTextDocumentFragment>
#include <QTimer>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/l10n.hpp"
#include "screenshots.hpp"
#include "support/scoped_translation.hpp"
#include "ui/base/panel_runners.hpp"
#include "ui/kit/theme_palette.hpp"

namespace kestrune {
namespace {

std::vector<QString> buttonTitles(const QMessageBox& alert) {
  std::vector<QString> titles;
  for (QAbstractButton* button : alert.buttons()) titles.push_back(button->text());
  return titles;
}

TEST(NoticeAlert, HasTheTitleTheTextAndOneButton) {
  auto alert = makeNoticeAlert("Update Ready", "The update installs when no recovery is running. <b>x</b>");
  EXPECT_EQ(alert->text(), QLatin1String("Update Ready"));
  EXPECT_EQ(QTextDocumentFragment::fromHtml(alert->informativeText()).toPlainText(),
            QLatin1String("The update installs when no recovery is running. <b>x</b>"))
      << "shown as written, not as markup";
  EXPECT_EQ(buttonTitles(*alert), std::vector<QString>{QStringLiteral("OK")});
  EXPECT_EQ(static_cast<QAbstractButton*>(alert->defaultButton()), alert->buttons().front());
  alert->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(alert.get()));
  EXPECT_FALSE(testing::saveScreenshot(*alert, QStringLiteral("notice-light")).isEmpty());

  // A notice shown while the application is dark follows the application's palette.
  const QPalette saved = QApplication::palette();
  QApplication::setPalette(themePalette(ThemeMode::dark));
  auto dark = makeNoticeAlert("Update Ready", "The update installs when no recovery is running.");
  dark->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dark.get()));
  EXPECT_EQ(dark->palette().color(QPalette::Window).name(), QLatin1String("#161719"));
  EXPECT_FALSE(testing::saveScreenshot(*dark, QStringLiteral("notice-dark")).isEmpty());
  QApplication::setPalette(saved);
}

TEST(NoticeAlert, ShowingItReturnsOnceTheUserPressesTheButton) {
  QTimer::singleShot(0, [] {
    auto* alert = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(alert, nullptr);
    QTest::mouseClick(alert->buttons().front(), Qt::LeftButton);
  });
  showNotice("Title", "Text");  // would not return if the click did not close it
}

// The application's alerts are titled with its display name, not the program's file name; what
// they are about is their own text. Each is shown the way the application shows it and answered
// with a click on its last button.
TEST(NoticeAlert, TheLiveAlertsAreTitledWithTheApplicationsName) {
  const PanelRunners runners = PanelRunners::live();
  const std::vector<std::pair<const char*, std::function<void()>>> alerts = {
      {"notice", [] { showNotice("Update Ready", "The update installs when no recovery is running."); }},
      {"confirmation",
       [&runners] {
         runners.confirm(
             nullptr, ConfirmationRequest{"Forget this card?", "Its saved scan is removed.", "Forget", "Cancel", true});
       }},
  };
  for (const auto& [name, show] : alerts) {
    SCOPED_TRACE(name);
    QString title;
    QString text;
    QTimer::singleShot(0, [&title, &text] {
      auto* alert = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(alert, nullptr);
      title = alert->windowTitle();
      text = alert->text();
      QTest::mouseClick(alert->buttons().back(), Qt::LeftButton);
    });
    show();
    EXPECT_EQ(title, QStringLiteral("The Kestrune"));
    EXPECT_FALSE(text.isEmpty()) << "the alert says what it is about in its own text";
  }
}

TEST(NoticeAlert, TheButtonTitleIsTranslated) {
  std::unique_ptr<QMessageBox> alert;  // made while the translation is in force
  {
    testing::ScopedTranslation translation(L10n::Table::localizable, {{"OK", "Okay \u2713"}});
    if (!translation.unavailable().empty()) GTEST_SKIP() << translation.unavailable();
    alert = makeNoticeAlert("Title", "Text");
  }
  EXPECT_EQ(buttonTitles(*alert), std::vector<QString>{QStringLiteral("Okay \u2713")});
}

// Every alert, however short its explanation, shows its title whole: in its heading on one line
// and in a window wide enough for the title bar to hold it beside the window's buttons.
TEST(Alerts, AreSizedToTheirTextAndNeverCutTheirTitle) {
  struct Case {
    const char* name;
    std::function<void()> run;
    std::string title;
  };
  const ConfirmationRequest startOver{
      .title = "Start over with a new scan?",
      .message = "The saved scan of this source is replaced by the new one. Recovered photos are not affected.",
      .confirmTitle = "New Scan (Start Over)",
      .cancelTitle = "Cancel",
      .destructive = true};
  const std::vector<Case> cases{
      {"start-over", [&] { (void)PanelRunners::live().confirm(nullptr, startOver); }, startOver.title},
      {"short-notice", [] { showNotice("Folder Needed To Recover The Selected Photos", "Choose one."); },
       "Folder Needed To Recover The Selected Photos"},
  };
  const QPalette saved = QApplication::palette();
  for (const auto mode : {ThemeMode::light, ThemeMode::dark}) {
    QApplication::setPalette(themePalette(mode));
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (mode == ThemeMode::dark ? " dark" : " light"));
      bool looked = false;
      QTimer::singleShot(0, [&] {
        auto* alert = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(alert, nullptr);
        QApplication::processEvents();
        looked = true;
        const QString title = QString::fromStdString(c.title);
        EXPECT_EQ(alert->windowTitle(), QStringLiteral("The Kestrune"));
        auto* heading = alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        ASSERT_NE(heading, nullptr);
        EXPECT_EQ(heading->text(), title);
        EXPECT_GE(heading->width(), heading->fontMetrics().horizontalAdvance(title)) << "the heading on one line";
        QFont bar = QApplication::font();
        bar.setBold(true);
        EXPECT_GE(alert->width(), QFontMetrics(bar).horizontalAdvance(alert->windowTitle()) + 100)
            << "room in the title bar";
        EXPECT_LE(alert->width(), alert->screen()->availableGeometry().width());
        // The explanation shows whole below the heading.
        auto* text = alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
        ASSERT_NE(text, nullptr);
        EXPECT_GE(text->height(), text->heightForWidth(text->width()));
        EXPECT_FALSE(testing::saveScreenshot(*alert, QStringLiteral("alert-%1-%2")
                                                         .arg(QString::fromLatin1(c.name))
                                                         .arg(mode == ThemeMode::dark ? "dark" : "light"))
                         .isEmpty());
        alert->reject();
      });
      c.run();
      EXPECT_TRUE(looked);
    }
  }
  QApplication::setPalette(saved);
}

}  // namespace
}  // namespace kestrune
