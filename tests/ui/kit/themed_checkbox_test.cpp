/*
 * Tests ThemedCheckbox and ThemedSwitch, two QAbstractButton subclasses drawn by the kit: where a
 * click toggles them, which theme colours they paint in each state and mode, how the switch's knob
 * moves, and what screen readers see. Colour checks sample pictures of the control and compare
 * them with tokens. For a disabled control, the expected colour is the token composited over the
 * window background at the control's disabled opacity. The animation test turns reduced motion
 * off; the other switch test expects the knob at its end at once under reduced motion.
 */
#include "ui/kit/themed_checkbox.hpp"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QSignalSpy>
#include <QTest>

#include <functional>
#include <vector>

#include "kit_fixture.hpp"
#include "ui/kit/kit_painting.hpp"

namespace kestrune {
namespace {

using testing::colorNear;
using testing::composite;
using testing::containsColor;
using testing::Host;
using testing::picture;

// Adds nothing to testing::KitTest; the tests below use it only through TEST_F.
class ThemedToggleTest : public testing::KitTest {};

TEST_F(ThemedToggleTest, AClickOnTheControlTheGapOrTheLabelTogglesAndADisabledOneIgnoresIt) {
  Host host(ThemeMode::light);
  auto* check = host.add(new ThemedCheckbox(QStringLiteral("Skip exact duplicates")), Qt::AlignLeft);
  auto* toggle = host.add(new ThemedSwitch(QStringLiteral("Only intact")), Qt::AlignLeft);
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  struct Case {
    const char* where;
    QAbstractButton* control;
    std::function<QPoint()> point;
  };
  // For each control, one point on the drawn part, one in the 4-point gap beside it, and one on
  // the label. The points are computed lazily, after the controls have been laid out.
  const std::vector<Case> cases = {
      {"check box: the box", check, [&] { return check->boxRect().center(); }},
      {"check box: the gap", check, [&] { return QPoint(ThemedCheckbox::kBoxSize + 4, check->height() / 2); }},
      {"check box: the label", check, [&] { return QPoint(check->width() - 5, check->height() / 2); }},
      {"switch: the label", toggle, [&] { return QPoint(5, toggle->height() / 2); }},
      {"switch: the gap", toggle, [&] { return QPoint(toggle->trackRect().left() - 4, toggle->height() / 2); }},
      {"switch: the track", toggle, [&] { return toggle->trackRect().center(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    const bool before = c.control->isChecked();
    QTest::mouseClick(c.control, Qt::LeftButton, {}, c.point());
    EXPECT_NE(c.control->isChecked(), before);
    // A disabled control keeps the state the first click gave it, which differs from before.
    c.control->setEnabled(false);
    QTest::mouseClick(c.control, Qt::LeftButton, {}, c.point());
    EXPECT_NE(c.control->isChecked(), before) << "disabled: unchanged";
    // Re-enabled here because the next case may click the same control again.
    c.control->setEnabled(true);
  }
}

TEST_F(ThemedToggleTest, CheckBoxColoursFollowTheTableInBothModes) {
  enum class State { off, on, offHovered, disabledOff, disabledOn };
  struct Case {
    const char* name;
    State state;
    const ColorToken* fill;
    // With no border token, the box's edge is expected in the fill colour.
    const ColorToken* border;  // null: none
    const ColorToken* label;
    bool disabled;
  };
  const std::vector<Case> cases = {
      {"off", State::off, &Theme::card, &Theme::textSecondary, &Theme::textPrimary, false},
      {"on", State::on, &Theme::accent, nullptr, &Theme::textPrimary, false},
      {"off, pointer over", State::offHovered, &Theme::controlHover, &Theme::textSecondary, &Theme::textPrimary, false},
      {"disabled, off", State::disabledOff, &Theme::card, &Theme::textSecondary, &Theme::textDisabled, true},
      {"disabled, on", State::disabledOn, &Theme::accent, nullptr, &Theme::textDisabled, true},
  };
  for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << testing::modeName(mode) << ", " << c.name);
      Host host(mode);
      auto* check = host.add(new ThemedCheckbox(QStringLiteral("Use original names")), Qt::AlignLeft);
      host.show();
      // The state is set before the hover and before disabling, so each case starts from the right
      // check state.
      check->setChecked(c.state == State::on || c.state == State::disabledOn);
      if (c.state == State::offHovered) testing::hover(check);
      if (c.disabled) check->setEnabled(false);
      const QColor background = Theme::background.resolved(mode);
      // A disabled control is drawn at kDisabledOpacity over the window background.
      const qreal opacity = c.disabled ? ThemedCheckbox::kDisabledOpacity : 1.0;
      const QImage image = picture(*check);
      const QRect box = check->boxRect();
      EXPECT_EQ(box.size(), QSize(14, 14));
      const QColor fill = composite(background, c.fill->resolved(mode), opacity);
      // 3 pixels inside the box's left edge, which lands in the fill.
      EXPECT_TRUE(colorNear(image.pixelColor(box.left() + 3, box.center().y()), fill)) << "fill";
      // Without a border, the edge pixel shows the fill instead.
      const QColor edge = c.border != nullptr ? composite(background, c.border->resolved(mode), opacity) : fill;
      EXPECT_TRUE(colorNear(image.pixelColor(box.left(), box.center().y()), edge)) << "left edge";
      if (c.state == State::on) {
        // Insets the box by 3 on each side, the area where the check mark is drawn in onAccent
        // with a tolerance of 40.
        const QRect mark = box.adjusted(3, 3, -3, -3);
        EXPECT_TRUE(containsColor(image, mark, Theme::onAccent.resolved(mode), 40)) << "the check mark";
      }
      // The label is everything to the right of the box and the spacing after it.
      const QRect label(ThemedCheckbox::kBoxSize + ThemedCheckbox::kSpacing, 0,
                        check->width() - ThemedCheckbox::kBoxSize - ThemedCheckbox::kSpacing, check->height());
      // The label colour is checked without compositing: disabled labels switch to textDisabled
      // rather than fading.
      EXPECT_TRUE(containsColor(image, label, c.label->resolved(mode))) << "label, never dimmed";
    }
  }
}

TEST_F(ThemedToggleTest, SwitchTrackAndKnobInBothModes) {
  for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    SCOPED_TRACE(testing::modeName(mode));
    Host host(mode);
    auto* toggle = host.add(new ThemedSwitch(QStringLiteral("Only intact")), Qt::AlignLeft);
    host.show();
    const QRect track = toggle->trackRect();
    // The track is 30 by 18.
    EXPECT_EQ(track.size(), QSize(30, 18));
    EXPECT_EQ(track.left(), KitPainting::textWidth(Theme::Typography::body(), QStringLiteral("Only intact")) + 8)
        << "8 points after the label";
    // The 14-point knob sits 2 points inside the track's leading end when off.
    EXPECT_EQ(toggle->knobRect(), QRectF(track.left() + 2, track.top() + 2, 14, 14)) << "off: at the leading end";
    QImage image = picture(*toggle);
    const int middle = track.center().y();
    // Near the right end of an off track, only the track colour shows.
    EXPECT_TRUE(colorNear(image.pixelColor(track.right() - 4, middle), Theme::textDisabled.resolved(mode))) << "off";
    // left + 9 falls inside the knob, which spans left + 2 to left + 15.
    EXPECT_TRUE(colorNear(image.pixelColor(track.left() + 9, middle), Theme::card.resolved(mode))) << "knob";

    toggle->setChecked(true);
    // right() + 1 is the track's exclusive end, so the knob starts at left + 30 − 2 − 14, that is
    // left + 14.
    EXPECT_EQ(toggle->knobRect(), QRectF(track.right() + 1 - 2 - 14, track.top() + 2, 14, 14))
        << "on: at the trailing end, at once under reduced motion";
    image = picture(*toggle);
    EXPECT_TRUE(colorNear(image.pixelColor(track.left() + 4, middle), Theme::accent.resolved(mode))) << "on";
    // right − 8 falls inside the knob, which spans right − 15 to right − 2.
    EXPECT_TRUE(colorNear(image.pixelColor(track.right() - 8, middle), Theme::card.resolved(mode))) << "knob";

    toggle->setEnabled(false);
    image = picture(*toggle);
    const QColor background = Theme::background.resolved(mode);
    // A disabled track is the accent colour composited at kDisabledOpacity.
    EXPECT_TRUE(colorNear(image.pixelColor(track.left() + 4, middle),
                          composite(background, Theme::accent.resolved(mode), ThemedSwitch::kDisabledOpacity)));
    // Searches only the area before the 8-point gap, so the track cannot supply the colour.
    EXPECT_TRUE(
        containsColor(image, QRect(0, 0, track.left() - 8, toggle->height()), Theme::textDisabled.resolved(mode)))
        << "the label in the disabled colour";
  }
}

TEST_F(ThemedToggleTest, TheSwitchEasesOutUnlessMotionIsReduced) {
  Motion::setReducesMotion(false);
  Host host(ThemeMode::light);
  auto* toggle = host.add(new ThemedSwitch(QStringLiteral("Only intact")), Qt::AlignLeft);
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  const qreal start = toggle->knobRect().left();
  toggle->setChecked(true);
  // Immediately after setChecked, the animated knob has not moved yet.
  EXPECT_EQ(toggle->knobRect().left(), start) << "the knob starts where it was";
  // Waits the full state-change duration plus 120 milliseconds of margin.
  QTest::qWait(Motion::kStateChangeMilliseconds + 120);
  // The knob travels 12 points, from left + 2 to left + 14 of the track.
  EXPECT_EQ(toggle->knobRect().left(), start + 12) << "and ends at the trailing end";
}

TEST_F(ThemedToggleTest, ScreenReadersMeetAnOrdinaryCheckBoxBoundToTheSameValue) {
  Host host(ThemeMode::light);
  auto* check = host.add(new ThemedCheckbox(QStringLiteral("Skip exact duplicates")), Qt::AlignLeft);
  auto* toggle = host.add(new ThemedSwitch(QStringLiteral("Only intact")), Qt::AlignLeft);
  host.show();
  for (QAbstractButton* control : std::vector<QAbstractButton*>{check, toggle}) {
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(control);
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->role(), QAccessible::CheckBox);
    EXPECT_EQ(element->text(QAccessible::Name), control->text());
    EXPECT_FALSE(element->state().checked);
    // The toggle action flips the control, as a click would.
    element->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_TRUE(control->isChecked());
    EXPECT_TRUE(element->state().checked);
    // The drawn box or track is not exposed as an accessible child.
    EXPECT_EQ(element->childCount(), 0) << "the drawn box or track is not a second element";
  }
}

}  // namespace
}  // namespace kestrune
