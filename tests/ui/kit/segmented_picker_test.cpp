/*
 * Tests SegmentedPicker and AppearancePicker, which is built on it, by hosting each in a shown
 * Host window and checking its geometry, accessibility, colours and writes. Each SegmentedPicker
 * reads and writes its selection through a Binding whose getter and setter close over a Choice, so
 * a test can see what the picker wrote and how many times. Expected widths are measured with
 * KitPainting::textWidth in the font the picker is expected to draw, so the checks keep up with
 * font changes. The last test gives two AppearancePickers one AppearanceController and checks that
 * both follow the mode it holds.
 */
#include "ui/kit/segmented_picker.hpp"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QSignalSpy>
#include <QTest>

#include <cmath>
#include <vector>

#include "kit_fixture.hpp"
#include "support/temp_dir.hpp"
#include "ui/kit/appearance_picker.hpp"
#include "ui/kit/kit_painting.hpp"

namespace kestrune {
namespace {

using testing::colorNear;
using testing::Host;
using testing::picture;

// Adds nothing to testing::KitTest; the tests below use it only through TEST_F.
class SegmentedPickerTest : public testing::KitTest {};

// A selection owned by the test, counting the picker's writes.
struct Choice {
  // The value the getter returns. A test can assign it directly to imitate a change made
  // elsewhere, then call refresh.
  QVariant value;
  // Counts every call to the setter, so a test can tell one write from several or none.
  int writes = 0;
  // Both lambdas capture this, so the Choice must outlive the picker. Each test declares its
  // Choice before its Host, so the Host and the picker are destroyed first.
  SegmentedPicker::Binding binding() {
    return {[this] { return value; },
            [this](const QVariant& v) {
              value = v;
              ++writes;
            }};
  }
};

// Two segments: "small", which has a help text, and "medium", which has none. The click test shows
// that the fourth field becomes the tool tip and that the title stands in when it is empty. With
// withSymbols false, neither segment has a symbol name, so an icon-only picker has nothing to draw
// but the title.
std::vector<SegmentedPicker::Segment> sizeSegments(bool withSymbols = true) {
  return {
      {QStringLiteral("small"), QStringLiteral("Small"),
       withSymbols ? std::optional<std::string>("square.grid.3x3") : std::nullopt, QStringLiteral("Small thumbnails")},
      {QStringLiteral("medium"), QStringLiteral("Medium"),
       withSymbols ? std::optional<std::string>("square.grid.2x2") : std::nullopt, std::nullopt},
  };
}

// Measures a title at 12.5 points, semibold when selected and medium otherwise. For example, the
// selected "Medium" segment is measured semibold and the unselected "Small" medium.
int titleWidth(const QString& title, bool selected) {
  return KitPainting::textWidth(
      Theme::font(12.5, selected ? FontWeight::semibold : FontWeight::medium, TextStyle::body), title);
}

TEST_F(SegmentedPickerTest, HeightsAndSegmentSizesFollowThePresentationAndSize) {
  using P = SegmentedPicker::Presentation;
  struct Case {
    const char* name;
    P presentation;
    VeltraControlSize size;
    bool symbols;
    // The track's height, which is the segment height plus 2 points of inset above and below.
    int pickerHeight;
    int segmentHeight;
  };
  // Compact is 28 high with 24-high segments and main is 36 with 32, whatever the presentation and
  // whether or not symbols are given.
  const std::vector<Case> cases = {
      {"compact titles", P::titleOnly, VeltraControlSize::compact, true, 28, 24},
      {"main titles", P::titleOnly, VeltraControlSize::main, true, 36, 32},
      {"compact icons", P::iconOnly, VeltraControlSize::compact, true, 28, 24},
      {"main icons", P::iconOnly, VeltraControlSize::main, true, 36, 32},
      {"main icons without symbols", P::iconOnly, VeltraControlSize::main, false, 36, 32},
      {"compact icons and titles", P::iconAndTitle, VeltraControlSize::compact, true, 28, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "medium" is selected, so in the title-only cases the second segment is measured at the
    // heavier weight.
    Choice choice{QStringLiteral("medium")};
    Host host(ThemeMode::light);
    auto* picker = host.add(new SegmentedPicker(QStringLiteral("Thumbnail size"), choice.binding(),
                                                sizeSegments(c.symbols), c.presentation, c.size),
                            Qt::AlignLeft);
    host.show();
    // Geometry is only settled once the window has been laid out and exposed, so the checks wait
    // for that first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    EXPECT_EQ(picker->height(), c.pickerHeight);
    SegmentButton* small = picker->segmentButton(0);
    SegmentButton* medium = picker->segmentButton(1);
    EXPECT_EQ(small->height(), c.segmentHeight);
    EXPECT_EQ(small->geometry().topLeft(), QPoint(2, 2)) << "2 points in from the track's edge";
    // right() is inclusive, so right() + 1 is the first column after the small segment, and the 2
    // after it is the gap.
    EXPECT_EQ(medium->x(), small->geometry().right() + 1 + 2) << "2 points between segments";
    // The track ends 2 points after the last segment, matching the 2-point inset before the first.
    EXPECT_EQ(picker->width(), medium->geometry().right() + 1 + 2);
    // The width of a symbol-only segment: 26 for compact and 34 for main.
    const int minimumIconWidth = c.segmentHeight + 2;
    switch (c.presentation) {
      case P::titleOnly:
        EXPECT_EQ(small->width(), titleWidth(QStringLiteral("Small"), false) + 20) << "10 points each side";
        EXPECT_EQ(medium->width(), titleWidth(QStringLiteral("Medium"), true) + 20) << "the selected title is heavier";
        break;
      case P::iconOnly:
        if (c.symbols) {
          EXPECT_EQ(small->width(), minimumIconWidth) << "the symbol alone";
        } else {
          // Without a symbol, even iconOnly draws the title. For main, the width is the larger of
          // 34 and the unselected title width of "Small".
          EXPECT_EQ(small->width(), std::max(minimumIconWidth, titleWidth(QStringLiteral("Small"), false)))
              << "the title instead, still without padding";
        }
        break;
      case P::iconAndTitle:
        // An 11-point symbol, a 5-point gap, the title, and 10 points of padding on each side.
        EXPECT_EQ(small->width(), 11 + 5 + titleWidth(QStringLiteral("Small"), false) + 20);
        break;
    }
  }
}

TEST_F(SegmentedPickerTest, AClickWritesTheSegmentsValueOnceAndTheSelectedSegmentReportsSelected) {
  Choice choice{QStringLiteral("medium")};
  Host host(ThemeMode::light);
  auto* picker = host.add(new SegmentedPicker(QStringLiteral("Thumbnail size"), choice.binding(), sizeSegments(),
                                              SegmentedPicker::Presentation::iconOnly, VeltraControlSize::compact),
                          Qt::AlignLeft);
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));

