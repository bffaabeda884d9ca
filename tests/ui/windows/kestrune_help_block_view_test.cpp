/*
 * Lays out help blocks of each kind (paragraph, numbered step and the two callouts) in a real,
 * shown window and checks their insets, accessible names, text selection, colours, wrapping and
 * body font. BlockSheet builds that window: it records the application's theme mode property and
 * palette, attaches a themed styler for one mode, stacks one view per block and waits until the
 * window is exposed. Its destructor puts both values back, so one test's mode does not carry into
 * the next. blended and near let a grabbed pixel be compared with an alpha mix of two theme
 * colours, allowing for rounding.
 */
#include "ui/windows/kestrune_help_block_view.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QImage>
#include <QTest>
#include <QVBoxLayout>

#include <string>

#include "screenshots.hpp"
#include "ui/base/themed_window_styler.hpp"
#include "ui/kit/theme.hpp"
#include "ui/windows/help_view_internal.hpp"

namespace kestrune {
namespace {

// Long enough to need more than three lines at the narrow 320-point sheet, so the wrapping test
// sees real wrapping in every kind of block.
const std::string kLong =
    "Pieces of a file are read in order where the card's own tables still describe them; otherwise a file is "
    "assumed to be contiguous, and fragmented files may come back incomplete.";

// A window of one mode holding the given blocks one under another, 8 points apart, at a width.
class BlockSheet : public QWidget {
 public:
  // Mode and palette are read before the styler is attached, so the destructor restores the values
  // from before this sheet existed.
  BlockSheet(ThemeMode mode, std::initializer_list<KestruneHelpBlock> blocks, int width = 600) {
    savedMode_ = qApp->property(Theme::kModeProperty);
    savedPalette_ = QApplication::palette();
    new ThemedWindowStyler(this, {mode, false, true, false});
    auto* stack = new QVBoxLayout(this);
    // The 20-point margins offset whole views only; the tests measure label positions inside each
    // view, so these margins never enter their expected numbers.
    stack->setContentsMargins(20, 20, 20, 20);
    stack->setSpacing(8);
    for (const auto& block : blocks) {
      auto* view = new KestruneHelpBlockView(block, this);
      views.push_back(view);
      stack->addWidget(view);
    }
    // The stretch keeps every view at its own height at the top instead of spreading the views
    // over the 600-point window.
    stack->addStretch(1);
    resize(width, 600);
    show();
    // Waiting for exposure and then processing events means geometry and grab() reflect a
    // laid-out, painted window.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(this));
    QApplication::processEvents();
  }
  ~BlockSheet() override {
    qApp->setProperty(Theme::kModeProperty, savedMode_);
    QApplication::setPalette(savedPalette_);
  }

  // One view per block, in the order given, so views[i] belongs to the i-th block.
  std::vector<KestruneHelpBlockView*> views;

