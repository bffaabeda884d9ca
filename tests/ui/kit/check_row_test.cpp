/*
 * Checks the kit's small widgets: check rows, key caps, dividers and section labels. It covers
 * their layout, their colours in light and dark mode, and what they report to accessibility. Each
 * widget is placed in a Host from the kit fixture. Drawn pixels are read back through picture and
 * compared with theme colours through colorNear and containsColor.
 */
#include "ui/kit/check_row.hpp"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QHBoxLayout>
#include <QTest>

#include <vector>

#include "kit_fixture.hpp"
#include "support/thread_locale.hpp"
#include "ui/kit/hairline_divider.hpp"
#include "ui/kit/key_cap.hpp"
#include "ui/kit/kit_painting.hpp"
#include "ui/kit/section_label.hpp"
#include "ui/kit/veltra_button.hpp"

namespace kestrune {
namespace {

using testing::colorNear;
using testing::composite;
using testing::containsColor;
using testing::Host;
using testing::picture;
using testing::ThreadLocale;

// Adds nothing to KitTest; it only gives these tests its set-up and tear-down.
class RowsTest : public testing::KitTest {};

TEST_F(RowsTest, ACheckRowShowsItsCountGroupedAndReportsItAsItsValue) {
  // The count is grouped by the thread's locale, so 1234 reads "1,234" only under an English
  // locale. The test is skipped where that locale cannot be set.
  ThreadLocale english("en_US.UTF-8");
  if (!english.active()) GTEST_SKIP() << "en_US.UTF-8 is not installed on this machine";
  Host host(ThemeMode::light);
  host.setFixedWidth(300);
  auto* counted = host.add(new CheckRow(QStringLiteral("JPEG"), 1234));
  auto* plain = host.add(new CheckRow(QStringLiteral("HEIC"), std::nullopt));
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));

  EXPECT_EQ(counted->countText(), QLatin1String("1,234"));
  // The count sits flush with the row's trailing edge: in a 276-wide row its rectangle's right
  // edge is 275.
  EXPECT_EQ(counted->countRect().right(), counted->width() - 1) << "at the trailing end";
  QAccessibleInterface* element = QAccessible::queryAccessibleInterface(counted);
  EXPECT_EQ(element->role(), QAccessible::CheckBox);
  EXPECT_EQ(element->text(QAccessible::Name), QLatin1String("JPEG"));
  EXPECT_EQ(element->text(QAccessible::Value), QLatin1String("1,234"));
  EXPECT_EQ(plain->countText(), QString());
  EXPECT_EQ(QAccessible::queryAccessibleInterface(plain)->text(QAccessible::Value), QString());

  // The row takes the host's width less 24, here 276 of 300.
  EXPECT_EQ(counted->width(), 300 - 24) << "the row spans its container";
  // The content height is the largest of 14, the body font's line and the 12-point system font's
  // line. With lines of 16 and 15 the row is 16 + 6 = 22.
  const int content = std::max({14, QFontMetrics(Theme::Typography::body()).height(),
                                QFontMetrics(KitPainting::systemFont(12, FontWeight::regular)).height()});
  EXPECT_EQ(counted->height(), content + 6) << "3 points above and below";

  // A toggle through accessibility must change both the widget and the checked state it reports.
  element->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  EXPECT_TRUE(counted->isChecked());
  EXPECT_TRUE(element->state().checked);
}

TEST_F(RowsTest, AClickAnywhereOnACheckRowFlipsItAndTheCountStaysWholeBesideAnElidedTitle) {
  Host host(ThemeMode::light);
  host.setFixedWidth(220);
  auto* row = host.add(new CheckRow(QStringLiteral("A camera model with a very long name indeed"), 7));
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  // 220 is too narrow for the title, so the shown title ends in an ellipsis while the count keeps
  // all of its digits.
  EXPECT_TRUE(row->shownTitle().endsWith(QChar(0x2026))) << row->shownTitle().toStdString();
  EXPECT_EQ(row->countText(), QLatin1String("7"));
  // The three clicks land near the box, on the title and on the count. Each one is compared with
  // the state just before it, because every click flips the row.
  for (const QPoint point :
       {QPoint(5, row->height() / 2), QPoint(row->width() / 2, row->height() / 2), row->countRect().center()}) {
    const bool before = row->isChecked();
    QTest::mouseClick(row, Qt::LeftButton, {}, point);
    EXPECT_NE(row->isChecked(), before) << point.x();
  }
}