  // The picker itself is the accessible group, and its children are the segment buttons.
  QAccessibleInterface* group = QAccessible::queryAccessibleInterface(picker);
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->role(), QAccessible::Grouping);
  EXPECT_EQ(group->text(QAccessible::Name), QLatin1String("Thumbnail size")) << "the label names the group";
  ASSERT_EQ(group->childCount(), 2) << "the segments stay separate elements";
  // Queries the interface again on every call, so the texts read below reflect the state at that
  // moment.
  const auto segment = [&](int i) { return QAccessible::queryAccessibleInterface(picker->segmentButton(i)); };
  EXPECT_EQ(segment(0)->role(), QAccessible::Button);
  EXPECT_EQ(segment(0)->text(QAccessible::Name), QLatin1String("Small")) << "the title names an icon-only segment";
  // Only the selected segment reports "Selected" as its value; the others report an empty string.
  EXPECT_EQ(segment(1)->text(QAccessible::Value), QLatin1String("Selected"));
  EXPECT_TRUE(segment(1)->state().selected);
  EXPECT_EQ(segment(0)->text(QAccessible::Value), QString());
  EXPECT_FALSE(segment(0)->state().selected);
  EXPECT_EQ(picker->segmentButton(0)->toolTip(), QLatin1String("Small thumbnails"));
  // With no help text, the tool tip falls back to the segment's title.
  EXPECT_EQ(picker->segmentButton(1)->toolTip(), QLatin1String("Medium")) << "the title without a help text";

