#include "app/workflow_header.hpp"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QLayout>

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

struct SubtitleCase {
  const char* what;
  WorkflowHeaderState state;
  const char* expected;
};

TEST(WorkflowHeader, SubtitleForEveryStageAndState) {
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
  EXPECT_EQ(header.subtitle(), QStringLiteral("Recovering 0 of 0 photos…"));
  // A count in the line keeps the header's own face: no switch to a typewriter face.
  auto* line = header.findChild<ElidingLabel*>(QStringLiteral("workflow.header.subtitle"));
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->font().family(), Theme::Typography::supporting().family());
  EXPECT_EQ(line->font().pointSizeF(), Theme::Typography::supporting().pointSizeF());
  for (const char* identifier :
       {"workflow.header.get-help", "workflow.header.settings", "workflow.header.appearance"}) {
    EXPECT_NE(header.findChild<QWidget*>(QString::fromLatin1(identifier)), nullptr) << identifier;
  }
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
    header.resize(width, header.layout()->totalHeightForWidth(width));
    testing::pump();
    ASSERT_GT(line->width(), 0);
    const QStringList shown = line->shownLines(line->width());
    ASSERT_EQ(shown.size(), large ? 2 : 1);
    EXPECT_TRUE(shown.back().endsWith(QChar(0x2026))) << shown.join('|').toStdString();
    EXPECT_TRUE(full.startsWith(shown.front().chopped(shown.size() == 1 ? 1 : 0)));
    EXPECT_LE(line->fontMetrics().horizontalAdvance(shown.back()), line->width());
    EXPECT_GE(line->height(), shown.size() * line->fontMetrics().height());
    QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(line);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->text(QAccessible::Name), full);
  }
  // A header wide enough shows it whole.
  applyTextScale(1);
  header.setLargeText(false);
  header.resize(900, WorkflowHeader::kHeight);
  testing::pump();
  EXPECT_EQ(line->shownLines(line->width()), QStringList{full});
}

}  // namespace
}  // namespace kestrune
