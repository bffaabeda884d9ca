/*
 * Tests VeltraButton: its size hint for each style and control size, its growth with the desktop's
 * text scale, its fill, border and label colours against a state table in both modes, its optional
 * key cap, hit testing limited to the rounded shape, literal ampersands, eased hover transitions,
 * and keyboard focus. Most tests put buttons in a Host, show it, drive a state through put() or
 * testing::hover(), and then check sizeHint(), cornerRadius(), targetLook(), rendered pixels, the
 * accessibility interface or the clicked signal. Sizes are derived from the title font, which
 * differs for primary buttons, so the expected widths recompute the title's advance with that same
 * font.
 */
#include "ui/kit/veltra_button.hpp"

#include <gtest/gtest.h>

#include <QFontMetricsF>

#include <QAccessible>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>
#include <cmath>

#include <vector>

#include "kit_fixture.hpp"
#include "screenshots.hpp"
#include "ui/kit/application_theme.hpp"
#include "ui/kit/key_cap.hpp"

namespace kestrune {
namespace {

using testing::colorNear;
using testing::composite;
using testing::Host;
using testing::picture;

class VeltraButtonTest : public testing::KitTest {};

TEST_F(VeltraButtonTest, SizesFollowTheKindAndSize) {
  struct Case {
    const char* name;
    VeltraButtonStyle style;
    bool symbol;
    int height;
    int padding;       // each side of the label
    int minimumWidth;  // icon-only: equal to the height
    qreal radius;
  };
  // Compact controls are 28 tall with 10 of padding per side, main ones 36 with 16; icon-only
  // ghosts are square at their height; pills are 28 tall with radius 14, half the height, so their
  // ends are round.
  const std::vector<Case> cases = {
      {"compact primary", PrimaryButtonStyle{VeltraControlSize::compact}, false, 28, 10, 0, 6},
      {"main primary", PrimaryButtonStyle{VeltraControlSize::main}, false, 36, 16, 0, 6},
      {"compact secondary", SecondaryButtonStyle{VeltraControlSize::compact}, false, 28, 10, 0, 6},
      {"main secondary", SecondaryButtonStyle{VeltraControlSize::main}, false, 36, 16, 0, 6},
      {"compact ghost", GhostButtonStyle{VeltraControlSize::compact, false}, false, 28, 10, 0, 6},
      {"main ghost", GhostButtonStyle{VeltraControlSize::main, false}, true, 36, 16, 0, 6},
      {"compact icon-only ghost", GhostButtonStyle{VeltraControlSize::compact, true}, true, 28, 0, 28, 6},
      {"main icon-only ghost", GhostButtonStyle{VeltraControlSize::main, true}, true, 36, 0, 36, 6},
      {"neutral pill", PillButtonStyle{PillButtonStyle::Tone::neutral}, false, 28, 10, 0, 14},
      {"warning pill", PillButtonStyle{PillButtonStyle::Tone::warning}, false, 28, 10, 0, 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The button has no parent and is never shown; its size hint is still computed.
    VeltraButton button(QStringLiteral("Scan"), c.style);
    if (c.symbol) button.setSymbol("gearshape");
    const QSize hint = button.sizeHint();
    EXPECT_EQ(hint.height(), c.height);
    EXPECT_EQ(button.cornerRadius(), c.radius);
    const bool primary = std::holds_alternative<PrimaryButtonStyle>(c.style);
    // Primary buttons use 13-point semibold and all the others the control typeface, so the
    // expected title width must be measured with the same font.
    const QFont font = primary ? Theme::font(13, FontWeight::semibold, TextStyle::body) : Theme::Typography::control();
    // The advance is rounded up to whole pixels, e.g. 27.3 becomes 28.
    const int title = static_cast<int>(std::ceil(QFontMetricsF(font).horizontalAdvance(QStringLiteral("Scan"))));
    if (c.minimumWidth > 0) {
      EXPECT_EQ(hint.width(), c.minimumWidth) << "a symbol alone, no padding";
    } else {
      // A symbol adds a 14-pixel icon and a 6-pixel gap, so the main ghost with a symbol expects
      // 20 + title + 2 × 16.
      const int symbol = c.symbol ? 14 + 6 : 0;
      EXPECT_EQ(hint.width(), symbol + title + 2 * c.padding);
    }
  }
}

TEST_F(VeltraButtonTest, ALongTitleStaysOnOneLineAndTheButtonGrows) {
  VeltraButton shortOne(QStringLiteral("Scan"), PrimaryButtonStyle{VeltraControlSize::compact});
  VeltraButton longOne(QStringLiteral("Scan the whole card again from its very first sector"),
                       PrimaryButtonStyle{VeltraControlSize::compact});
  // The long title widens the hint by more than 200 pixels while the height stays 28, which shows
  // it is not wrapped.
  EXPECT_GT(longOne.sizeHint().width(), shortOne.sizeHint().width() + 200);
  EXPECT_EQ(longOne.sizeHint().height(), 28);
}

// With the desktop's text half as large again, a titled button grows as tall as its title needs,
// keeping the room around the title it had; one with a symbol alone keeps its size, as the symbol
// does. Back at 1, all are as before. (The results screen's test follows buttons that live
// through the change.)
TEST_F(VeltraButtonTest, TitledButtonsGrowTallerWithTheDesktopsTextAndShrinkBack) {
  // The four buttons cover a compact secondary, a main primary with a key cap, a pill and an
  // icon-only ghost.
  VeltraButton compact(QStringLiteral("Choose Folder…"), SecondaryButtonStyle{VeltraControlSize::compact});
  VeltraButton main(QStringLiteral("Recover 3 Photos"), PrimaryButtonStyle{});
  main.setKeyCap(QString::fromUtf8("\u2318R"));
  VeltraButton pill(QStringLiteral("Resume"), PillButtonStyle{});
  VeltraButton icon(QString(), GhostButtonStyle{VeltraControlSize::compact, true});
  icon.setSymbol("gearshape");
  // The room is the hint's height minus the title font's line height, i.e. the vertical space
  // around the title; with a 16-pixel line, a 28-pixel button would have 12.
  const auto room = [](const VeltraButton& button) {
    const bool primary = button.kind().look == VeltraButtonKind::Look::primary;
    const QFont font = primary ? Theme::font(13, FontWeight::semibold, TextStyle::body) : Theme::Typography::control();
    return button.sizeHint().height() - QFontMetricsF(font).height();
  };
  EXPECT_EQ(compact.sizeHint().height(), 28);
  EXPECT_EQ(main.sizeHint().height(), 36);
  const qreal compactRoom = room(compact);
  const qreal mainRoom = room(main);

  // The scale is global and is changed while these buttons already exist, so their hints must be
  // recomputed; it is set back to 1 further down.
  applyTextScale(1.5);
  EXPECT_GT(compact.sizeHint().height(), 28);
  EXPECT_GT(main.sizeHint().height(), 36);
  // The title keeps at least the room above and below it that it had at 1.
  EXPECT_GE(room(compact), compactRoom - 0.5);
  EXPECT_GE(room(main), mainRoom - 0.5);
  // The pill keeps the compact height and stays fully round at the new height.
  EXPECT_EQ(pill.sizeHint().height(), compact.sizeHint().height());
  EXPECT_DOUBLE_EQ(pill.cornerRadius(), pill.sizeHint().height() / 2.0);
  // The icon-only button stays 28 by 28 however large the text gets.
  EXPECT_EQ(icon.sizeHint(), QSize(28, 28));
  {
    Host host(ThemeMode::light);
    for (VeltraButton* button : {&compact, &main, &pill, &icon}) host.add(button, Qt::AlignLeft);
    host.show();
    // Lets the layout and painting settle before the screenshot is taken.
    QApplication::processEvents();
    testing::saveScreenshot(host, "veltra-button-text-150");
    // These buttons live on the stack, so they are detached before the host, as their Qt parent,
    // is destroyed and would otherwise delete them.
    for (VeltraButton* button : {&compact, &main, &pill, &icon}) button->setParent(nullptr);
  }

  applyTextScale(1);
  EXPECT_EQ(compact.sizeHint().height(), 28);
  EXPECT_EQ(main.sizeHint().height(), 36);
  EXPECT_EQ(pill.sizeHint().height(), 28);
  EXPECT_DOUBLE_EQ(pill.cornerRadius(), 14);
}

// disabledHovered checks that the pointer over a disabled button does not change its look.
enum class State { idle, hovered, pressed, disabled, disabledHovered };

// Names a state for trace messages; a value outside the enum gets an empty name.
const char* stateName(State state) {
  switch (state) {
    case State::idle:
      return "idle";
    case State::hovered:
      return "hovered";
    case State::pressed:
      return "pressed";
    case State::disabled:
      return "disabled";
    case State::disabledHovered:
      return "disabled, pointer over it";
  }
  return "";
}

// Drives the button into a state: pressed through setDown() with no mouse event, and
// disabledHovered by disabling before hovering.
void put(VeltraButton& button, State state) {
  switch (state) {
    case State::idle:
      break;
    case State::hovered:
      testing::hover(&button);
      break;
    case State::pressed:
      button.setDown(true);
      break;
    case State::disabled:
      button.setEnabled(false);
      break;
    case State::disabledHovered:
      button.setEnabled(false);
      testing::hover(&button);
      break;
  }
}

TEST_F(VeltraButtonTest, FillBorderAndLabelColoursFollowTheStateTableInBothModes) {
  struct Case {
    VeltraButtonStyle style;
    State state;
    const ColorToken* fill;  // null: no fill, the window shows through
    qreal fillOpacity;
    const ColorToken* label;
    bool border;
  };
  const ColorToken* none = nullptr;
  // Primary hover and press lighten the accent by opacity (0.92, 0.82) rather than changing
  // colour; disabled rows keep the idle look, because the dimming is applied to the whole button
  // through kDisabledOpacity below; ghosts have no fill at rest.
  const std::vector<Case> cases = {
      {PrimaryButtonStyle{}, State::idle, &Theme::accent, 1.0, &Theme::onAccent, false},
      {PrimaryButtonStyle{}, State::hovered, &Theme::accent, 0.92, &Theme::onAccent, false},
      {PrimaryButtonStyle{}, State::pressed, &Theme::accent, 0.82, &Theme::onAccent, false},
      {PrimaryButtonStyle{}, State::disabled, &Theme::accent, 1.0, &Theme::onAccent, false},
      {PrimaryButtonStyle{}, State::disabledHovered, &Theme::accent, 1.0, &Theme::onAccent, false},
      {SecondaryButtonStyle{}, State::idle, &Theme::card, 1.0, &Theme::textPrimary, true},
      {SecondaryButtonStyle{}, State::hovered, &Theme::controlHover, 1.0, &Theme::textPrimary, true},
      {SecondaryButtonStyle{}, State::pressed, &Theme::controlHover, 1.0, &Theme::textPrimary, true},
      {SecondaryButtonStyle{}, State::disabled, &Theme::card, 1.0, &Theme::textPrimary, true},
      {SecondaryButtonStyle{}, State::disabledHovered, &Theme::card, 1.0, &Theme::textPrimary, true},
      {GhostButtonStyle{}, State::idle, none, 1.0, &Theme::textSecondary, false},
      {GhostButtonStyle{}, State::hovered, &Theme::control, 1.0, &Theme::textPrimary, false},
      {GhostButtonStyle{}, State::pressed, &Theme::controlHover, 1.0, &Theme::textPrimary, false},
      {GhostButtonStyle{}, State::disabled, none, 1.0, &Theme::textSecondary, false},
      {GhostButtonStyle{}, State::disabledHovered, none, 1.0, &Theme::textSecondary, false},
      {PillButtonStyle{PillButtonStyle::Tone::neutral}, State::idle, &Theme::control, 1.0, &Theme::textPrimary, false},
      {PillButtonStyle{PillButtonStyle::Tone::neutral}, State::hovered, &Theme::controlHover, 1.0, &Theme::textPrimary,
       false},
      {PillButtonStyle{PillButtonStyle::Tone::warning}, State::pressed, &Theme::controlHover, 1.0, &Theme::warning,
       false},
      {PillButtonStyle{PillButtonStyle::Tone::warning}, State::disabled, &Theme::control, 1.0, &Theme::warning, false},
  };
  for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      // A fresh host for each case keeps hover, press and disabled state from carrying over.
      Host host(mode);
      auto* button = host.add(new VeltraButton(QStringLiteral("Recover"), c.style));
      host.show();
      put(*button, c.state);
      SCOPED_TRACE(::testing::Message() << testing::modeName(mode) << " case " << i << " " << stateName(c.state));
      const QColor background = Theme::background.resolved(mode);
      const bool disabled = c.state == State::disabled || c.state == State::disabledHovered;
      const qreal opacity = disabled ? VeltraButton::kDisabledOpacity : 1.0;
      // The expected fill is the token blended over the background at fillOpacity times the
      // disabled opacity, e.g. a pressed primary at 0.82 × 1.0.
      const QColor fill =
          c.fill != nullptr ? composite(background, c.fill->resolved(mode), c.fillOpacity * opacity) : background;
      const QImage image = picture(*button);
      const int middle = image.height() / 2;
      // Column 4 at mid-height lies inside the rounded corner and the 1-point border.
      EXPECT_TRUE(colorNear(image.pixelColor(4, middle), fill)) << "fill";
      // The border is a 1-point line inside the edge over the fill, dimmed with the button as one.
      const QColor edge = c.border ? composite(background, Theme::border.resolved(mode), opacity) : fill;
      EXPECT_TRUE(colorNear(image.pixelColor(image.width() / 2, 0), edge)) << "top edge";
      EXPECT_TRUE(colorNear(image.pixelColor(image.width() / 2, image.height() - 1), edge)) << "bottom edge";
      // The label is checked through targetLook(), the look the button is heading for, and
      // compared by name, which ignores alpha.
      EXPECT_EQ(button->targetLook().foreground.name(), c.label->resolved(mode).name()) << "label";
      // The corners outside the rounded shape show the window.
      EXPECT_TRUE(colorNear(image.pixelColor(0, 0), background)) << "corner";
    }
  }
}

TEST_F(VeltraButtonTest, AKeyCapEndsTheLabelDimsWithItAndIsNotReadAloud) {
  for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    SCOPED_TRACE(mode == ThemeMode::light ? "light" : "dark");
    Host host(mode);
    auto* plain = host.add(new VeltraButton(QStringLiteral("Recover 3 Photos"), PrimaryButtonStyle{}));
    auto* keyed = host.add(new VeltraButton(QStringLiteral("Recover 3 Photos"), PrimaryButtonStyle{}));
    // Both buttons get the same symbol, so the key cap is the only difference between them.
    keyed->setSymbol("square.and.arrow.down");
    plain->setSymbol("square.and.arrow.down");
    keyed->setKeyCap(QString::fromUtf8("\u2318R"));
    ASSERT_TRUE(keyed->keyCapText().has_value());
    // The key cap given is reported as the text "Ctrl+R", and the key's size is measured from that
    // text.
    EXPECT_EQ(*keyed->keyCapText(), QStringLiteral("Ctrl+R"));
    const QSize key = KeyCap::sizeFor(QStringLiteral("Ctrl+R"));
    // The key adds kKeyCapSpacing plus its own width to the width and nothing to the height.
    EXPECT_EQ(keyed->sizeHint().width(), plain->sizeHint().width() + VeltraButton::kKeyCapSpacing + key.width());
    EXPECT_EQ(keyed->sizeHint().height(), plain->sizeHint().height());
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));

    // Readers hear the title only; the key is no child of the button.
    QAccessibleInterface* button = QAccessible::queryAccessibleInterface(keyed);
    EXPECT_EQ(button->text(QAccessible::Name), QStringLiteral("Recover 3 Photos"));
    EXPECT_EQ(button->childCount(), 0);

    // The key sits just inside the right padding, a faint shade of the label on the fill.
    const QColor fill = Theme::accent.resolved(mode);
    const QColor label = Theme::onAccent.resolved(mode);
    const QImage image = picture(*keyed);
    // The key's right edge meets the main-size right padding, so its left edge is the width minus
    // that padding minus the key's width.
    const int keyLeft = keyed->width() - VeltraButton::horizontalPadding(VeltraControlSize::main) - key.width();
    // The key is centred vertically, with the half-pixel rounded.
    const int keyTop = static_cast<int>(std::round((keyed->height() - key.height()) / 2.0));
    // 4 in from the key's left and 4 up from its bottom lies below the key's text, where the key's
    // own shade shows.
    const QPoint belowText(keyLeft + 4, keyTop + key.height() - 4);
    const QColor inside = image.pixelColor(belowText);
    // That shade is the label colour at 16% over the accent fill, within a tolerance of 12.
    EXPECT_TRUE(colorNear(inside, composite(fill, label, 0.16), 12)) << inside.name().toStdString();
    // Three pixels to the left of the key lies in the spacing, which shows the plain fill.
    EXPECT_TRUE(colorNear(image.pixelColor(keyLeft - 3, keyed->height() / 2), fill)) << "the spacing before the key";

    // Disabled, the key dims with the rest of the button.
    keyed->setEnabled(false);
    const QColor dimmed = picture(*keyed).pixelColor(belowText);
    // Disabling must move that pixel by more than the tolerance of 4, so the key dims along with
    // the button.
    EXPECT_FALSE(colorNear(dimmed, inside, 4)) << dimmed.name().toStdString();

    keyed->setKeyCap(std::nullopt);
    // Removing the key cap brings the hint back to exactly that of the plain button.
    EXPECT_EQ(keyed->sizeHint(), plain->sizeHint());
  }
}

