/*
 * Checks three things about the application's proxy style, in both theme modes where colour
 * matters: it draws no focus frame, it draws a thin vertical scroll bar with no arrow buttons and
 * a rounded handle that strengthens under the pointer, and it paints menus on the card colour with
 * a border. Each test paints through QApplication::style() into an image, or grabs a real widget,
 * and compares sampled pixels with theme tokens resolved for the mode.
 */
#include "ui/kit/themed_proxy_style.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <QStyleOption>
#include <QTest>

#include "kit_fixture.hpp"

namespace kestrune {
namespace {

using testing::colorNear;

// Adds nothing to KitTest; the first test asserts that the application's installed style really is
// a ThemedProxyStyle.
class ThemedProxyStyleTest : public testing::KitTest {};

TEST_F(ThemedProxyStyleTest, DrawsNoFocusRectangles) {
  ASSERT_NE(qobject_cast<ThemedProxyStyle*>(QApplication::style()), nullptr) << "the application's style";
  QImage image(40, 20, QImage::Format_RGB32);
  image.fill(Qt::white);
  {
    QPainter painter(&image);
    QStyleOptionFocusRect option;
    // The frame is inset by 2, so row 2 is where its top edge would land if anything were drawn.
    option.rect = image.rect().adjusted(2, 2, -2, -2);
    option.palette = QApplication::palette();
    QApplication::style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter);
  }
  // Scans the whole of row 2; a single non-white pixel from the focus primitive fails the test at
  // that column.
  for (int x = 0; x < image.width(); ++x) ASSERT_EQ(image.pixelColor(x, 2), QColor(Qt::white)) << x;
}

TEST_F(ThemedProxyStyleTest, ScrollBarsAreThinWithoutArrowsAndARoundedHandle) {
  QScrollBar bar(Qt::Vertical);
  EXPECT_EQ(bar.sizeHint().width(), ThemedProxyStyle::kScrollBarExtent);
  const QStyle* style = QApplication::style();
  for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    SCOPED_TRACE(testing::modeName(mode));
    testing::Host host(mode);
    QStyleOptionSlider option;
    option.orientation = Qt::Vertical;
    option.minimum = 0;
    option.maximum = 100;
    // Range 0 to 100 plus a page of 100 makes 200 units of content with a visible page of 100, so
    // the handle should fill half of the 200-pixel groove: 100 pixels, starting at the top because
    // the position is 0.
    option.pageStep = 100;
    option.sliderPosition = 0;
    option.rect = QRect(0, 0, 10, 200);
    option.state = QStyle::State_Enabled;
    // Empty arrow rectangles mean the whole 200 pixels are groove, which the 100-pixel handle
    // expectation below relies on.
    EXPECT_TRUE(style->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarAddLine, &host).isEmpty());
    EXPECT_TRUE(style->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSubLine, &host).isEmpty());
    EXPECT_EQ(style->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, &host),
              QRect(0, 0, 10, 100))
        << "half the groove for a page of half the content";

    const QColor background = Theme::background.resolved(mode);
    const auto draw = [&](const QStyleOptionSlider& state) {
      QImage image(10, 200, QImage::Format_RGB32);
      // The image starts as the window background, so any groove the style painted would show up
      // as a different colour.
      image.fill(background);
      QPainter painter(&image);
      style->drawComplexControl(QStyle::CC_ScrollBar, &state, &painter, &host);
      painter.end();
      return image;
    };
    const QImage idle = draw(option);
    const QColor handle = Theme::textSecondary.resolved(mode);
    // Row 150 lies below the handle, which ends at row 99.
    EXPECT_TRUE(colorNear(idle.pixelColor(5, 150), background)) << "no groove of its own";
    // The handle is the secondary text colour at 45% over the background, sampled in the middle
    // column.
    EXPECT_TRUE(colorNear(idle.pixelColor(5, 50), testing::composite(background, handle, 0.45))) << "the handle";
    // Column 0 staying background shows that the handle does not reach the bar's edge.
    EXPECT_TRUE(colorNear(idle.pixelColor(0, 50), background)) << "inset from the edge";
    QStyleOptionSlider hovered = option;
    hovered.state |= QStyle::State_MouseOver;
    // Both the mouse-over state and the slider as active sub-control are set; the handle then
    // blends at 70% instead of 45%.
    hovered.activeSubControls = QStyle::SC_ScrollBarSlider;
    EXPECT_TRUE(colorNear(draw(hovered).pixelColor(5, 50), testing::composite(background, handle, 0.7)))
        << "stronger under the pointer";
  }
}

TEST_F(ThemedProxyStyleTest, MenusSitOnTheCardColourWithABorder) {
  for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    SCOPED_TRACE(testing::modeName(mode));
    // The mode lives in an application property, so it is saved here and put back at the end of
    // each pass; the checks in between are non-fatal EXPECTs, so the restore still runs when one
    // of them fails.
    const QVariant saved = qApp->property(Theme::kModeProperty);
    qApp->setProperty(Theme::kModeProperty, QString::fromLatin1(rawValue(mode)));
    QMenu menu;
    menu.addAction(QStringLiteral("Show in File Manager"));
    menu.addAction(QStringLiteral("Export Scan Report\u2026"));
    const QImage image = menu.grab().toImage();
    // The left column at mid-height is the menu's border; (3, 3) lies inside it, on the panel.
    EXPECT_TRUE(colorNear(image.pixelColor(0, image.height() / 2), Theme::border.resolved(mode))) << "border";
    EXPECT_TRUE(colorNear(image.pixelColor(3, 3), Theme::card.resolved(mode))) << "panel";
    qApp->setProperty(Theme::kModeProperty, saved);
  }
}

}  // namespace
}  // namespace kestrune
