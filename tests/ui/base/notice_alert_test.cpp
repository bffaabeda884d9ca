/*
 * Tests the notice alert: its title, plain informative text and single default OK button; that it
 * takes the application's palette; that the blocking showNotice returns once the button is
 * clicked; and that the button title is translated.
 */
#include "ui/base/notice_alert.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QTextDocumentFragment>
#include <QTimer>

#include "platform/l10n.hpp"
#include "screenshots.hpp"
#include "support/scoped_translation.hpp"
#include "ui/kit/theme_palette.hpp"

namespace kestrune {
namespace {

// Collects the button labels in the order QMessageBox returns them.
std::vector<QString> buttonTitles(const QMessageBox& alert) {
  std::vector<QString> titles;
  for (QAbstractButton* button : alert.buttons()) titles.push_back(button->text());
  return titles;
}

TEST(NoticeAlert, HasTheTitleTheTextAndOneButton) {
  auto alert = makeNoticeAlert("Update Ready", "The update installs when no recovery is running. <b>x</b>");
  EXPECT_EQ(alert->text(), QLatin1String("Update Ready"));
  // Converting the informative text from HTML back to plain text recovers the tags literally, so
  // the alert must have escaped them.
  EXPECT_EQ(QTextDocumentFragment::fromHtml(alert->informativeText()).toPlainText(),
            QLatin1String("The update installs when no recovery is running. <b>x</b>"))
      << "shown as written, not as markup";
  EXPECT_EQ(buttonTitles(*alert), std::vector<QString>{QStringLiteral("OK")});
  // The default button must be the only button the alert has.
  EXPECT_EQ(static_cast<QAbstractButton*>(alert->defaultButton()), alert->buttons().front());
  alert->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(alert.get()));
  EXPECT_FALSE(testing::saveScreenshot(*alert, QStringLiteral("notice-light")).isEmpty());

  // A notice shown while the application is dark follows the application's palette.
  const QPalette saved = QApplication::palette();
  // The palette is switched before the alert is made, so the alert has to pick up the application
  // palette, not a fixed one.
  QApplication::setPalette(themePalette(ThemeMode::dark));
  auto dark = makeNoticeAlert("Update Ready", "The update installs when no recovery is running.");
  dark->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dark.get()));
  EXPECT_EQ(dark->palette().color(QPalette::Window).name(), QLatin1String("#161719"));
  EXPECT_FALSE(testing::saveScreenshot(*dark, QStringLiteral("notice-dark")).isEmpty());
  QApplication::setPalette(saved);
}

TEST(NoticeAlert, ShowingItReturnsOnceTheUserPressesTheButton) {
  // A zero-delay timer fires only once showNotice's modal loop is running, which is when the alert
  // is the active modal widget.
  QTimer::singleShot(0, [] {
    auto* alert = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(alert, nullptr);
    QTest::mouseClick(alert->buttons().front(), Qt::LeftButton);
  });
  showNotice("Title", "Text");  // would not return if the click did not close it
}

TEST(NoticeAlert, TheButtonTitleIsTranslated) {
  // The alert is built inside the scope and checked after the translation ends, showing that the
  // button title is fixed when the alert is created.
  std::unique_ptr<QMessageBox> alert;  // made while the translation is in force
  {
    testing::ScopedTranslation translation(L10n::Table::localizable, {{"OK", "Okay \u2713"}});
    // Skips the test rather than failing it when the translation table cannot be installed.
    if (!translation.unavailable().empty()) GTEST_SKIP() << translation.unavailable();
    alert = makeNoticeAlert("Title", "Text");
  }
  EXPECT_EQ(buttonTitles(*alert), std::vector<QString>{QStringLiteral("Okay \u2713")});
}

}  // namespace
}  // namespace kestrune
