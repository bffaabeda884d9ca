/*
 * Tests the decoration that CardBackground::apply, PanelBackground::apply and themedCard attach to
 * a plain widget: a fill, a one-point border and rounded corners in theme colours, repainted when
 * the mode changes. An undecorated widget of the same size serves as the baseline, and
 * SurfaceBackground::of returns the decoration or null. The second test covers the whole card with
 * red content to check that the border is drawn above child widgets and that the content is not
 * clipped.
 */
#include "ui/kit/surface_background.hpp"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QPainter>
#include <QTest>

#include "kit_fixture.hpp"

namespace kestrune {
namespace {

using testing::colorNear;
using testing::Host;
using testing::picture;

class SurfaceBackgroundTest : public testing::KitTest {};

// Content that paints red to its very edge.
class RedContent : public QWidget {
 protected:
  // Fills the whole rectangle red, so any pixel that is not red was drawn on top of the content.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::red);
  }
};

TEST_F(SurfaceBackgroundTest, CardAndPanelShareSizeFillAndBorderAndDifferOnlyInTheirCorners) {
  Host host(ThemeMode::light);
  auto* card = host.add(new QWidget(), Qt::AlignLeft);
  auto* panel = host.add(new QWidget(), Qt::AlignLeft);
  auto* plain = host.add(new QWidget(), Qt::AlignLeft);
  // All three widgets share one fixed size, so the size and pixel coordinates below compare
  // directly.
  for (QWidget* w : {card, panel, plain}) w->setFixedSize(160, 60);
  CardBackground::apply(card);
  PanelBackground::apply(panel);
  // The mode is switched through this styler, which the Host already holds.
  auto* styler = host.findChild<ThemedWindowStyler*>();
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  EXPECT_EQ(card->size(), plain->size()) << "the decorated view keeps its size";
  EXPECT_EQ(SurfaceBackground::of(card)->cornerRadius(), 8);
  EXPECT_EQ(SurfaceBackground::of(panel)->cornerRadius(), 10);
  // A widget that was never decorated has no SurfaceBackground.
  EXPECT_EQ(SurfaceBackground::of(plain), nullptr);

  for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    SCOPED_TRACE(testing::modeName(mode));
    // A mode change repaints; nothing is rebuilt.
    styler->setThemeMode(mode);
    const QColor background = Theme::background.resolved(mode);
    const QImage cardImage = picture(*card);
    const QImage panelImage = picture(*panel);
    for (const QImage* image : {&cardImage, &panelImage}) {
      EXPECT_TRUE(colorNear(image->pixelColor(80, 30), Theme::card.resolved(mode))) << "fill";
      // Row 0 is the border, and row 1 below it is already the fill.
      EXPECT_TRUE(colorNear(image->pixelColor(80, 0), Theme::border.resolved(mode))) << "border inside the top edge";
      EXPECT_TRUE(colorNear(image->pixelColor(0, 30), Theme::border.resolved(mode))) << "border inside the left edge";
      EXPECT_TRUE(colorNear(image->pixelColor(80, 1), Theme::card.resolved(mode))) << "one point wide";
      // The corner pixel lies outside the rounded shape, so the window background shows through.
      EXPECT_TRUE(colorNear(image->pixelColor(0, 0), background)) << "the rounded corner";
    }
    // The panel's larger corner leaves more of the window showing near it.
    int cardCorner = 0;
    int panelCorner = 0;
    // Counts the background-coloured pixels in the 6-by-6 top-left corner. The panel's 10-point
    // radius should leave more of them than the card's 8-point radius.
    for (int y = 0; y < 6; ++y) {
      for (int x = 0; x < 6; ++x) {
        cardCorner += colorNear(cardImage.pixelColor(x, y), background, 4) ? 1 : 0;
        panelCorner += colorNear(panelImage.pixelColor(x, y), background, 4) ? 1 : 0;
      }
    }
    EXPECT_GT(panelCorner, cardCorner);
  }
}

TEST_F(SurfaceBackgroundTest, TheBorderLiesAboveContentThatReachesTheEdge) {
  Host host(ThemeMode::light);
  auto* card = host.add(new QWidget(), Qt::AlignLeft);
  card->setFixedSize(120, 50);
  themedCard(card);
  auto* content = new RedContent();
  content->setParent(card);  // added after the decoration
  // Covers the card completely, so the content reaches every edge.
  content->setGeometry(card->rect());
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  const QImage image = picture(*card);
  EXPECT_TRUE(colorNear(image.pixelColor(60, 25), Qt::red)) << "no clipping, the content shows";
  EXPECT_TRUE(colorNear(image.pixelColor(60, 0), Theme::border.resolved(ThemeMode::light))) << "border on top";
  // The red corner shows that the content is not clipped to the rounded shape.
  EXPECT_TRUE(colorNear(image.pixelColor(0, 0), Qt::red)) << "nor is the content cut to the corners";

  QAccessibleInterface* element = QAccessible::queryAccessibleInterface(card);
  // None of the card's accessible children may be the border object named "kit.surface-border".
  for (int i = 0; i < element->childCount(); ++i) {
    EXPECT_NE(element->child(i)->object()->objectName(), QLatin1String("kit.surface-border"))
        << "the border is not an accessible element";
  }
}

}  // namespace
}  // namespace kestrune
