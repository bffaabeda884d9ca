/*
 * Builds a ProgressStageCard as a scanning screen would and shows it in a Window of chosen size
 * and mode. The tests check four things: how the card's width follows the window, centring versus
 * scrolling as the height changes, the action row switching to a stack, and the status identifier
 * and hidden badge for accessibility. A final test samples pixel colours in both modes and saves
 * pictures.
 */
#include "ui/kit/progress_stage_card.hpp"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QScrollBar>
#include <QTest>

#include "kit_fixture.hpp"
#include "screenshots.hpp"
#include "ui/kit/veltra_button.hpp"
#include "ui/kit/veltra_progress_bar.hpp"

namespace kestrune {
namespace {

using testing::colorNear;
using testing::picture;

class ProgressStageCardTest : public testing::KitTest {};

// A scanning screen as the workflow shows it.
ProgressStageCard* scanningCard(const QString& status = QStringLiteral("Scanning SanDisk Extreme 64 GB")) {
  // The progress area holds a bar at 0.42 with a supporting label under it; Pause and Stop are
  // passed as the two actions.
  auto* progress = new QWidget();
  auto* column = new QVBoxLayout(progress);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  column->addWidget(new VeltraProgressBar(0.42, QStringLiteral("Scan progress")));
  column->addWidget(new ThemedLabel(QStringLiteral("27.1 GB of 64.0 GB \u00B7 1,284 photos found"),
                                    Theme::textSecondary, Theme::Typography::supporting()));
  auto* pause = new VeltraButton(QStringLiteral("Pause Scan"), SecondaryButtonStyle{});
  pause->setSymbol("pause.fill");
  auto* stop = new VeltraButton(QStringLiteral("Stop and Show Results"), PrimaryButtonStyle{});
  return new ProgressStageCard("magnifyingglass", status, QStringLiteral("workflow.scanning.status"),
                               QStringLiteral("The card is only read. Photos found so far stay listed if the card "
                                              "is removed."),
                               progress, {pause, stop});
}

// The stage card in a window of the given size, styled in a mode.
struct Window {
  // The default argument is evaluated for each construction, so every Window gets its own card,
  // owned by the window once it is added to the layout. The result of the exposure wait is
  // ignored; the tests check geometry afterwards.
  explicit Window(QSize size, ThemeMode mode = ThemeMode::light, ProgressStageCard* card = scanningCard())
      : stage(card) {
    new ThemedWindowStyler(&window, {mode, false, true, false});
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(stage);
    window.resize(size);
    window.show();
    (void)QTest::qWaitForWindowExposed(&window);
  }
  QWidget window;
  ProgressStageCard* stage;
};

TEST_F(ProgressStageCardTest, TheCardIsBetween420And620WideAndCentred) {
  struct Case {
    int windowWidth;
    int cardWidth;
  };
  // The cases fit card width = window width - 48, held between 420 and 620. For example, 1200
  // gives 620, 560 gives 512, 468 gives 420, and 400 still gives 420.
  for (const Case& c : {Case{1200, 620}, Case{560, 512}, Case{468, 420}, Case{400, 420}}) {
    SCOPED_TRACE(c.windowWidth);
    Window w(QSize(c.windowWidth, 700));
    QWidget* card = w.stage->card();
    EXPECT_EQ(card->width(), c.cardWidth);
    // Centring is checked only when 24 points fit on each side, so the 400 case, where the card is
    // wider than the space, is skipped.
    if (c.windowWidth >= c.cardWidth + 48) {
      const QPoint left = card->mapTo(&w.window, QPoint(0, 0));
      EXPECT_NEAR(left.x(), (c.windowWidth - c.cardWidth) / 2, 1) << "centred";
    }
  }
}

TEST_F(ProgressStageCardTest, ATallWindowCentresTheCardAndAShortOneScrollsIt) {
  Window tall(QSize(900, 800));
  QWidget* card = tall.stage->card();
  const QPoint top = card->mapTo(&tall.window, QPoint(0, 0));
  // The space left below the card's bottom edge in an 800-high window, compared with the space
  // above it.
  const int below = 800 - (top.y() + card->height());
  EXPECT_NEAR(top.y(), below, 1) << "equal spaces above and below";
  EXPECT_FALSE(tall.stage->scrollArea()->verticalScrollBar()->isVisible());

  Window shortOne(QSize(900, 220));
  EXPECT_TRUE(shortOne.stage->scrollArea()->verticalScrollBar()->isVisible()) << "scrolls instead of clipping";
  // The card keeps a height of more than 220-48 = 172 and the view scrolls, rather than the card
  // being squeezed to fit.
  EXPECT_GT(shortOne.stage->card()->height(), 220 - 48);
}

TEST_F(ProgressStageCardTest, ActionsStandInARowAndStackWhenTheRowDoesNotFit) {
  Window wide(QSize(900, 700));
  EXPECT_TRUE(wide.stage->actionRow()->usingFirst());
  const QList<VeltraButton*> buttons = wide.stage->card()->findChildren<VeltraButton*>();
  ASSERT_EQ(buttons.size(), 2);
  // right() is inclusive, hence the -1: the horizontal gap between the two buttons must be exactly
  // 12.
  EXPECT_EQ(buttons[1]->x() - buttons[0]->geometry().right() - 1, 12);

  auto* crowded = scanningCard();
  // Three extra actions make five buttons, too wide for a row in a 500-wide window.
  for (const char* title : {"Make a Protective Copy First", "Export Raw Image", "Forget Saved Scan"}) {
    crowded->actionRow()->addWidget(new VeltraButton(QString::fromLatin1(title), SecondaryButtonStyle{}));
  }
  Window narrow(QSize(500, 900), ThemeMode::light, crowded);
  EXPECT_FALSE(crowded->actionRow()->usingFirst());
  const QList<VeltraButton*> stacked = crowded->card()->findChildren<VeltraButton*>();
  ASSERT_EQ(stacked.size(), 5);
  for (int i = 1; i < stacked.size(); ++i) {
    // bottom() is inclusive, so the -1 leaves the vertical gap, which must be 8 between each pair
    // in insertion order.
    EXPECT_EQ(stacked[i]->y() - stacked[i - 1]->geometry().bottom() - 1, 8) << "in the same order, 8 apart";
  }
}

TEST_F(ProgressStageCardTest, TheStatusIsFoundByItsIdentifierAndTheBadgeIsNotRead) {
  Window w(QSize(900, 700));
  auto* status = w.window.findChild<ThemedLabel*>(QStringLiteral("workflow.scanning.status"));
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->text(), QLatin1String("Scanning SanDisk Extreme 64 GB"));
  // The badge is marked invisible to accessibility, so screen readers skip it.
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(w.stage->badge())->state().invisible);