TEST_F(RowsTest, ADisabledCheckRowGreysItsTitleDimsItsBoxAndKeepsItsCountColour) {
  for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    SCOPED_TRACE(testing::modeName(mode));
    Host host(mode);
    host.setFixedWidth(260);
    auto* row = host.add(new CheckRow(QStringLiteral("RAW"), 88));
    row->setEnabled(false);
    host.show();
    const QImage image = picture(*row);
    const QRect box = row->boxRect();
    // A disabled box is sampled 3 pixels in from its left edge, at its vertical centre. It must
    // match the composite of the card and background colours at 0.45.
    EXPECT_TRUE(colorNear(image.pixelColor(box.left() + 3, box.center().y()),
                          composite(Theme::background.resolved(mode), Theme::card.resolved(mode), 0.45)));
    // The band from x = 22 to 81 holds the title's text, which turns to the disabled colour while
    // the count keeps the secondary one.
    EXPECT_TRUE(containsColor(image, QRect(22, 0, 60, row->height()), Theme::textDisabled.resolved(mode)));
    EXPECT_TRUE(containsColor(image, row->countRect(), Theme::textSecondary.resolved(mode)));
  }
}

TEST_F(RowsTest, KeyCapsShowTheDesktopsKeyNamesAndGrowWithThem) {
  struct Case {
    const char* keys;
    const char* shown;
  };
  // Each case pairs keys with the names shown on the desktop. A lone letter passes through, empty
  // input stays empty, and the fifth case shows two symbols giving Ctrl alone.
  const std::vector<Case> cases = {
      {"\u2318F", "Ctrl+F"},
      {"\u21E7\u2318F", "Shift+Ctrl+F"},
      {"\u2318,", "Ctrl+,"},
      {"\u2325\u2318I", "Alt+Ctrl+I"},
      {"\u2303\u2318Q", "Ctrl+Q"},
      {"K", "K"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeyCap::displayKeys(QString::fromUtf8(c.keys)), QString::fromUtf8(c.shown)) << c.keys;
  }

  KeyCap single(QStringLiteral("K"));
  // A one-character cap is held to the minimum of 18 × 18.
  EXPECT_EQ(single.sizeHint(), QSize(18, 18)) << "at least 18 × 18";
  KeyCap find(QString::fromUtf8("\u21E7\u2318F"), QStringLiteral("Shift-Control-F"));
  // A wider cap's width is the shown text, Shift+Ctrl+F rather than the symbols, measured in the
  // 11-point medium system font, plus 10. Its fixed horizontal policy keeps layouts from
  // stretching it.
  EXPECT_EQ(
      find.sizeHint().width(),
      KitPainting::textWidth(KitPainting::systemFont(11, FontWeight::medium), QStringLiteral("Shift+Ctrl+F")) + 10)
      << "its text plus 5 points each side";
  EXPECT_EQ(find.sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
  EXPECT_EQ(QAccessible::queryAccessibleInterface(&find)->text(QAccessible::Name), QLatin1String("Shift-Control-F"));
  EXPECT_EQ(QAccessible::queryAccessibleInterface(&single)->text(QAccessible::Name), QLatin1String("K"))
      << "without a text of its own, the keys";
  // Beside a control that names its own shortcut the key is decoration.
  find.setHiddenFromAccessibility(true);
  // When hidden, it reports itself invisible and gives no name, so a screen reader skips it.
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(&find)->state().invisible);
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(&find)->text(QAccessible::Name).isEmpty());

  for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    Host host(mode);
    auto* key = host.add(new KeyCap(QString::fromUtf8("\u2318F")), Qt::AlignLeft);
    host.show();
    const QImage image = picture(*key);
    EXPECT_TRUE(colorNear(image.pixelColor(key->width() / 2, 0), Theme::border.resolved(mode)));
    EXPECT_TRUE(colorNear(image.pixelColor(2, key->height() / 2), Theme::control.resolved(mode)));
  }
}

