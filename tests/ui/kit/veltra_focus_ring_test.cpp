/*
 * Checks the focus ring that kit controls show under keyboard focus. One ring, reached through
 * VeltraFocusRing::shown(), appears only for Tab-reason focus. It sits as a sibling of its target,
 * four points outside the target's ring shape, and moves with focus or goes when focus leaves. The
 * tests also check that presses fall through the ring to whatever lies beneath, that screen
 * readers don't see it, and that each control kind gives its shape through FocusRingTarget, saving
 * one side-by-side picture sheet per mode.
 */
#include "ui/kit/veltra_focus_ring.hpp"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QMouseEvent>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>

#include "kit_fixture.hpp"
#include "screenshots.hpp"
#include "ui/kit/segmented_picker.hpp"
#include "ui/kit/themed_checkbox.hpp"
#include "ui/kit/veltra_button.hpp"

namespace kestrune {
namespace {

using testing::colorNear;
using testing::Host;
using testing::picture;

// Adds nothing to KitTest, so these tests get its saved and restored mode, palette and
// reduced-motion setting.
class VeltraFocusRingTest : public testing::KitTest {};

// A parent that counts the presses that reach it.
class PressCounter : public QWidget {
 public:
  // Counts presses handled by this widget itself, so it stays 0 while a child on top accepts them.
  int presses = 0;

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    ++presses;
    // Accepting ends the press here, so nothing further up the parent chain sees it.
    event->accept();
  }
};

TEST_F(VeltraFocusRingTest, DrawnFourPointsOutsideOnlyWhileFocusedInBothModes) {
  for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    SCOPED_TRACE(testing::modeName(mode));
    // The 24-point margin leaves room inside the window for a ring that reaches 4 points past the
    // button.
    Host host(mode, 24);
    auto* other = host.add(new VeltraButton(QStringLiteral("Other"), SecondaryButtonStyle{}), Qt::AlignLeft);
    auto* button = host.add(new VeltraButton(QStringLiteral("Scan"), PrimaryButtonStyle{VeltraControlSize::compact}),
                            Qt::AlignLeft);
    host.showActive();
    const QRect before = button->geometry();
    // Opening the window may focus a control, but not for the Tab reason, so no ring is expected
    // yet.
    EXPECT_EQ(VeltraFocusRing::shown(), nullptr) << "opening the window focuses a control without a ring";

    // focusByKeyboard clears focus first, so even a control the window already focused gets a
    // fresh Tab-reason focus-in.
    testing::focusByKeyboard(button);
    VeltraFocusRing* ring = VeltraFocusRing::shown();
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(ring->target(), button);
    EXPECT_EQ(ring->parentWidget(), button->parentWidget()) << "a sibling of the control";
    // A compact button 28 high plus 4 on each side gives 36; the rectangle is in the shared
    // parent's coordinates, which are the host's here.
    EXPECT_EQ(ring->geometry(), button->geometry().adjusted(-4, -4, 4, 4)) << "36 high around a 28-high button";
    EXPECT_EQ(button->geometry(), before) << "the control keeps its layout size";

    // The 2-point band from 4 to 2 points outside, then a 2-point gap.
    const QColor background = Theme::background.resolved(mode);
    const QColor ringColor = Theme::focusRing.resolved(mode);
    // The ring lives in the host, so only a grab of the whole host shows it; button geometry is
    // already in host coordinates.
    const QImage image = picture(host);
    const int middle = button->geometry().center().y();
    const int left = button->geometry().left();
    // Along the button's vertical centre, columns left-4 and left-3 are the 2-point band, left-2
    // and left-1 the gap, and left-5 plain background; colorNear allows 2 per channel for
    // antialiasing.
    EXPECT_TRUE(colorNear(image.pixelColor(left - 4, middle), ringColor));
    EXPECT_TRUE(colorNear(image.pixelColor(left - 3, middle), ringColor));
    EXPECT_TRUE(colorNear(image.pixelColor(left - 2, middle), background)) << "the gap";
    EXPECT_TRUE(colorNear(image.pixelColor(left - 1, middle), background)) << "the gap";
    EXPECT_TRUE(colorNear(image.pixelColor(left - 5, middle), background)) << "nothing beyond the ring";
    // Also checks the top edge, so the band runs around the button and not only down its left
    // side.
    EXPECT_TRUE(colorNear(image.pixelColor(button->geometry().center().x(), button->geometry().top() - 4), ringColor));

    // Tab-reason focus on the other button moves the one ring; the band pixel beside the first
    // button must go back to background.
    other->setFocus(Qt::TabFocusReason);
    ASSERT_NE(VeltraFocusRing::shown(), nullptr);
    EXPECT_EQ(VeltraFocusRing::shown()->target(), other) << "the one ring follows focus";
    EXPECT_TRUE(colorNear(picture(host).pixelColor(left - 3, middle), background)) << "gone from the first";
    // With no control focused, shown() returns null.
    other->clearFocus();
    EXPECT_EQ(VeltraFocusRing::shown(), nullptr);
  }
}

