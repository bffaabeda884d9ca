/*
 * Tests ToastPresenter, which reads the screen's current message through a getter/setter Binding,
 * shows it as a Toast, and clears it by writing an empty value once its duration has passed on a
 * ManualMainExecutor whose clock the tests advance by hand. Screen stands in for the screen's
 * state and counts clears; Announcements replaces the accessibility announcer while it lives. The
 * usual order is: set the message on the Screen, then call refresh() so the presenter picks it up.
 * The tests cover replacement and per-message timers, cancellation, announcements, duration
 * clamping, and the pill's position and size.
 */
#include "ui/kit/toast.hpp"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QTest>

#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include "kit_fixture.hpp"
#include "ui/kit/kit_accessibility.hpp"
#include "ui/kit/kit_painting.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::colorNear;
using testing::containsColor;
using testing::Host;
using testing::picture;

// The screen's message, counting what the presenter writes into it.
struct Screen {
  // The value the presenter reads; tests set it directly, which is how the screen would post a
  // toast.
  std::optional<ToastMessage> message;
  // Counts only writes of an empty value, so it tells whether a timer fired, not whether a toast
  // was shown.
  int clears = 0;
  // Both lambdas capture this, so reads and writes go to this very Screen object.
  ToastPresenter::Binding binding() {
    return {[this] { return message; },
            [this](std::optional<ToastMessage> value) {
              if (!value) ++clears;
              message = std::move(value);
            }};
  }
};

// Stands in for the screen reader: records what it was asked to announce while it lives.
class Announcements {
 public:
  Announcements() {
    // Keeps the announcer that was in place so the destructor can restore it; copying is deleted
    // so that restore happens exactly once.
    previous_ = KitAccessibility::setAnnouncer([this](QWidget*, const QString& text) { texts.push_back(text); });
  }
  ~Announcements() { KitAccessibility::setAnnouncer(previous_); }
  Announcements(const Announcements&) = delete;
  Announcements& operator=(const Announcements&) = delete;

  std::vector<QString> texts;

 private:
  KitAccessibility::Announcer previous_;
};

class ToastTest : public testing::KitTest {
 protected:
  // The host owns the content widget; the content is fixed at 480 by 240 so the presenter has a
  // known area to lay out in.
  ToastTest() : host_(ThemeMode::light, 0) {
    content_ = host_.add(new QWidget());
    content_->setFixedSize(480, 240);
  }
  void SetUp() override {
    KitTest::SetUp();
    host_.show();
    // An ASSERT in SetUp stops the test if the window never becomes exposed, before any painting
    // depends on it.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host_));
  }

  Host host_;
  QWidget* content_ = nullptr;
  // Every presenter schedules its clear on this executor, so time passes only when a test calls
  // advance() or runPending().
  ManualMainExecutor executor_;
  Screen screen_;
};

TEST_F(ToastTest, AToastIsClearedAfterItsDurationByItsIdAndANewerOneGetsAFullPeriod) {
  auto* presenter = new ToastPresenter(content_, screen_.binding(), 3.2, executor_);
  EXPECT_EQ(presenter->toast(), nullptr);

  // The first toast is shown at time 0 with a 3.2-second duration, so its timer is due at 3.2 s.
  screen_.message = ToastMessage::make("Opened the destination folder.", "checkmark.circle");
  presenter->refresh();
  ASSERT_NE(presenter->toast(), nullptr);
  EXPECT_EQ(presenter->toast()->message(), *screen_.message);

  // At 2 s the first toast is still up; the second replaces it and starts its own 3.2 s, so it is
  // due at 5.2 s.
  executor_.advance(2s);
  ASSERT_TRUE(screen_.message.has_value());
  const ToastMessage second = ToastMessage::make("Exported the scan report.");
  screen_.message = second;
  presenter->refresh();
  EXPECT_EQ(presenter->toast()->message(), second) << "replaced at once";

  // This reaches 3.2 s, when the first timer fires; because clearing goes by the message's id, the
  // newer toast survives and nothing is written.
  executor_.advance(1200ms);
  EXPECT_EQ(screen_.message, second) << "the first timer does not clear the newer toast";
  EXPECT_EQ(screen_.clears, 0);
  // 3.2 s plus 2 s minus 1 ns puts the clock one nanosecond short of 5.2 s.
  executor_.advance(2s - 1ns);
  EXPECT_EQ(screen_.message, second) << "not before its own 3.2 seconds";
  executor_.advance(1ns);
  EXPECT_FALSE(screen_.message.has_value()) << "cleared at 5.2 seconds";
  EXPECT_EQ(screen_.clears, 1);
  EXPECT_EQ(presenter->toast(), nullptr);
}