TEST_F(VeltraButtonTest, OnlyTheRoundedShapeTakesClicks) {
  Host host(ThemeMode::light);
  auto* ghost = host.add(new VeltraButton(QStringLiteral("Help"), GhostButtonStyle{VeltraControlSize::main, false}));
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  QSignalSpy clicks(ghost, &QAbstractButton::clicked);
  // (0, 0) would mean "the centre" to the test library.
  QTest::mouseClick(ghost, Qt::LeftButton, {}, QPoint(1, 1));
  // (1, 1) is inside the widget's rectangle but outside the 6-point rounded corner.
  EXPECT_EQ(clicks.count(), 0) << "the transparent corner outside the shape";
  // At rest the ghost has no fill, yet a point inside its shape still counts as a click.
  QTest::mouseClick(ghost, Qt::LeftButton, {}, QPoint(3, ghost->height() / 2));
  EXPECT_EQ(clicks.count(), 1) << "the clear fill inside the shape";
  ghost->setEnabled(false);
  QTest::mouseClick(ghost, Qt::LeftButton, {}, ghost->rect().center());
  EXPECT_EQ(clicks.count(), 1) << "a disabled button does not fire";
}

TEST_F(VeltraButtonTest, AnAmpersandInATitleIsReadAsWrittenAndMakesNoShortcut) {
  Host host(ThemeMode::light);
  // The title contains an ampersand, which would otherwise mark a mnemonic.
  auto* button = host.add(new VeltraButton(QStringLiteral("Open M&M card"), SecondaryButtonStyle{}));
  // The host is shown active so that the Alt+M key event reaches it.
  host.showActive();
  // The accessible name keeps the ampersand as written.
  EXPECT_EQ(QAccessible::queryAccessibleInterface(button)->text(QAccessible::Name), QLatin1String("Open M&M card"));
  QSignalSpy clicks(button, &QAbstractButton::clicked);
  QTest::keyClick(&host, Qt::Key_M, Qt::AltModifier);
  // Alt+M does not click, so the ampersand defines no shortcut.
  EXPECT_EQ(clicks.count(), 0);
}

