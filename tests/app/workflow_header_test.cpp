/*
 * Tests the header above the workflow, which shows the program's name over a status line chosen
 * from the model's state. One table checks the free function that picks the subtitle; the other
 * tests build a real header over a fake AppContext and drive it through AppModelTestAccess
 * setters. They then read what the header shows: its subtitle, the status line's font, what a
 * screen reader finds, and how the line is cut when the header is narrow. Large text takes two
 * steps in these tests, applyTextScale and then setLargeText, in that order.
 */
#include "app/workflow_header.hpp"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QLayout>

#include <functional>
#include <vector>

#include "app/app_context.hpp"
#include "app_fixture.hpp"
#include "model/app_model.hpp"
#include "support/model/app_model_test_access.hpp"
#include "ui/base/model_bridge.hpp"
#include "ui/kit/application_theme.hpp"
#include "ui/kit/eliding_label.hpp"
#include "ui/kit/theme.hpp"

namespace kestrune {
namespace {

using Stage = ResultsModelView::Stage;

// One row of the subtitle table: a label for failure messages, the state passed to
// workflowHeaderSubtitle, and the exact text expected.
struct SubtitleCase {
  const char* what;
  WorkflowHeaderState state;
  const char* expected;
};

TEST(WorkflowHeader, SubtitleForEveryStageAndState) {
  // The rows fix an order of precedence. The picker and copying stages ignore every other flag; in
  // results, recovering wins over everything, then a running scan, then a nonzero file count.
  // After that the scan counts as complete only when totalBytes is nonzero and bytesScanned has
  // reached or passed it. Otherwise canResumeScan picks between paused and incomplete. The count
  // is singular only for one: 1 photo, but 0 photos.
  const SubtitleCase cases[] = {
      {"picker",
       {.stage = Stage::picker, .isRecovering = true, .fileCount = 4},
       "Recover deleted photos from memory cards"},
      {"scanning", {.stage = Stage::scanning, .isScanning = true}, "Scanning the selected card safely…"},
      {"copying", {.stage = Stage::copying}, "Making a protective copy of the card…"},
      {"recovering wins over everything",
       {.stage = Stage::results,
        .isRecovering = true,
        .recoverDone = 3,
        .recoverTotal = 10,
        .isScanning = true,
        .fileCount = 12,
        .totalBytes = 10,
        .bytesScanned = 10,
        .canResumeScan = true},
       "Recovering 3 of 10 photos…"},
      {"scan continues, one photo",
       {.stage = Stage::results, .isScanning = true, .fileCount = 1},
       "Scanning continues · 1 photo found"},
      {"scan continues, none", {.stage = Stage::results, .isScanning = true}, "Scanning continues · 0 photos found"},
      {"photos found",
       {.stage = Stage::results, .fileCount = 7, .totalBytes = 10, .bytesScanned = 10},
       "Review and recover 7 photos"},
      {"complete",
       {.stage = Stage::results, .totalBytes = 1000, .bytesScanned = 1000},
       "Scan complete · no recoverable photos found"},
      {"complete past the end",
       {.stage = Stage::results, .totalBytes = 1000, .bytesScanned = 1001},
       "Scan complete · no recoverable photos found"},
      {"no total is never complete, paused",
       {.stage = Stage::results, .totalBytes = 0, .bytesScanned = 0, .canResumeScan = true},
       "Scan paused · no photos found so far"},
      {"no total is never complete, incomplete",
       {.stage = Stage::results, .totalBytes = 0, .bytesScanned = 5},
       "Scan incomplete · no photos found so far"},
      {"paused",
       {.stage = Stage::results, .totalBytes = 1000, .bytesScanned = 10, .canResumeScan = true},
       "Scan paused · no photos found so far"},
      {"incomplete",
       {.stage = Stage::results, .totalBytes = 1000, .bytesScanned = 10},
       "Scan incomplete · no photos found so far"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(workflowHeaderSubtitle(c.state), c.expected) << c.what;
  }
}

// The header reads the model through the context's model bridge, so a change made by a setter
// shows up in subtitle() here without any event pump in between.
TEST(WorkflowHeader, FollowsTheModelAndCountsTheWholeCatalog) {
  AppContext context(testing::fakeEnvironmentOptions(std::make_shared<testing::RecordingDiagnostics>()));
  WorkflowHeader header(context.modelBridge(), context.appearance());
  EXPECT_EQ(header.subtitle(), QStringLiteral("Recover deleted photos from memory cards"));
  auto& model = *context.model();
  AppModelTestAccess::setStage(model, Stage::results);
  AppModelTestAccess::setTotalBytes(model, 2000);
  AppModelTestAccess::setBytesScanned(model, 2000);
  EXPECT_EQ(header.subtitle(), QStringLiteral("Scan complete · no recoverable photos found"));
  AppModelTestAccess::setIsRecovering(model, true);
  // The recovery total was never set, so it reads as zero: the recovering line wins over the
  // completed scan and shows "0 of 0".
  EXPECT_EQ(header.subtitle(), QStringLiteral("Recovering 0 of 0 photos…"));
  for (const char* identifier :
       {"workflow.header.get-help", "workflow.header.settings", "workflow.header.appearance"}) {
    // The header's buttons are found by object name. Renaming one of these identifiers breaks this
    // lookup.
    EXPECT_NE(header.findChild<QWidget*>(QString::fromLatin1(identifier)), nullptr) << identifier;
  }
}

// A line with a count in it is set in the desktop's face at 11.5 points, whose ten digits are all
// as wide: the line holds still while the count goes up. A line without one keeps the design's
// supporting type.
TEST(WorkflowHeader, ACountingStatusLineHoldsStillAsItCounts) {
  AppContext context(testing::fakeEnvironmentOptions(std::make_shared<testing::RecordingDiagnostics>()));
  WorkflowHeader header(context.modelBridge(), context.appearance());
  // Laid out at a realistic width and shown, so that the label's font reflects what the header
  // actually applied.
  header.resize(900, WorkflowHeader::kHeight);
  header.show();
  testing::pump();
  auto* line = header.findChild<ElidingLabel*>(QStringLiteral("workflow.header.subtitle"));
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->font().family(), Theme::Typography::supporting().family());
  EXPECT_DOUBLE_EQ(line->font().pointSizeF(), Theme::Typography::supporting().pointSizeF());

  auto& model = *context.model();
  AppModelTestAccess::setStage(model, Stage::results);
  AppModelTestAccess::setRecoverTotal(model, 10);
  AppModelTestAccess::setIsRecovering(model, true);
  const QFont system = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  std::vector<qreal> widths;
  // The counts mix one-digit values in an unordered sequence, so any change of width between
  // digits would appear as a difference among the measured widths.
  for (const std::int64_t done : {3, 8, 0, 1}) {
    AppModelTestAccess::setRecoverDone(model, done);
    testing::pump();
    ASSERT_EQ(header.subtitle(), QStringLiteral("Recovering %1 of 10 photos…").arg(done));
    EXPECT_EQ(line->font().family(), system.family());
    EXPECT_DOUBLE_EQ(line->font().pointSizeF(), Theme::toolkitPointSize(11.5));
    widths.push_back(QFontMetricsF(line->font()).horizontalAdvance(line->text()));
  }
  // Every measured width must equal the first one. This holds only if the font gives each digit
  // the same advance, which the loop below checks directly for 1 through 9 against 0.
  for (const qreal width : widths) EXPECT_DOUBLE_EQ(width, widths.front());
  const QFontMetricsF digits(line->font());
  for (char digit = '1'; digit <= '9'; ++digit) {
    EXPECT_DOUBLE_EQ(digits.horizontalAdvance(QLatin1Char(digit)), digits.horizontalAdvance(QLatin1Char('0')))
        << digit;
  }
  // Any numeric character counts, not only the ASCII digits.
  EXPECT_EQ(workflowHeaderSubtitleFont(QString::fromUtf8("Review and recover \u0663 photos")).family(),
            system.family());
  EXPECT_EQ(workflowHeaderSubtitleFont(QStringLiteral("Scan complete · no recoverable photos found")).family(),
            Theme::Typography::supporting().family());
}

// The name and the status line are one heading to a screen reader, read together; the two texts
// are not found again on their own. With large text the status line stands under the heading as
// a text of its own, and the heading is the name alone.
TEST(WorkflowHeader, TheNameAndTheStatusLineAreOneHeadingForScreenReaders) {
  AppContext context(testing::fakeEnvironmentOptions(std::make_shared<testing::RecordingDiagnostics>()));
  WorkflowHeader header(context.modelBridge(), context.appearance());
  header.resize(900, WorkflowHeader::kHeight);
  header.show();
  testing::pump();
  // Collects the whole accessibility tree under the header by depth-first walk. Null children are
  // skipped, and the walk stops below depth 10 so that a cyclic or very deep tree cannot hang the
  // test.
  const auto elements = [&] {
    std::vector<QAccessibleInterface*> found;
    std::function<void(QAccessibleInterface*, int)> walk = [&](QAccessibleInterface* element, int depth) {
      if (element == nullptr || depth > 10) return;
      found.push_back(element);
      for (int at = 0; at < element->childCount(); ++at) walk(element->child(at), depth + 1);
    };
    walk(QAccessible::queryAccessibleInterface(&header), 0);
    return found;
  };
  const auto withRole = [&](QAccessible::Role role) {
    std::vector<QAccessibleInterface*> found;
    for (QAccessibleInterface* element : elements()) {
      if (element->role() == role) found.push_back(element);
    }
    return found;
  };
  const auto named = [&](const QString& text) {
    std::vector<QAccessibleInterface*> found;
    for (QAccessibleInterface* element : elements()) {
      if (element->text(QAccessible::Name) == text) found.push_back(element);
    }
    return found;
  };

  auto headings = withRole(QAccessible::Heading);
  ASSERT_EQ(headings.size(), 1u);
  // The heading's name joins the program's name and the status line with a comma. It has no
  // children, and neither text is found again as a separate element.
  EXPECT_EQ(headings[0]->text(QAccessible::Name),
            QStringLiteral("The Kestrune, Recover deleted photos from memory cards"));
  EXPECT_EQ(headings[0]->childCount(), 0);
  EXPECT_TRUE(named(QStringLiteral("Recover deleted photos from memory cards")).empty());
  EXPECT_TRUE(named(QStringLiteral("The Kestrune")).empty());

  // It follows the model.
  AppModelTestAccess::setStage(*context.model(), Stage::scanning);
  testing::pump();
  headings = withRole(QAccessible::Heading);
  ASSERT_EQ(headings.size(), 1u);
  EXPECT_EQ(headings[0]->text(QAccessible::Name), QStringLiteral("The Kestrune, Scanning the selected card safely…"));

  // The text scale is applied before large text is switched on, as in the other large-text test,
  // which pairs large text with the desktop's larger type.
  applyTextScale(1.5);
  header.setLargeText(true);
  testing::pump();
  headings = withRole(QAccessible::Heading);
  ASSERT_EQ(headings.size(), 1u);
  // With large text the heading loses the status line, which becomes exactly one separate
  // StaticText element.
  EXPECT_EQ(headings[0]->text(QAccessible::Name), QStringLiteral("The Kestrune"));
  const auto line = named(QStringLiteral("Scanning the selected card safely…"));
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0]->role(), QAccessible::StaticText);