TEST_F(ToastTest, ClearingEarlyOrLeavingTheScreenCancelsTheTimerWithoutWriting) {
  auto* presenter = new ToastPresenter(content_, screen_.binding(), 3.2, executor_);
  screen_.message = ToastMessage::make("Copied.");
  presenter->refresh();
  // Clearing the message and refreshing removes the toast and cancels its timer, so ten more
  // seconds write nothing.
  screen_.message.reset();
  presenter->refresh();
  EXPECT_EQ(presenter->toast(), nullptr);
  executor_.advance(10s);
  EXPECT_EQ(screen_.clears, 0) << "the cancelled timer changes nothing";

  screen_.message = ToastMessage::make("Copied again.");
  presenter->refresh();
  // Deleting the presenter cancels the pending clear, so the screen's message stays set.
  delete presenter;  // the screen goes away
  executor_.advance(10s);
  EXPECT_TRUE(screen_.message.has_value());
  EXPECT_EQ(screen_.clears, 0);
}

TEST_F(ToastTest, AMessageSetBeforeThePresenterShowsWithoutAnnouncementAndGetsItsTime) {
  Announcements heard;
  screen_.message = ToastMessage::make("Saved.");
  // The message exists before the presenter does, so the constructor shows it at once and starts
  // its timer then; exactly 3.2 s later it is cleared.
  auto* presenter = new ToastPresenter(content_, screen_.binding(), 3.2, executor_);
  ASSERT_NE(presenter->toast(), nullptr);
  EXPECT_TRUE(heard.texts.empty()) << "not when the presenter is first shown";
  executor_.advance(3200ms);
  EXPECT_FALSE(screen_.message.has_value());
}

TEST_F(ToastTest, EveryNewMessageIsAnnouncedOnceEvenWithTheSameText) {
  Announcements heard;
  auto* presenter = new ToastPresenter(content_, screen_.binding(), 3.2, executor_);
  screen_.message = ToastMessage::make("Opened the destination folder.");
  presenter->refresh();
  // A refresh with the same message object changes nothing and announces nothing.
  presenter->refresh();  // the same message: nothing new
  // make() is called again with identical text; the test expects it to count as a new message and
  // be announced a second time.
  screen_.message = ToastMessage::make("Opened the destination folder.");
  presenter->refresh();
  EXPECT_EQ(heard.texts, (std::vector<QString>{QStringLiteral("Opened the destination folder."),
                                               QStringLiteral("Opened the destination folder.")}));
  QAccessibleInterface* element = QAccessible::queryAccessibleInterface(presenter->toast());
  // The toast is a single static-text element with no children, so a screen reader reads the
  // message and not the icon.
  EXPECT_EQ(element->role(), QAccessible::StaticText);
  EXPECT_EQ(element->childCount(), 0) << "one element; the icon is not read";
}