TEST_F(VeltraButtonTest, HoverAndPressEaseOutUnlessMotionIsReduced) {
  // The reduced-motion setting is global; it is turned off here so the hover eases, and on further
  // down for the snap.
  Motion::setReducesMotion(false);
  Host host(ThemeMode::light);
  auto* button = host.add(new VeltraButton(QStringLiteral("Recover"), SecondaryButtonStyle{}));
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  const QColor idle = Theme::card.resolved(ThemeMode::light);
  const QColor hovered = Theme::controlHover.resolved(ThemeMode::light);
  testing::hover(button);
  // Right after the hover starts, the pixel (4, 18), mid-height of the 36-pixel button, still
  // shows the idle card colour.
  EXPECT_TRUE(colorNear(picture(*button).pixelColor(4, 18), idle)) << "the blend starts where the button was";
  // Waits the length of the state change plus a 120 ms margin, so the blend has finished.
  QTest::qWait(Motion::kStateChangeMilliseconds + 120);
  EXPECT_TRUE(colorNear(picture(*button).pixelColor(4, 18), hovered)) << "and ends at the hover look";

  Motion::setReducesMotion(true);
  testing::unhover(button);
  // With reduced motion, unhovering returns to the idle colour with no blend.
  EXPECT_TRUE(colorNear(picture(*button).pixelColor(4, 18), idle)) << "at once under reduced motion";
}