TEST_F(RowsTest, DividersAreOneDevicePixelOrOnePointAndTakeTheRowsLength) {
  using Role = HairlineDivider::Role;
  struct Case {
    Role role;
    qreal scale;
    qreal thickness;
  };
  // A hairline is one device pixel, 1 / scale, but never more than one point, so scale 0.5 still
  // gives 1. A separator stays 1 at every scale.
  for (const Case& c : std::vector<Case>{{Role::hairline, 1, 1},
                                         {Role::hairline, 2, 0.5},
                                         {Role::hairline, 3, 1.0 / 3},
                                         {Role::hairline, 0.5, 1},
                                         {Role::separator, 1, 1},
                                         {Role::separator, 2, 1}}) {
    EXPECT_DOUBLE_EQ(HairlineDivider::thicknessFor(c.role, c.scale), c.thickness) << c.scale;
  }

  for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    Host host(mode);
    host.setFixedWidth(240);
    auto* hairline = host.add(new HairlineDivider(Qt::Horizontal, Role::hairline));
    auto* separator = host.add(new HairlineDivider(Qt::Horizontal, Role::separator));
    auto* bar = new QWidget();
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(new VeltraButton(QStringLiteral("Back"), GhostButtonStyle{}));
    auto* vertical = new HairlineDivider(Qt::Vertical, Role::separator);
    row->addWidget(vertical);
    row->addWidget(new VeltraButton(QStringLiteral("Forward"), GhostButtonStyle{}));
    host.add(bar);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    // Horizontal dividers take the host's width less 24, as check rows do: 216 of 240.
    EXPECT_EQ(hairline->size(), QSize(216, 1)) << "the width it is offered";
    EXPECT_EQ(vertical->width(), 1);
    // A vertical divider is one pixel wide and stretches to the height of the row of buttons
    // around it.
    EXPECT_EQ(vertical->height(), bar->height()) << "the row's height";
    EXPECT_TRUE(colorNear(picture(*hairline).pixelColor(100, 0), Theme::hairline.resolved(mode)));
    EXPECT_TRUE(colorNear(picture(*separator).pixelColor(100, 0), Theme::separator.resolved(mode)));
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(hairline)->state().invisible) << "decoration only";
  }
}

TEST_F(RowsTest, ASectionLabelIsDrawnInCapitalsWithTrackingAndReportedAsAHeading) {
  SectionLabel label(QStringLiteral("Saved Scans"));
  EXPECT_EQ(label.title(), QLatin1String("Saved Scans")) << "kept as written";
  EXPECT_EQ(label.shownText(), QLatin1String("SAVED SCANS"));
  const QFont font = SectionLabel::labelFont();
  EXPECT_EQ(font.letterSpacingType(), QFont::AbsoluteSpacing);
  // 11 × 0.06 = 0.66 points of tracking. The toolkit rounds spacing to 64ths, hence a tolerance of
  // 1/64.
  EXPECT_NEAR(font.letterSpacing(), 11 * 0.06, 1.0 / 64) << "the toolkit keeps spacing in 64ths of a point";
  EXPECT_EQ(QFontInfo(font).pixelSize(), 11);
  EXPECT_EQ(font.weight(), QFont::DemiBold);
  QAccessibleInterface* element = QAccessible::queryAccessibleInterface(&label);
  EXPECT_EQ(element->role(), QAccessible::Heading);
  EXPECT_EQ(element->text(QAccessible::Name), QLatin1String("Saved Scans"));

  for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    Host host(mode);
    auto* shown = host.add(new SectionLabel(QStringLiteral("Kind")), Qt::AlignLeft);
    host.show();
    // The label keeps to a single line of its font, whatever the theme.
    EXPECT_EQ(shown->height(), QFontMetrics(font).height()) << "one line";
    EXPECT_TRUE(containsColor(picture(*shown), shown->rect(), Theme::textSecondary.resolved(mode), 12));
  }
}

}  // namespace
}  // namespace kestrune
