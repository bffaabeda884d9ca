/*
 * Checks the notice alert built by makeNoticeAlert and shown by showNotice. It is a message box
 * whose text is the title and whose informative text shows the given string as written rather than
 * as markup, with one OK button that is the default. The tests also check that it follows a dark
 * application palette, that showNotice returns once the button is clicked, and that the button
 * title comes from the gettext catalogue. The translation test compiles a one-entry catalogue with
 * msgfmt, switches this thread to en_US.UTF-8 with ThreadLocale, and binds L10n to that catalogue
 * only while the alert is built.
 */
#include "ui/notice_alert.hpp"

#include <gtest/gtest.h>
#include <locale.h>

#include <QAbstractButton>
#include <QApplication>
#include <QPushButton>
#include <QTextDocumentFragment>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <fstream>

#include "platform/l10n.hpp"
#include "screenshots.hpp"
#include "ui/theme_palette.hpp"
#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

// Button texts in the order the box lists them.
std::vector<QString> buttonTitles(const QMessageBox& alert) {
  std::vector<QString> titles;
  for (QAbstractButton* button : alert.buttons()) titles.push_back(button->text());
  return titles;
}

TEST(NoticeAlert, HasTheTitleTheTextAndOneButton) {
  auto alert = makeNoticeAlert("Update Ready", "The update installs when no recovery is running. <b>x</b>");
  EXPECT_EQ(alert->text(), QLatin1String("Update Ready"));
  // Turning the informative HTML back into plain text must give the input back, so markup-like
  // parts such as <b> come out escaped, not rendered.
  EXPECT_EQ(QTextDocumentFragment::fromHtml(alert->informativeText()).toPlainText(),
            QLatin1String("The update installs when no recovery is running. <b>x</b>"))
      << "shown as written, not as markup";
  EXPECT_EQ(buttonTitles(*alert), std::vector<QString>{QStringLiteral("OK")});
  // The single button is also the default one.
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
  // The zero-delay timer fires once showNotice's modal loop is handling events; it finds the modal
  // box and clicks its only button.
  QTimer::singleShot(0, [] {
    auto* alert = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(alert, nullptr);
    QTest::mouseClick(alert->buttons().front(), Qt::LeftButton);
  });
  showNotice("Title", "Text");  // would not return if the click did not close it
}

// A locale for this thread while the object lives; `active()` is false when the machine lacks it.
class ThreadLocale {
 public:
  // newlocale gives null when the machine lacks the locale; only a non-null locale replaces this
  // thread's, and the old one is kept for restoring.
  explicit ThreadLocale(const char* name) : locale_(::newlocale(LC_ALL_MASK, name, nullptr)) {
    if (locale_ != nullptr) previous_ = ::uselocale(locale_);
  }
  ~ThreadLocale() {
    // Nothing was switched, so nothing is restored or freed.
    if (locale_ == nullptr) return;
    ::uselocale(previous_);
    ::freelocale(locale_);
  }
  // A copy would restore and free the same locale twice.
  ThreadLocale(const ThreadLocale&) = delete;
  ThreadLocale& operator=(const ThreadLocale&) = delete;
  bool active() const { return locale_ != nullptr; }

 private:
  locale_t locale_;
  locale_t previous_ = nullptr;
};

TEST(NoticeAlert, TheButtonTitleIsTranslated) {
  // A non-empty LANGUAGE picks catalogues ahead of the thread locale, which would hide the
  // translation.
  if (const char* language = std::getenv("LANGUAGE"); language && *language) {
    GTEST_SKIP() << "LANGUAGE overrides the locale's catalogue";
  }
  if (std::system("command -v msgfmt >/dev/null 2>&1") != 0) GTEST_SKIP() << "msgfmt is not installed";
  testing::TempDir dir;
  // The catalogue goes where a locale folder is expected: <dir>/en_US/LC_MESSAGES/Localizable.mo.
  const auto messages = dir.path() / "en_US" / "LC_MESSAGES";
  std::filesystem::create_directories(messages);
  {
    std::ofstream po(dir.path() / "Localizable.po");
    // A header entry declaring UTF-8, then a single entry translating "OK".
    po << "msgid \"\"\nmsgstr \"\"\n\"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
          "msgid \"OK\"\nmsgstr \"Okay \u2713\"\n";
  }
  // Paths are wrapped in single quotes for the shell.
  const std::string command =
      "msgfmt -o '" + (messages / "Localizable.mo").string() + "' '" + (dir.path() / "Localizable.po").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  ThreadLocale us("en_US.UTF-8");
  if (!us.active()) GTEST_SKIP() << "en_US.UTF-8 is not installed on this machine";

  // Bound only while the alert is built, then set back to the usual folder so other tests see the
  // normal catalogue.
  L10n::bindForTesting(dir.path().string());
  auto alert = makeNoticeAlert("Title", "Text");
  L10n::bindForTesting(L10n::localeFolder());
  // The title is fixed when the alert is built, so the earlier rebinding doesn't change it.
  EXPECT_EQ(buttonTitles(*alert), std::vector<QString>{QStringLiteral("Okay \u2713")});
}

}  // namespace
}  // namespace kestrune