  // Returning to standard text must undo the split: the joined heading comes back and the separate
  // status element disappears.
  applyTextScale(1);
  header.setLargeText(false);
  testing::pump();
  headings = withRole(QAccessible::Heading);
  ASSERT_EQ(headings.size(), 1u);
  EXPECT_EQ(headings[0]->text(QAccessible::Name), QStringLiteral("The Kestrune, Scanning the selected card safely…"));
  EXPECT_TRUE(named(QStringLiteral("Scanning the selected card safely…")).empty());
}

// A status line too long for a narrow header is cut with "…", in one line and, with large text,
// at the end of its second; a screen reader still reads all of it.
TEST(WorkflowHeader, CutsALongStatusLineWithAnEllipsisAndKeepsItWholeForScreenReaders) {
  AppContext context(testing::fakeEnvironmentOptions(std::make_shared<testing::RecordingDiagnostics>()));
  WorkflowHeader header(context.modelBridge(), context.appearance());
  const QString full = QStringLiteral("Recover deleted photos from memory cards");
  auto* line = header.findChild<ElidingLabel*>(QStringLiteral("workflow.header.subtitle"));
  ASSERT_NE(line, nullptr);
  for (const bool large : {false, true}) {
    SCOPED_TRACE(large ? "large text" : "standard");
    // Large text comes with the desktop's larger type.
    applyTextScale(large ? 1.5 : 1);
    header.setLargeText(large);
    header.show();
    testing::pump();
    // As narrow as the header goes: in three rows the controls no longer hold it wide.
    const int width = large ? header.minimumSizeHint().width() : 330;
    // The height comes from the layout for that width, so the label gets the rows it needs for the
    // chosen width.
    header.resize(width, header.layout()->totalHeightForWidth(width));
    testing::pump();
    ASSERT_GT(line->width(), 0);
    const QStringList shown = line->shownLines(line->width());
    ASSERT_EQ(shown.size(), large ? 2 : 1);
    EXPECT_TRUE(shown.back().endsWith(QChar(0x2026))) << shown.join('|').toStdString();
    // With a single line, chopped(1) drops the trailing ellipsis before comparing, so that line
    // must be a prefix of the full text. With two lines the first line is whole and is compared
    // unchanged.
    EXPECT_TRUE(full.startsWith(shown.front().chopped(shown.size() == 1 ? 1 : 0)));
    EXPECT_LE(line->fontMetrics().horizontalAdvance(shown.back()), line->width());
    // The label must be tall enough for every shown line, so a second line is never clipped by the
    // layout.
    EXPECT_GE(line->height(), shown.size() * line->fontMetrics().height());
    QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(line);
    ASSERT_NE(reader, nullptr);
    // The accessible name stays the full, uncut text whatever is drawn.
    EXPECT_EQ(reader->text(QAccessible::Name), full);
  }
  // A header wide enough shows it whole.
  applyTextScale(1);
  header.setLargeText(false);
  header.resize(900, WorkflowHeader::kHeight);
  testing::pump();
  // At 900 pixels wide the text fits, so shownLines returns exactly one line, the whole text, with
  // no ellipsis.
  EXPECT_EQ(line->shownLines(line->width()), QStringList{full});
}

}  // namespace
}  // namespace kestrune