 private:
  QVariant savedMode_;
  QPalette savedPalette_;
};

// Per-channel linear mix weighted by alpha on `over`, with the result opaque; e.g. red 200 over
// red 100 at 0.1 gives 0.1*200 + 0.9*100 = 110.
QColor blended(const QColor& over, qreal alpha, const QColor& under) {
  auto mix = [&](int a, int b) { return static_cast<int>(std::lround(a * alpha + b * (1 - alpha))); };
  return QColor(mix(over.red(), under.red()), mix(over.green(), under.green()), mix(over.blue(), under.blue()));
}

// Channels may differ by up to 2, which absorbs rounding in the painter's blending; alpha is not
// compared.
bool near(const QColor& a, const QColor& b) {
  return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 && std::abs(a.blue() - b.blue()) <= 2;
}

TEST(KestruneHelpBlockView, StepsAndCalloutsAreInsetWhileParagraphsAlignWithTheColumn) {
  BlockSheet sheet(
      ThemeMode::light,
      {KestruneHelpBlock::paragraph("A plain paragraph."), KestruneHelpBlock::step(3, "Approve the prompt."),
       KestruneHelpBlock::tip("A helpful hint."), KestruneHelpBlock::important("A warning.")});
  const auto* paragraph = sheet.views[0];
  EXPECT_EQ(paragraph->bodyLabel()->geometry().topLeft(), QPoint(0, 0)) << "no padding around a paragraph";

  const auto* step = sheet.views[1];
  // Badge 24 points after 12 of padding, 12 of spacing, then the text 2 points lower.
  EXPECT_EQ(step->bodyLabel()->geometry().topLeft(), QPoint(12 + 24 + 12, 12 + 2));
  // The accessible name puts "Step N." before the text, so a screen reader hears the number that
  // is otherwise only drawn in the badge.
  EXPECT_EQ(step->accessibleName(), QLatin1String("Step 3. Approve the prompt."));

  for (const auto* callout : {sheet.views[2], sheet.views[3]}) {
    // The 20-point symbol column, then the label above the text.
    EXPECT_EQ(callout->bodyLabel()->x(), 12 + 20 + 12);
    // The callout's label line sits above the body, so the body starts below the 12 points of top
    // padding.
    EXPECT_GT(callout->bodyLabel()->y(), 12);
    // QRect::bottom() is top + height - 1, so this difference is the space left below the label:
    // 12 points of bottom padding.
    EXPECT_EQ(callout->height() - callout->bodyLabel()->geometry().bottom() - 1, 12);
  }
  EXPECT_EQ(sheet.views[2]->accessibleName(), QLatin1String("GOOD TO KNOW. A helpful hint."));
  EXPECT_EQ(sheet.views[3]->accessibleName(), QLatin1String("IMPORTANT. A warning."));
  for (const auto* view : sheet.views) {
    // The failure message names the block's id, so it shows which kind lost mouse selection.
    EXPECT_TRUE(view->bodyLabel()->textInteractionFlags().testFlag(Qt::TextSelectableByMouse)) << view->block().id;
  }
  testing::saveScreenshot(sheet, QStringLiteral("help-blocks-light"));
}

TEST(KestruneHelpBlockView, TwoDigitStepNumbersFitTheBadge) {
  const QFontMetricsF digits(help::systemFont(12, FontWeight::bold));
  // The two bold digits must be narrower than the 24-point badge less 4, so that "19" fits without
  // the badge growing.
  EXPECT_LT(digits.horizontalAdvance(QStringLiteral("19")), 24 - 4);
  BlockSheet sheet(ThemeMode::light, {KestruneHelpBlock::step(19, "Nineteen.")});
  EXPECT_EQ(sheet.views[0]->bodyLabel()->x(), 12 + 24 + 12) << "the badge keeps its size";
}

TEST(KestruneHelpBlockView, TheImportantCalloutUsesTheWarningOfTheWindowsMode) {
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    BlockSheet sheet(mode, {KestruneHelpBlock::important("A warning.")});
    const auto* view = sheet.views[0];
    // The pixels are read from a grab of the whole sheet, so points inside the view are shifted by
    // the view's origin in sheet coordinates.
    const QImage picture = sheet.grab().toImage();
    const QPoint origin = view->mapTo(&sheet, QPoint());
    const QColor background = Theme::background.resolved(mode);
    const QColor warning = Theme::warning.resolved(mode);
    // Inside, away from the text: the fill. On the edge: the stroke over the fill.
    const QColor fill = picture.pixelColor(origin + QPoint(view->width() - 6, view->height() - 6));
    // The fill is the mode's warning colour at 10% over the window background.
    EXPECT_TRUE(near(fill, blended(warning, 0.1, background))) << fill.name().toStdString();
    const QColor edge = picture.pixelColor(origin + QPoint(view->width() / 2, 0));
    // The top edge is the stroke: warning at 45% painted over the fill already laid down.
    EXPECT_TRUE(near(edge, blended(warning, 0.45, blended(warning, 0.1, background)))) << edge.name().toStdString();
    // Only the frame takes the warning colour; the body text keeps the mode's primary text colour.
    EXPECT_EQ(view->bodyLabel()->palette().color(QPalette::WindowText), Theme::textPrimary.resolved(mode));
    if (mode == ThemeMode::dark) testing::saveScreenshot(sheet, QStringLiteral("help-blocks-dark"));
  }
}

TEST(KestruneHelpBlockView, LongTextWrapsInEveryLookAndIsNeverCut) {
  for (const auto& block : {KestruneHelpBlock::paragraph(kLong), KestruneHelpBlock::step(1, kLong),
                            KestruneHelpBlock::tip(kLong), KestruneHelpBlock::important(kLong)}) {
    BlockSheet sheet(ThemeMode::light, {block}, 320);
    const auto* view = sheet.views[0];
    const auto* label = view->bodyLabel();
    const int oneLine = QFontMetricsF(label->font()).height();
    // More than three lines tall at 320 points wide shows that the long text wrapped instead of
    // running off one line.
    EXPECT_GT(label->height(), 3 * oneLine) << block.id;
    // The label is at least as tall as it needs for its own width, so no wrapped line is cut off
    // at the bottom.
    EXPECT_GE(label->height(), label->heightForWidth(label->width())) << block.id;
    // A narrower width must give a taller view, so the view's height follows its label's height
    // for width.
    EXPECT_GT(view->heightForWidth(280), view->heightForWidth(900)) << block.id;
  }
}

TEST(KestruneHelpBlockView, BodyTextFallsBackToTheSystemBodyFont) {
  // A loader that returns empty data for every face registers none, which forces bodyFont onto its
  // system fallback.
  const ThemeFaces none = ThemeFaces::registerFaces([](std::string_view) { return QByteArray(); });
  const QFont fallback = help::bodyFont(none);
  EXPECT_NE(QFontInfo(fallback).family(), QLatin1String("Geist"));
  EXPECT_DOUBLE_EQ(fallback.pointSizeF(), Theme::toolkitPointSize(Theme::systemSize(TextStyle::body)));

  const QFont geist = help::bodyFont(ThemeFaces::shared());
  // The bundled regular face is checked only when the shared registry actually holds it.
  if (ThemeFaces::shared().contains("Geist-Regular")) {
    EXPECT_EQ(QFontInfo(geist).family(), QLatin1String("Geist"));
    EXPECT_DOUBLE_EQ(geist.pointSizeF(), Theme::toolkitPointSize(14));
  }
}

}  // namespace
}  // namespace kestrune