  QTest::mouseClick(picker->segmentButton(0), Qt::LeftButton);
  EXPECT_EQ(choice.writes, 1);
  EXPECT_EQ(choice.value, QVariant(QStringLiteral("small")));
  EXPECT_TRUE(picker->segmentButton(0)->isSelected());
  EXPECT_EQ(segment(0)->text(QAccessible::Value), QLatin1String("Selected"));
  EXPECT_EQ(segment(1)->text(QAccessible::Value), QString());

  // The picker does not skip a write when the value is unchanged: clicking the selected segment
  // calls the setter a second time.
  QTest::mouseClick(picker->segmentButton(0), Qt::LeftButton);
  EXPECT_EQ(choice.writes, 2) << "the selected segment writes its value again";
  EXPECT_EQ(choice.value, QVariant(QStringLiteral("small")));

  // Through the screen reader's press.
  segment(1)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  // The accessible press goes through the same setter as a click, so it counts as the third write.
  EXPECT_EQ(choice.value, QVariant(QStringLiteral("medium")));
  EXPECT_EQ(choice.writes, 3);

  // A value no segment has: nothing is selected.
  choice.value = QStringLiteral("large");
  // refresh makes the picker read the getter again after the value was changed without its
  // knowledge.
  picker->refresh();
  EXPECT_FALSE(picker->segmentButton(0)->isSelected());
  EXPECT_FALSE(picker->segmentButton(1)->isSelected());
  EXPECT_EQ(segment(1)->text(QAccessible::Value), QString());
}

// Samples a picture of a title-only picker in each mode and compares pixels with the theme tokens.
TEST_F(SegmentedPickerTest, TrackChipAndTextColoursInBothModes) {
  for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    SCOPED_TRACE(testing::modeName(mode));
    Choice choice{QStringLiteral("medium")};
    Host host(mode);
    auto* picker = host.add(new SegmentedPicker(QStringLiteral("Size"), choice.binding(), sizeSegments(),
                                                SegmentedPicker::Presentation::titleOnly, VeltraControlSize::compact),
                            Qt::AlignLeft);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    const QImage image = picture(*picker);
    const QRect small = picker->segmentButton(0)->geometry();
    const QRect medium = picker->segmentButton(1)->geometry();
    // x = 1 falls inside the 2-point inset before the first segment, so only the track shows
    // there.
    EXPECT_TRUE(colorNear(image.pixelColor(1, picker->height() / 2), Theme::control.resolved(mode))) << "track";
    // 3 points inside the unselected segment, which should still show the track colour.
    EXPECT_TRUE(colorNear(image.pixelColor(small.left() + 3, small.center().y()), Theme::control.resolved(mode)))
        << "no background of its own";
    // The selected segment is drawn as a chip in the card colour over the track.
    EXPECT_TRUE(colorNear(image.pixelColor(medium.left() + 3, medium.center().y()), Theme::card.resolved(mode)))
        << "the chip";
    // The top row of the selected segment, checked with a tolerance of 6 because the border line
    // is antialiased.
    EXPECT_TRUE(colorNear(image.pixelColor(medium.center().x(), medium.top()), Theme::border.resolved(mode), 6))
        << "the chip's border";
    // Compares by name() so that only the RGB value counts.
    EXPECT_EQ(picker->segmentButton(1)->foreground().name(), Theme::textPrimary.resolved(mode).name());
    EXPECT_EQ(picker->segmentButton(0)->foreground().name(), Theme::textSecondary.resolved(mode).name());
    testing::hover(picker->segmentButton(0));
    EXPECT_EQ(picker->segmentButton(0)->foreground().name(), Theme::textPrimary.resolved(mode).name())
        << "primary under the pointer";
    // Takes a new picture, because the earlier one was taken before the hover.
    EXPECT_TRUE(
        colorNear(picture(*picker).pixelColor(small.left() + 3, small.center().y()), Theme::control.resolved(mode)))
        << "still no background under the pointer";
  }
}