TEST_F(VeltraButtonTest, TabMovesKeyboardFocusThroughARowOfButtonsButClicksDoNot) {
  Host host(ThemeMode::light);
  // The row is added to the host's column, which owns the buttons once they are placed in it.
  auto* row = new QHBoxLayout();
  host.column()->addLayout(row);
  std::vector<VeltraButton*> buttons;
  for (const char* title : {"View Results", "Continue Scan", "Forget Saved Scan"}) {
    buttons.push_back(new VeltraButton(QString::fromLatin1(title), SecondaryButtonStyle{}));
    row->addWidget(buttons.back());
  }
  host.showActive();
  buttons[0]->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(buttons[0]->hasFocus());
  QTest::keyClick(&host, Qt::Key_Tab);
  EXPECT_TRUE(buttons[1]->hasFocus());
  QTest::keyClick(&host, Qt::Key_Tab);
  EXPECT_TRUE(buttons[2]->hasFocus());
  // Backtab steps focus back from the third button to the second.
  QTest::keyClick(&host, Qt::Key_Backtab);
  EXPECT_TRUE(buttons[1]->hasFocus());

  QSignalSpy clicks(buttons[1], &QAbstractButton::clicked);
  // Space is sent to the focused button and fires a single click.
  QTest::keyClick(buttons[1], Qt::Key_Space);
  EXPECT_EQ(clicks.count(), 1) << "space presses the focused button";

  QTest::mouseClick(buttons[2], Qt::LeftButton);
  // Clicking the third button leaves keyboard focus on the second, so a mouse click does not take
  // focus.
  EXPECT_TRUE(buttons[1]->hasFocus()) << "a click does not take keyboard focus";
}

}  // namespace
}  // namespace kestrune