  const int before = w.stage->card()->height();
  w.stage->setStatus(
      QStringLiteral("Scanning a card with a rather long name that will not fit on one line of the card, "
                     "so the status wraps onto more lines and the card grows"));
  // Forces the layout pass and waits briefly so the wrapped status has resized the card before it
  // is measured.
  w.window.layout()->activate();
  QTest::qWait(20);
  EXPECT_GT(w.stage->card()->height(), before) << "a long status wraps and the card grows";
}

TEST_F(ProgressStageCardTest, PicturesInBothModes) {
  for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    SCOPED_TRACE(testing::modeName(mode));
    Window w(QSize(960, 600), mode);
    const QImage image = picture(w.window);
    // (5, 5) lies outside the card and shows the window background; the badge and card points are
    // each taken a few points inside their widgets.
    EXPECT_TRUE(colorNear(image.pixelColor(5, 5), Theme::background.resolved(mode)));
    const QPoint badge = w.stage->badge()->mapTo(&w.window, QPoint(4, 4));
    EXPECT_TRUE(colorNear(image.pixelColor(badge), Theme::surfaceSubtle.resolved(mode)));
    const QPoint card = w.stage->card()->mapTo(&w.window, QPoint(10, 10));
    EXPECT_TRUE(colorNear(image.pixelColor(card), Theme::card.resolved(mode)));
    EXPECT_FALSE(
        testing::saveScreenshot(w.window, QStringLiteral("stage-card-%1").arg(testing::modeName(mode))).isEmpty());
  }
}

}  // namespace
}  // namespace kestrune