TEST_F(VeltraFocusRingTest, ClicksOnTheRingReachWhatLiesBeneath) {
  PressCounter window;
  new ThemedWindowStyler(&window, {ThemeMode::light, false, true, false});
  window.resize(200, 100);
  auto* button = new VeltraButton(QStringLiteral("Scan"), PrimaryButtonStyle{VeltraControlSize::compact}, &window);
  // The button's left edge is at x = 40, so its ring spans x 36 to 43 on that side: band at 36 and
  // 37, gap at 38 and 39.
  button->move(40, 30);
  button->resize(button->sizeHint());
  window.show();
  window.activateWindow();
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  testing::focusByKeyboard(button);
  ASSERT_NE(VeltraFocusRing::shown(), nullptr);
  QSignalSpy clicks(button, &QAbstractButton::clicked);

  // Through the window, as the pointer would: the toolkit finds the widget under it.
  QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, QPoint(40 - 3, 30 + 14));
  EXPECT_EQ(window.presses, 1) << "the press went through the ring to the window";
  EXPECT_EQ(clicks.count(), 0);
  // x = 50 is inside the button, so this press and release click it once.
  QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, QPoint(40 + 10, 30 + 14));
  EXPECT_EQ(clicks.count(), 1);
}

TEST_F(VeltraFocusRingTest, SurroundsTheBoxOfACheckBoxAndIsNotSeenByScreenReaders) {
  Host host(ThemeMode::light, 24);
  auto* check = host.add(new ThemedCheckbox(QStringLiteral("Skip exact duplicates")), Qt::AlignLeft);
  host.showActive();
  testing::focusByKeyboard(check);
  VeltraFocusRing* ring = VeltraFocusRing::shown();
  ASSERT_NE(ring, nullptr);
  // boxRect is in the checkbox's own coordinates; mapping it into the host gives its place next to
  // the ring, which is the checkbox's sibling there.
  const QRect box(check->mapTo(&host, check->boxRect().topLeft()), check->boxRect().size());
  EXPECT_EQ(ring->geometry(), box.adjusted(-4, -4, 4, 4)) << "around the box, not the label";

  // Walks only the window's direct accessible children, none of which may be the ring.
  QAccessibleInterface* window = QAccessible::queryAccessibleInterface(&host);
  ASSERT_NE(window, nullptr);
  for (int i = 0; i < window->childCount(); ++i) {
    QAccessibleInterface* child = window->child(i);
    ASSERT_NE(child, nullptr);
    EXPECT_NE(child->object(), ring) << "the ring is not an accessible element";
  }
}

TEST_F(VeltraFocusRingTest, EveryKindOfControlShowsTheRingAroundItsShapeInBothModes) {
  for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    SCOPED_TRACE(testing::modeName(mode));
    Host host(mode, 16);
    // Backs the picker: its getter and setter read and write this variant, which starts on the
    // second option.
    QVariant size = QStringLiteral("medium");
    std::vector<QWidget*> controls = {
        host.add(new VeltraButton(QStringLiteral("Scan for Photos"), PrimaryButtonStyle{}), Qt::AlignLeft),
        host.add(new VeltraButton(QStringLiteral("Settings"), GhostButtonStyle{VeltraControlSize::compact, true}),
                 Qt::AlignLeft),
        host.add(new VeltraButton(QStringLiteral("Card unreliable"), PillButtonStyle{PillButtonStyle::Tone::warning}),
                 Qt::AlignLeft),
        nullptr,
        host.add(new ThemedCheckbox(QStringLiteral("Skip exact duplicates")), Qt::AlignLeft),
        host.add(new ThemedSwitch(QStringLiteral("Only intact")), Qt::AlignLeft),
    };
    // The second entry is a ghost button, so the cast holds; a symbol makes that control show it.
    static_cast<VeltraButton*>(controls[1])->setSymbol("gearshape");
    auto* picker =
        host.add(new SegmentedPicker(QStringLiteral("Size"),
                                     {[&size] { return size; }, [&size](const QVariant& v) { size = v; }},
                                     {{QStringLiteral("small"), QStringLiteral("Small"), std::nullopt, std::nullopt},
                                      {QStringLiteral("medium"), QStringLiteral("Medium"), std::nullopt, std::nullopt}},
                                     SegmentedPicker::Presentation::titleOnly, VeltraControlSize::compact),
                 Qt::AlignLeft);
    // The ring is checked around the picker's first segment, the control that takes focus here.
    controls[3] = picker->segmentButton(0);
    host.showActive();

    // One picture per focused control, side by side.
    const QSize one = host.size();
    // One host-sized picture per control across a single row: six controls give a sheet six hosts
    // wide.
    QImage sheet(one.width() * static_cast<int>(controls.size()), one.height(), QImage::Format_RGB32);
    QPainter painter(&sheet);
    for (std::size_t i = 0; i < controls.size(); ++i) {
      testing::focusByKeyboard(controls[i]);
      VeltraFocusRing* ring = VeltraFocusRing::shown();
      ASSERT_NE(ring, nullptr) << i;
      // Each control here is expected to implement FocusRingTarget; its focusRingShape is in its
      // own coordinates and gets mapped into the ring's parent.
      const auto* shape = dynamic_cast<FocusRingTarget*>(controls[i]);
      const QRect around(controls[i]->mapTo(ring->parentWidget(), shape->focusRingShape().topLeft()),
                         shape->focusRingShape().size());
      EXPECT_EQ(ring->geometry(), around.adjusted(-4, -4, 4, 4)) << i;
      // Control i's picture goes at x = i × host width.
      painter.drawImage(static_cast<int>(i) * one.width(), 0, picture(host));
    }
    // Painting ends before the save so the sheet is complete.
    painter.end();
    // One file per mode, written under the build's UI artefacts folder.
    const QString path =
        QStringLiteral(KESTRUNE_UI_ARTEFACTS_DIR) + QStringLiteral("/kit-focus-%1.png").arg(testing::modeName(mode));
    EXPECT_TRUE(sheet.save(path, "PNG"));
  }
}

}  // namespace
}  // namespace kestrune