TEST_F(SegmentedPickerTest, ADisabledPickerKeepsItsColoursAndIgnoresClicksAndHover) {
  Choice choice{QStringLiteral("medium")};
  Host host(ThemeMode::light);
  auto* picker = host.add(new SegmentedPicker(QStringLiteral("Size"), choice.binding(), sizeSegments(),
                                              SegmentedPicker::Presentation::titleOnly, VeltraControlSize::compact),
                          Qt::AlignLeft);
  // The picker is disabled before it is shown, so hover and clicks reach only a disabled control.
  picker->setEnabled(false);
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  testing::hover(picker->segmentButton(0));
  // Hover is not tracked while the picker is disabled.
  EXPECT_FALSE(picker->segmentButton(0)->isHovering());
  QTest::mouseClick(picker->segmentButton(0), Qt::LeftButton);
  EXPECT_EQ(choice.writes, 0);
  const QRect medium = picker->segmentButton(1)->geometry();
  // The selected chip keeps the full card colour, with no dimming while disabled.
  EXPECT_TRUE(colorNear(picture(*picker).pixelColor(medium.left() + 3, medium.center().y()),
                        Theme::card.resolved(ThemeMode::light)))
      << "not dimmed";
}

TEST_F(SegmentedPickerTest, TheAppearancePickerWritesTheModeOnlyThroughTheControllerAndFollowsIt) {
  testing::TempDir dir;
  // The controller keeps its settings in a store file inside the temporary directory.
  AppearanceController appearance(KeyValueStore::open(dir / "defaults.json"));
  int published = 0;
  // Counts only mode publications. The subscription object is kept in a local so it stays alive
  // for the whole test.
  auto subscription = appearance.changes().subscribe([&](ShellProperty property) {
    if (property == ShellProperty::mode) ++published;
  });
  Host host(ThemeMode::light);
  auto* header = host.add(new AppearancePicker(appearance, SegmentedPicker::Presentation::iconOnly,
                                               QStringLiteral("workflow.header.appearance")),
                          Qt::AlignLeft);
  auto* settings = host.add(new AppearancePicker(appearance, SegmentedPicker::Presentation::iconAndTitle,
                                                 QStringLiteral("settings.appearance")),
                            Qt::AlignLeft);
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  // The third constructor argument becomes the object name, so findChild can locate the header
  // picker by it.
  ASSERT_EQ(host.findChild<AppearancePicker*>(QStringLiteral("workflow.header.appearance")), header);
  EXPECT_EQ(QAccessible::queryAccessibleInterface(header)->text(QAccessible::Name), QLatin1String("Appearance"));
  // The group's accessible value is the title of the selected segment.
  EXPECT_EQ(QAccessible::queryAccessibleInterface(header)->text(QAccessible::Value), QLatin1String("Light"));
  EXPECT_EQ(header->segmentButton(1)->toolTip(), QLatin1String("Switch to dark appearance"));
  EXPECT_EQ(header->segmentButton(0)->segment().systemImage, std::optional<std::string>("sun.max"));
  EXPECT_EQ(header->segmentButton(1)->segment().systemImage, std::optional<std::string>("moon"));
  // 28 is the compact height from the first test, even though no size is passed here.
  EXPECT_EQ(header->height(), 28) << "always compact";

  // Clicking the dark segment must go through the controller rather than write the mode directly.
  QTest::mouseClick(header->segmentButton(1), Qt::LeftButton);
  EXPECT_EQ(appearance.mode(), ThemeMode::dark);
  EXPECT_EQ(published, 1) << "one write, through the controller";
  // The controller persists the mode as "dark" under kModeKey.
  EXPECT_EQ(appearance.userDefaults()->text(AppearanceController::kModeKey), std::optional<std::string>("dark"));
  EXPECT_TRUE(settings->segmentButton(1)->isSelected()) << "the other picker follows";
  for (AppearancePicker* picker : {header, settings}) {
    EXPECT_EQ(QAccessible::queryAccessibleInterface(picker)->text(QAccessible::Value), QLatin1String("Dark"));
  }

  appearance.setMode(ThemeMode::light);  // elsewhere, say the settings' reset
  // A mode set on the controller moves the selection in both pickers.
  EXPECT_TRUE(header->segmentButton(0)->isSelected());
  EXPECT_TRUE(settings->segmentButton(0)->isSelected());
}

}  // namespace
}  // namespace kestrune
