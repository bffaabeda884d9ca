/*
 * Checks VeltraProgressBar. An absent value or any double becomes a fill rectangle and an
 * accessible value text. The tests also cover the track and fill colours in both modes, and the
 * indeterminate sweep, which runs only while shown with motion allowed and ends on hide or when a
 * value is set. The last test covers the eased move from one value to the next. KitTest turns
 * reduced motion on, so states show at once unless a test turns it off.
 */
#include "ui/kit/veltra_progress_bar.hpp"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QTest>

#include <cmath>
#include <limits>
#include <vector>

#include "kit_fixture.hpp"

namespace kestrune {
namespace {

using testing::colorNear;
using testing::Host;
using testing::picture;

class VeltraProgressBarTest : public testing::KitTest {};

TEST_F(VeltraProgressBarTest, TheFillAndTheAccessibleValueFollowTheClampedFraction) {
  // One row per input: the value set, the fill width expected in a 300-point bar and the
  // accessible value text.
  struct Case {
    std::optional<double> value;
    qreal fillWidth;  // in a 300-point bar
    const char* spoken;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Values are clamped to 0 through 1, and NaN counts as 0. 0.999 fills 299.7 but is spoken as
  // 99%, so speech truncates. The fill never drops below 4 points, which is why 0.001 still shows
  // 4. No value rests at 90 points with nothing spoken.
  const std::vector<Case> cases = {
      {0.0, 4, "0%"},         {-0.5, 4, "0%"},    {0.5, 150, "50%"},
      {0.999, 299.7, "99%"},  {1.0, 300, "100%"}, {7.0, 300, "100%"},
      {0.001, 4, "0%"},       {nan, 4, "0%"},     {std::numeric_limits<double>::infinity(), 300, "100%"},
      {std::nullopt, 90, ""},
  };
  // A zero margin makes the bar exactly as wide as the 300-point host.
  Host host(ThemeMode::light, 0);
  host.setFixedWidth(300);
  auto* bar = host.add(new VeltraProgressBar(std::nullopt, QStringLiteral("Scan progress")));
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  ASSERT_EQ(bar->width(), 300);
  // One accessible interface is kept for every case, so the bar must update the value text of the
  // same element.
  QAccessibleInterface* element = QAccessible::queryAccessibleInterface(bar);
  EXPECT_EQ(element->role(), QAccessible::ProgressBar);
  EXPECT_EQ(element->text(QAccessible::Name), QLatin1String("Scan progress")) << "the label, verbatim";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? std::to_string(*c.value) : std::string("none"));
    bar->setValue(c.value);
    EXPECT_NEAR(bar->fillRect().width(), c.fillWidth, 0.001);
    // Both the determinate fill and the resting indeterminate segment start at the leading edge.
    EXPECT_EQ(bar->fillRect().left(), 0) << "the fill is not offset, the resting segment neither";
    EXPECT_EQ(element->text(QAccessible::Value), QString::fromLatin1(c.spoken));
    EXPECT_EQ(bar->height(), 4);
  }
  // The bar is one accessible element with no parts inside it.
  EXPECT_EQ(element->childCount(), 0);
}

TEST_F(VeltraProgressBarTest, TrackAndFillColoursInBothModes) {
  for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    SCOPED_TRACE(testing::modeName(mode));
    Host host(mode, 0);
    host.setFixedWidth(200);
    auto* bar = host.add(new VeltraProgressBar(0.5, QStringLiteral("Copy progress")));
    host.show();
    // At 200 wide and value 0.5 the fill ends at x = 100, so x = 50 is fill and x = 150 is track;
    // y = 2 is mid-height of the 4-high bar.
    const QImage image = picture(*bar);
    EXPECT_TRUE(colorNear(image.pixelColor(50, 2), Theme::accent.resolved(mode)));
    EXPECT_TRUE(colorNear(image.pixelColor(150, 2), Theme::control.resolved(mode)));
  }
}

TEST_F(VeltraProgressBarTest, TheIndeterminateSweepRunsOnlyWhileShownAndNeverUnderReducedMotion) {
  Host host(ThemeMode::light, 0);
  host.setFixedWidth(300);
  auto* bar = host.add(new VeltraProgressBar(std::nullopt, QStringLiteral("Scanning")));
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  // KitTest turned reduced motion on, so the bar stays still at the leading edge.
  EXPECT_FALSE(bar->isSweeping()) << "reduced motion: at rest at the leading edge";
  EXPECT_EQ(bar->fillRect(), QRectF(0, 0, 90, 4));

  // A new bar is built after motion is allowed, so it starts sweeping as soon as it is shown.
  Motion::setReducesMotion(false);
  Host moving(ThemeMode::light, 0);
  moving.setFixedWidth(300);
  auto* sweeping = moving.add(new VeltraProgressBar(std::nullopt, QStringLiteral("Scanning")));
  moving.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&moving));
  EXPECT_TRUE(sweeping->isSweeping());
  // Halfway through one sweep, the segment has left the leading edge but stays inside the
  // 300-point bar.
  QTest::qWait(VeltraProgressBar::kSweepMilliseconds / 2);
  EXPECT_GT(sweeping->fillRect().left(), 0) << "on its way to the trailing edge";
  EXPECT_LE(sweeping->fillRect().right(), 300.001);
  // Hiding stops the sweep and showing starts it again, so the animation runs only while the bar
  // is visible.
  sweeping->hide();
  EXPECT_FALSE(sweeping->isSweeping()) << "stops when hidden";
  sweeping->show();
  EXPECT_TRUE(sweeping->isSweeping());
  sweeping->setValue(0.25);
  EXPECT_FALSE(sweeping->isSweeping()) << "a value ends the sweep";

  // A bar that comes on screen with a value and loses it later rests at the leading edge.
  Host later(ThemeMode::light, 0);
  later.setFixedWidth(300);
  auto* determinate = later.add(new VeltraProgressBar(0.4, QStringLiteral("Export")));
  later.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&later));
  // Losing the value after first being shown with one gives the same resting segment as above, not
  // a sweep.
  determinate->setValue(std::nullopt);
  EXPECT_FALSE(determinate->isSweeping());
  EXPECT_EQ(determinate->fillRect(), QRectF(0, 0, 90, 4));
}

TEST_F(VeltraProgressBarTest, ValueChangesEaseOutUnlessMotionIsReduced) {
  Motion::setReducesMotion(false);
  Host host(ThemeMode::light, 0);
  host.setFixedWidth(200);
  auto* bar = host.add(new VeltraProgressBar(0.0, QStringLiteral("Scan progress")));
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  bar->setValue(1.0);
  // Right after the change the fill is still under half of 200, so it moves from the old width
  // rather than jumping.
  EXPECT_LT(bar->fillRect().width(), 100) << "starts from where it was";
  // After the state-change duration plus 120 ms of slack, the fill has reached the full 200.
  QTest::qWait(Motion::kStateChangeMilliseconds + 120);
  EXPECT_EQ(bar->fillRect().width(), 200);
}

}  // namespace
}  // namespace kestrune