TEST_F(ToastTest, DurationsAreClampedToWholeNanosecondsBetweenNothingAndADay) {
  struct Case {
    double seconds;
    std::chrono::nanoseconds expected;
  };
  // 24 × 3600 × 10^9 = 86,400,000,000,000 ns, which needs the long long the LL suffix gives.
  const auto day = std::chrono::nanoseconds(24LL * 3600 * 1'000'000'000);
  // 1.5 ns becomes 1 ns, so fractions are dropped rather than rounded up; negative,
  // negative-infinite and NaN inputs become 0; anything from exactly a day upward, including 1e300
  // and infinity, becomes a day.
  const std::vector<Case> cases = {
      {3.2, 3'200'000'000ns},
      {0.0000000015, 1ns},
      {0, 0ns},
      {-1, 0ns},
      {-std::numeric_limits<double>::infinity(), 0ns},
      {std::nan(""), 0ns},
      {1e300, day},
      {std::numeric_limits<double>::infinity(), day},
      {24.0 * 3600, day},
  };
  for (const Case& c : cases) EXPECT_EQ(ToastPresenter::clampedDuration(c.seconds), c.expected) << c.seconds;

  // A negative or undefined duration clears at the next turn of the main loop.
  for (const double seconds : {-5.0, std::nan("")}) {
    // Each pass has its own Screen, and the presenter is deleted before that Screen goes out of
    // scope.
    Screen screen;
    auto* presenter = new ToastPresenter(content_, screen.binding(), seconds, executor_);
    screen.message = ToastMessage::make("Done.");
    presenter->refresh();
    // runPending() runs what is queued without moving the clock, so a 0 ns timer fires here.
    executor_.runPending();
    EXPECT_FALSE(screen.message.has_value()) << seconds;
    delete presenter;
  }
}

TEST_F(ToastTest, APillNearTheBottomEdgeCutToTwoLinesInBothModes) {
  for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    SCOPED_TRACE(testing::modeName(mode));
    Host host(mode, 0);
    auto* content = host.add(new QWidget());
    content->setFixedSize(420, 200);
    Screen screen;
    auto* presenter = new ToastPresenter(content, screen.binding(), 3.2, executor_);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));

    screen.message = ToastMessage::make("Copied.");
    presenter->refresh();
    // Real time is needed because the toast fades in; 200 ms is allowed for that fade.
    QTest::qWait(200);  // the fade of reduced motion
    Toast* toast = presenter->toast();
    // pillRect() is in the toast's coordinates, so it is mapped into the content widget's
    // coordinates before being compared with the content's size.
    const QRect pill(toast->mapTo(content, toast->pillRect().topLeft()), toast->pillRect().size());
    // QRect::bottom() is top + height - 1, so a bottom at height - 1 - 16 leaves 16 rows free
    // below the pill.
    EXPECT_EQ(pill.bottom(), content->height() - 1 - 16) << "16 points above the bottom edge";
    EXPECT_NEAR(pill.center().x(), content->width() / 2, 1) << "centred";
    const QFont font = Theme::font(12.5, FontWeight::medium, TextStyle::body);
    // The pill's width is the text plus 28 (14 on each side) and its height is the line height
    // plus 14 (7 above and below), which is why the text area checked below is the rectangle
    // adjusted by 14 and 7.
    EXPECT_EQ(pill.width(), KitPainting::textWidth(font, QStringLiteral("Copied.")) + 28) << "no icon, no gap";
    EXPECT_EQ(pill.height(), QFontMetrics(font).height() + 14);
    const QImage image = picture(*content);
    // The sample sits half the pill's height in from the left, past the rounded end, and 2 rows
    // below the top, where only the pill's fill (the primary text colour) shows.
    EXPECT_TRUE(
        colorNear(image.pixelColor(pill.left() + pill.height() / 2, pill.top() + 2), Theme::textPrimary.resolved(mode)))
        << "the pill";
    // Somewhere inside the text area, within a tolerance of 10, the glyphs appear in the window's
    // background colour.
    EXPECT_TRUE(containsColor(image, pill.adjusted(14, 7, -14, -7), Theme::background.resolved(mode), 10))
        << "the text in the window's background colour";

    screen.message = ToastMessage::make(
        "The scan report was saved in the folder you chose, next to the photos that were recovered from the card "
        "earlier today, and it lists every photo the scan found.");
    presenter->refresh();
    QTest::qWait(200);
    toast = presenter->toast();
    // The available width is the content width less 48, i.e. 24 on each side; the long message is
    // cut to two lines, and the last one ends with U+2026.
    const QStringList lines = toast->linesFor(content->width() - 48);
    EXPECT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines.back().endsWith(QChar(0x2026)));
    const QRect wide(toast->mapTo(content, toast->pillRect().topLeft()), toast->pillRect().size());
    EXPECT_GE(wide.left(), 24) << "at least 24 points from the sides";
    EXPECT_LE(wide.right(), content->width() - 1 - 24);
    // Two lines take one line height plus one line spacing, plus the same 14 of vertical padding.
    EXPECT_EQ(wide.height(), QFontMetrics(font).height() + QFontMetrics(font).lineSpacing() + 14);
  }
}

}  // namespace
}  // namespace kestrune
