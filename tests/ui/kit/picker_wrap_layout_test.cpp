/*
 * Checks PickerWrapLayout's static measure() and place() helpers against a table of cases, then
 * the layout driving real widgets, then AdaptiveRow's switch from a row to a stack. Block supplies
 * widgets with exact ideal sizes, so every expected coordinate can be worked out by hand.
 */
#include "ui/kit/picker_wrap_layout.hpp"

#include <gtest/gtest.h>

#include <QTest>
#include <QVBoxLayout>

#include <optional>
#include <vector>

#include "kit_fixture.hpp"
#include "ui/kit/adaptive_row.hpp"

namespace kestrune {
namespace {

// A widget of a fixed ideal size.
class Block : public QWidget {
 public:
  // A fixed policy in both directions makes the layouts use exactly sizeHint().
  explicit Block(QSize size) : size_(size) { setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed); }
  QSize sizeHint() const override { return size_; }

 private:
  QSize size_;
};

// Spacing is 8 throughout. Items go left to right and break to a new line when the next one would
// pass the width. The line height is the tallest item on that line.
TEST(PickerWrapLayout, BreaksLinesWhereTheWidthRunsOut) {
  struct Case {
    const char* name;
    std::vector<QSize> items;
    std::optional<int> width;
    QSize expected;
    std::vector<QPoint> places;  // within bounds of the expected width from (0, 0)
  };
  const std::vector<Case> cases = {
      {"nothing", {}, 240, {0, 0}, {}},
      {"nothing, no width", {}, std::nullopt, {0, 0}, {}},
      {"one wider than the width stays on the first line", {{500, 28}}, 240, {500, 28}, {{0, 0}}},
      {"no width: one line", {{100, 28}, {120, 28}, {90, 28}}, std::nullopt, {326, 28}, {{0, 0}, {108, 0}, {236, 0}}},
      {"100, 120 and 90 in 240",
       {{100, 28}, {120, 36}, {90, 24}},
       240,
       {228, 36 + 8 + 24},
       {{0, 0}, {108, 0}, {0, 44}}},
      {"exactly the width fits", {{100, 28}, {132, 28}}, 240, {240, 28}, {{0, 0}, {108, 0}}},
      {"one point short breaks", {{100, 28}, {133, 28}}, 240, {133, 28 + 8 + 28}, {{0, 0}, {0, 36}}},
      {"a wide one after a short one gets a line of its own",
       {{50, 20}, {300, 20}, {50, 20}},
       240,
       {300, 20 + 8 + 20 + 8 + 20},
       {{0, 0}, {0, 28}, {0, 56}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PickerWrapLayout::measure(c.items, c.width, 8), c.expected);
    // No width is modelled by a 100000-wide bounds rectangle, and 1000 is more height than any
    // case needs.
    const QRect bounds(0, 0, c.width.value_or(100000), 1000);
    const std::vector<QRect> placed = PickerWrapLayout::place(c.items, bounds, 8);
    ASSERT_EQ(placed.size(), c.places.size());
    for (std::size_t i = 0; i < placed.size(); ++i) {
      EXPECT_EQ(placed[i].topLeft(), c.places[i]) << i;
      EXPECT_EQ(placed[i].size(), c.items[i]) << "each at its ideal size";
    }
  }
}

TEST(PickerWrapLayout, LaysOutWidgetsAndAsksForTheHeightOfItsLines) {
  QWidget holder;
  auto* layout = new PickerWrapLayout(8, &holder);
  std::vector<Block*> blocks;
  for (const int width : {100, 120, 90}) {
    blocks.push_back(new Block(QSize(width, 28)));
    layout->addWidget(blocks.back());
  }
  EXPECT_TRUE(layout->hasHeightForWidth());
  // 240 wide forces a second line (28+8+28 = 64); 400 holds all 326 on one line.
  EXPECT_EQ(layout->heightForWidth(240), 28 + 8 + 28);
  EXPECT_EQ(layout->heightForWidth(400), 28);
  EXPECT_EQ(layout->sizeHint(), QSize(326, 28)) << "one line without a width";
  // The minimum width is the widest single item, since each item can sit on its own line.
  EXPECT_EQ(layout->minimumSize().width(), 120) << "the widest item";
  layout->setGeometry(QRect(10, 20, 240, 64));
  EXPECT_EQ(blocks[0]->geometry(), QRect(10, 20, 100, 28));
  EXPECT_EQ(blocks[1]->geometry(), QRect(118, 20, 120, 28));
  EXPECT_EQ(blocks[2]->geometry(), QRect(10, 56, 90, 28));
  blocks[1]->hide();
  layout->setGeometry(QRect(10, 20, 240, 64));
  // With the middle block hidden, 100+8+90 fits in 240, so the third block moves up to x = 118.
  EXPECT_EQ(blocks[2]->geometry(), QRect(118, 20, 90, 28)) << "a hidden item takes no place";
}

TEST(AdaptiveRow, SwitchesToTheSecondArrangementOnePointBelowTheRowsIdealWidth) {
  QWidget holder;
  auto* layout = new AdaptiveRow({Qt::Horizontal, 12}, {Qt::Vertical, 8}, &holder);
  std::vector<Block*> blocks;
  for (const int width : {100, 120, 90}) {
    blocks.push_back(new Block(QSize(width, 28)));
    layout->addWidget(blocks.back());
  }
  // 100+12+120+12+90 = 334, the width at which all three still fit in a row.
  const int ideal = 100 + 12 + 120 + 12 + 90;
  EXPECT_EQ(layout->sizeHint(), QSize(ideal, 28));
  EXPECT_TRUE(layout->usesFirst(ideal));
  EXPECT_FALSE(layout->usesFirst(ideal - 1));
  EXPECT_EQ(layout->heightForWidth(ideal), 28);
  // Stacked height: 3*28 + 2*8 = 100.
  EXPECT_EQ(layout->heightForWidth(ideal - 1), 3 * 28 + 2 * 8);

  layout->setGeometry(QRect(0, 0, ideal, 28));
  EXPECT_TRUE(layout->usingFirst());
  EXPECT_EQ(blocks[0]->geometry(), QRect(0, 0, 100, 28));
  EXPECT_EQ(blocks[1]->geometry(), QRect(112, 0, 120, 28));
  EXPECT_EQ(blocks[2]->geometry(), QRect(244, 0, 90, 28));

  layout->setGeometry(QRect(0, 0, ideal - 1, 100));
  EXPECT_FALSE(layout->usingFirst());
  // Stacked 8 apart, each centred across the column, the column centred in the rectangle.
  const int left = (ideal - 1 - 120) / 2;
  EXPECT_EQ(blocks[1]->geometry(), QRect(left, 36, 120, 28));
  EXPECT_EQ(blocks[0]->geometry(), QRect(left + 10, 0, 100, 28));
  EXPECT_EQ(blocks[2]->geometry(), QRect(left + 15, 72, 90, 28));
}

// The holder is fixed at 150, below the row's ideal width of 100+12+120 = 232. The layout stacks,
// and the holder must get the stack's height even though the window is 600 wide.
TEST(AdaptiveRow, ANarrowWidgetGetsTheHeightOfItsStackInsideAWiderLayout) {
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  auto* holder = new QWidget();
  holder->setFixedWidth(150);
  auto* layout = new AdaptiveRow({Qt::Horizontal, 12}, {Qt::Vertical, 8}, holder);
  for (const int width : {100, 120}) layout->addWidget(new Block(QSize(width, 28)));
  column->addWidget(holder);
  window.resize(600, 300);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_FALSE(layout->usingFirst());
  EXPECT_GE(holder->height(), 28 + 8 + 28) << "room for the stack, not the row";
}

}  // namespace
}  // namespace kestrune
