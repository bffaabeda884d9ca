/*
 * Drives the guide window through its widgets' object names and accessibility interfaces, checking
 * the topic list, search, paging, focus and layout. Each test calls open() on a fresh
 * AppearanceController, backed by a defaults file in its own temporary directory, and on the
 * bridge over it. The fixture puts the application's mode property and palette back afterwards,
 * since a test switches to dark mode. Free helpers read the visible rows from top to bottom and
 * ask which row a screen reader hears as selected; several tests also save pictures of the window.
 */
#include "ui/windows/help_view.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/l10n.hpp"
#include "screenshots.hpp"
#include "shell/app_metadata.hpp"
#include "support/temp_dir.hpp"
#include "ui/base/appearance_bridge.hpp"
#include "ui/kit/theme.hpp"
#include "ui/kit/veltra_focus_ring.hpp"
#include "ui/windows/help_view_internal.hpp"
#include "ui/windows/kestrune_help_block_view.hpp"

namespace kestrune {
namespace {

using Topic = KestruneHelpTopic;

// A shown, active guide window of a fresh controller, and the application's mode and palette
// put back afterwards.
class HelpViewTest : public ::testing::Test {
 protected:
  // The mode property and palette are saved before any test can change them, and TearDown restores
  // both so a dark-mode test does not carry into the next.
  void SetUp() override {
    savedMode_ = qApp->property(Theme::kModeProperty);
    savedPalette_ = QApplication::palette();
    // The store's file lives in this test's temporary directory, so no test sees another's saved
    // defaults.
    controller_ = std::make_unique<AppearanceController>(KeyValueStore::open(dir_ / "defaults.json"));
    bridge_ = std::make_unique<AppearanceBridge>(*controller_);
  }
  void TearDown() override {
    // Released in reverse order of construction: the view was built on the bridge, and the bridge
    // on the controller.
    view_.reset();
    bridge_.reset();
    controller_.reset();
    qApp->setProperty(Theme::kModeProperty, savedMode_);
    QApplication::setPalette(savedPalette_);
  }

  // The accessibility layout is set before resizing, so sizeHint already reflects the chosen
  // arrangement. A failed wait for activation is recorded but does not stop the test. The returned
  // reference stays valid until the next open() or TearDown.
  HelpView& open(bool accessibility = false) {
    view_ = std::make_unique<HelpView>(*bridge_);
    view_->setAccessibilityLayout(accessibility);
    view_->resize(view_->sizeHint());
    view_->show();
    view_->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(view_.get()));
    return *view_;
  }

  template <typename T = QWidget>
  T* find(const char* name) const {
    // Returns nullptr when no descendant of type T has the name.
    return view_->findChild<T*>(QString::fromLatin1(name));
  }
  QLineEdit* field() const { return find<QLineEdit>("help.search-field"); }
  // Dereferences without a check, so the page indicator must exist.
  QString indicator() const { return find<QLabel>("help.page-indicator")->text(); }

  // A picture of the window once its layout has settled.
  void picture(const char* name) {
    // Lets pending layout and paint events run before the picture is taken.
    QApplication::processEvents();
    EXPECT_FALSE(testing::saveScreenshot(*view_, QString::fromLatin1(name)).isEmpty());
  }

  // Types into the search field as a user would.
  void type(const QString& text) { QTest::keyClicks(field(), text); }

  // Holds this test's defaults file for the controller opened in SetUp.
  testing::TempDir dir_;
  std::unique_ptr<AppearanceController> controller_;
  std::unique_ptr<AppearanceBridge> bridge_;
  std::unique_ptr<HelpView> view_;

 private:
  QVariant savedMode_;
  QPalette savedPalette_;
};

// The rows of the topic list from top to bottom, by topic id, and the section headings above them.
std::vector<QString> visibleInOrder(const HelpView& view, const QString& prefix) {
  // Pairs of y position in window coordinates and name with the prefix cut off. Sorting the pairs
  // orders by y, and by name when two share a y. For example, the prefix help.section. turns
  // help.section.scan into scan.
  std::vector<std::pair<int, QString>> found;
  for (QWidget* child : view.findChildren<QWidget*>()) {
    // Hidden widgets are skipped, so rows a search filtered out are not listed.
    if (!child->objectName().startsWith(prefix) || !child->isVisible()) continue;
    found.emplace_back(child->mapTo(&view, QPoint(0, 0)).y(), child->objectName().mid(prefix.size()));
  }
  std::sort(found.begin(), found.end());
  std::vector<QString> names;
  for (const auto& [y, name] : found) names.push_back(name);
  return names;
}

std::vector<QString> strings(std::initializer_list<const char*> items) {
  std::vector<QString> out;
  for (const char* item : items) out.push_back(QString::fromLatin1(item));
  return out;
}

// The row of the shown topic is the one a screen reader hears as selected.
bool isShownTopic(const HelpView& view, Topic topic) {
  // The row's name is help.topic. followed by the topic's raw value; a missing or hidden row
  // counts as not shown.
  auto* row =
      view.findChild<QAbstractButton*>(QStringLiteral("help.topic.") + QString::fromLatin1(rawValue(topic).data()));
  if (row == nullptr || !row->isVisible()) return false;
  QAccessibleInterface* element = QAccessible::queryAccessibleInterface(row);
  return element != nullptr && element->state().selected;
}

TEST_F(HelpViewTest, OpensWithAnEmptySearchOnTheFirstPageOfTheFirstTopic) {
  HelpView& view = open();
  EXPECT_EQ(view.objectName(), QLatin1String("help.window"));
  EXPECT_EQ(view.minimumSize(), QSize(760, 640));
  EXPECT_EQ(view.sizeHint(), QSize(940, 680));
  EXPECT_TRUE(field()->text().isEmpty());
  EXPECT_FALSE(field()->hasFocus()) << "the search starts without focus";
  EXPECT_FALSE(find("help.clear-search")->isVisible());
  ASSERT_NE(find("help.topics"), nullptr);
  ASSERT_NE(find("help.search"), nullptr);

  // The headings are compared by the part after help.section., from top to bottom.
  EXPECT_EQ(visibleInOrder(view, QStringLiteral("help.section.")), strings({"begin", "scan", "recover", "solve"}));
  // Three, five, three and five rows under the four headings.
  std::vector<int> perSection;
  int count = 0;
  std::vector<std::pair<int, bool>> items;  // y, is heading
  // Headings and rows are gathered together by y, so that each row is counted under the heading
  // above it.
  for (QWidget* child : view.findChildren<QWidget*>()) {
    const QString name = child->objectName();
    if (!child->isVisible()) continue;
    if (name.startsWith(QLatin1String("help.section."))) items.emplace_back(child->mapTo(&view, QPoint()).y(), true);
    if (name.startsWith(QLatin1String("help.topic."))) items.emplace_back(child->mapTo(&view, QPoint()).y(), false);
  }
  std::sort(items.begin(), items.end());
  for (const auto& [y, heading] : items) {
    if (heading) {
      // A heading closes the previous section's count; the check skips only the first heading,
      // which has nothing above it. Trace: heading, three rows, then the next heading pushes 3;
      // the push after the loop adds the last section's 5.
      if (!perSection.empty() || count > 0) perSection.push_back(count);
      count = 0;
    } else {
      ++count;
    }
  }
  perSection.push_back(count);
  EXPECT_EQ(perSection, (std::vector<int>{3, 5, 3, 5}));

  EXPECT_TRUE(isShownTopic(view, Topic::safetyFirst));
  // 16 rows in all, matching 3 + 5 + 3 + 5.
  EXPECT_EQ(visibleInOrder(view, QStringLiteral("help.topic.")).size(), 16u);
  EXPECT_EQ(find<QLabel>("help.article-title")->text(), QString::fromStdString(title(Topic::safetyFirst)));
  EXPECT_FALSE(find("help.previous")->isEnabled());
  EXPECT_TRUE(find("help.next")->isEnabled());
  EXPECT_EQ(indicator(), QLatin1String("Page 1 of 3"));
  EXPECT_EQ(find("help.page-indicator")->accessibleName(), QLatin1String("Help article page 1 of 3"));
  // The first page of the first topic holds two blocks.
  EXPECT_EQ(view.findChildren<KestruneHelpBlockView*>().size(), 2);

  // The expected subtitle is built through the same localisation call, with the version and a
  // count of 16, and is looked for among every label's text.
  const QString subtitle = QString::fromStdString(L10n::formatted(
      "%@ · %lld topics", L10n::Table::localizable, {AppMetadata::current().versionAndBuild(), std::int64_t{16}}));
  bool subtitleShown = false;
  for (QLabel* label : view.findChildren<QLabel*>()) subtitleShown |= label->text() == subtitle;
  EXPECT_TRUE(subtitleShown) << subtitle.toStdString();
  EXPECT_EQ(find("help.search-button")->toolTip(), QLatin1String("Search Help (Ctrl+F)"));
}

// The topics are buttons that open their topic, the shown one selected, as a screen reader hears
// them; not switches to tick. Tab reaches them and Space opens one.
TEST_F(HelpViewTest, ScreenReadersHearTheTopicsAsButtonsTheShownOneSelected) {
  HelpView& view = open();
  const auto topicRow = [&](Topic topic) {
    return view.findChild<QAbstractButton*>(QStringLiteral("help.topic.") + QString::fromLatin1(rawValue(topic).data()));
  };
  // Each row must reach assistive technology as a plain button: not checkable, with selection
  // carried only by the selected state and the value text, and with a press action.
  for (const Topic topic : allHelpTopics()) {
    QAbstractButton* row = topicRow(topic);
    ASSERT_NE(row, nullptr);
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(row);
    ASSERT_NE(element, nullptr);
    const bool shown = topic == Topic::safetyFirst;
    EXPECT_EQ(element->role(), QAccessible::Button) << rawValue(topic);
    EXPECT_FALSE(element->state().checkable) << rawValue(topic);
    EXPECT_EQ(element->state().selected, shown) << rawValue(topic);
    EXPECT_EQ(element->text(QAccessible::Name), QString::fromStdString(title(topic)));
    EXPECT_EQ(element->text(QAccessible::Value), shown ? QStringLiteral("Selected") : QStringLiteral("Not selected"));
    ASSERT_NE(element->actionInterface(), nullptr);
    EXPECT_TRUE(element->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
  }

  // From the first topic, Tab goes down the list; Space opens the topic reached.
  QAbstractButton* first = topicRow(Topic::safetyFirst);
  // Focus is put on the first row with a tab reason, then Tab goes to whatever holds focus, so the
  // test follows real focus movement instead of assuming the next row's name.
  first->setFocus(Qt::TabFocusReason);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  QWidget* reached = QApplication::focusWidget();
  ASSERT_NE(reached, nullptr);
  ASSERT_TRUE(reached->objectName().startsWith(QLatin1String("help.topic."))) << reached->objectName().toStdString();
  ASSERT_NE(reached, first);
  // Space on the reached row opens it. The first row then loses its selected state, and the
  // article title takes the reached row's accessible name.
  QTest::keyClick(reached, Qt::Key_Space);
  QApplication::processEvents();
  QAccessibleInterface* opened = QAccessible::queryAccessibleInterface(reached);
  EXPECT_TRUE(opened->state().selected);
  EXPECT_EQ(opened->text(QAccessible::Value), QStringLiteral("Selected"));
  EXPECT_FALSE(QAccessible::queryAccessibleInterface(first)->state().selected);
  EXPECT_EQ(QAccessible::queryAccessibleInterface(first)->text(QAccessible::Value), QStringLiteral("Not selected"));
  EXPECT_EQ(find<QLabel>("help.article-title")->text(), opened->text(QAccessible::Name));
  // A screen reader's press opens a topic too.
  QAccessible::queryAccessibleInterface(first)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  QApplication::processEvents();
  EXPECT_TRUE(isShownTopic(view, Topic::safetyFirst));
}

TEST_F(HelpViewTest, CtrlFFocusesSearchAndCtrlArrowsPageOnlyOutsideTheField) {
  HelpView& view = open();
  // Ctrl+F is sent to the window, not to the field, so the shortcut must work from the window as a
  // whole.
  QTest::keyClick(&view, Qt::Key_F, Qt::ControlModifier);
  ASSERT_TRUE(field()->hasFocus());
  EXPECT_TRUE(view.state().searchFocused());
  ASSERT_NE(VeltraFocusRing::shown(), nullptr) << "the ring goes round the search card";
  // The ring's geometry is the search card's size plus 8 in each dimension.
  EXPECT_EQ(VeltraFocusRing::shown()->geometry().size(), find("help.search")->size() + QSize(8, 8));

  // In the field the arrows move its cursor and never page.
  QTest::keyClick(field(), Qt::Key_Right, Qt::ControlModifier);
  EXPECT_EQ(indicator(), QLatin1String("Page 1 of 3"));

  QTest::mouseClick(find("help.next"), Qt::LeftButton);
  EXPECT_EQ(indicator(), QLatin1String("Page 2 of 3"));
  EXPECT_FALSE(field()->hasFocus()) << "paging takes focus out of the field";
  EXPECT_EQ(VeltraFocusRing::shown(), nullptr);
  // Falls back to the window when nothing holds focus, so the key clicks always have a target.
  QWidget* focused = QApplication::focusWidget() ? QApplication::focusWidget() : &view;
  QTest::keyClick(focused, Qt::Key_Right, Qt::ControlModifier);
  EXPECT_EQ(indicator(), QLatin1String("Page 3 of 3"));
  EXPECT_FALSE(find("help.next")->isEnabled());
  QTest::keyClick(focused, Qt::Key_Right, Qt::ControlModifier);
  EXPECT_EQ(indicator(), QLatin1String("Page 3 of 3")) << "nothing past the last page";
  QTest::keyClick(focused, Qt::Key_Left, Qt::ControlModifier);
  EXPECT_EQ(indicator(), QLatin1String("Page 2 of 3"));

  // Back in the field, from anywhere in the window.
  QTest::keyClick(focused, Qt::Key_F, Qt::ControlModifier);
  ASSERT_TRUE(field()->hasFocus());
  // With the field focused again, Ctrl+Left must leave the page at 2.
  QTest::keyClick(field(), Qt::Key_Left, Qt::ControlModifier);
  EXPECT_EQ(indicator(), QLatin1String("Page 2 of 3"));

  // Choosing a topic gives the arrows back to the article.
  QTest::mouseClick(find("help.topic.protective-copy"), Qt::LeftButton);
  EXPECT_FALSE(field()->hasFocus());
  focused = QApplication::focusWidget() ? QApplication::focusWidget() : &view;
  QTest::keyClick(focused, Qt::Key_Right, Qt::ControlModifier);
  // Choosing a topic starts it on its first page, so one Ctrl+Right lands on page 2 of its 4.
  EXPECT_EQ(indicator(), QLatin1String("Page 2 of 4"));
}

TEST_F(HelpViewTest, TypingNarrowsTheListAndOpensTheTopicOnThePageThatAnswers) {
  HelpView& view = open();
  // saved-sessions is chosen first. A query it matches keeps it selected and jumps to the page
  // holding the match, here page 3 of 3, while only its section and row stay listed.
  QTest::mouseClick(find("help.topic.saved-sessions"), Qt::LeftButton);
  QTest::keyClick(&view, Qt::Key_F, Qt::ControlModifier);
  type(QStringLiteral("safely exceptionally"));
  EXPECT_TRUE(isShownTopic(view, Topic::savedSessions));
  EXPECT_EQ(indicator(), QLatin1String("Page 3 of 3"));
  EXPECT_TRUE(field()->hasFocus()) << "typing keeps focus in the field";
  EXPECT_EQ(visibleInOrder(view, QStringLiteral("help.section.")), strings({"recover"}));
  EXPECT_EQ(visibleInOrder(view, QStringLiteral("help.topic.")), strings({"saved-sessions"}));
  EXPECT_TRUE(find("help.clear-search")->isVisible());
  picture("help-window-search");
}

TEST_F(HelpViewTest, ASelectionTheQueryDropsGivesWayAndClearingKeepsTheShownTopic) {
  HelpView& view = open();
  QTest::mouseClick(find("help.topic.saved-sessions"), Qt::LeftButton);
  // The query drops the selected topic, so the selection moves to protectiveCopy, shown at page 4
  // of 4 where the match is.
  type(QStringLiteral("zeros"));
  EXPECT_TRUE(isShownTopic(view, Topic::protectiveCopy));
  EXPECT_EQ(view.state().selectedTopic(), Topic::protectiveCopy);
  EXPECT_EQ(indicator(), QLatin1String("Page 4 of 4"));

  // Clearing empties the field and hides the clear button. The topic stays, but paging returns to
  // page 1 and all 16 rows come back.
  QTest::mouseClick(find("help.clear-search"), Qt::LeftButton);
  EXPECT_TRUE(field()->text().isEmpty());
  EXPECT_FALSE(find("help.clear-search")->isVisible());
  EXPECT_TRUE(isShownTopic(view, Topic::protectiveCopy));
  EXPECT_EQ(indicator(), QLatin1String("Page 1 of 4"));
  EXPECT_EQ(visibleInOrder(view, QStringLiteral("help.topic.")).size(), 16u);
}

TEST_F(HelpViewTest, NoMatchShowsTheNoResultsViewInBothPanesAndKeepsTheSelection) {
  HelpView& view = open();
  QTest::mouseClick(find("help.topic.protective-copy"), Qt::LeftButton);
  QTest::mouseClick(find("help.next"), Qt::LeftButton);
  // Typed in two steps: zeros still matches, then zerosqq matches nothing.
  type(QStringLiteral("zeros"));
  type(QStringLiteral("qq"));
  EXPECT_FALSE(find("help.article")->isVisible());
  int noResults = 0;
  for (QWidget* child : view.findChildren<QWidget*>(QStringLiteral("help.no-results"))) noResults += child->isVisible();
  EXPECT_EQ(noResults, 2) << "the topics pane and the article pane";
  EXPECT_TRUE(visibleInOrder(view, QStringLiteral("help.section.")).empty());
  EXPECT_TRUE(visibleInOrder(view, QStringLiteral("help.topic.")).empty());
  // The selection is kept while nothing matches, with the page index at 0.
  EXPECT_EQ(view.state().selectedTopic(), Topic::protectiveCopy);
  EXPECT_EQ(view.state().articlePage(), 0);
  bool hintShown = false;
  // ReadingLabel has no meta-object of its own, so findChildren would also hand back plain labels.
  for (auto* found : view.findChildren<QLabel*>()) {
    auto* label = dynamic_cast<help::ReadingLabel*>(found);
    if (label == nullptr) continue;
    hintShown |= label->isVisible() &&
                 label->plainText() ==
                     QLatin1String("Clear the search or try a card, scan, badge, session, recovery, or support term.");
  }
  EXPECT_TRUE(hintShown);
  picture("help-window-no-results");

  // Matching again shows the selection again, at its landing page.
  QTest::keyClick(field(), Qt::Key_Backspace);
  QTest::keyClick(field(), Qt::Key_Backspace);
  EXPECT_TRUE(find("help.article")->isVisible());
  EXPECT_TRUE(isShownTopic(view, Topic::protectiveCopy));
  EXPECT_EQ(indicator(), QLatin1String("Page 4 of 4"));
}

TEST_F(HelpViewTest, ChoosingTheShownTopicReturnsToItsLandingPage) {
  HelpView& view = open();
  type(QStringLiteral("zeros"));
  // From the zeros query's landing page, 4 of 4, Previous moves to 3. Clicking the topic already
  // shown then returns to 4 and takes focus away from the field that Ctrl+F gave it.
  QTest::mouseClick(find("help.previous"), Qt::LeftButton);
  EXPECT_EQ(indicator(), QLatin1String("Page 3 of 4"));
  QTest::keyClick(&view, Qt::Key_F, Qt::ControlModifier);
  QTest::mouseClick(find("help.topic.protective-copy"), Qt::LeftButton);
  EXPECT_EQ(indicator(), QLatin1String("Page 4 of 4"));
  EXPECT_FALSE(field()->hasFocus());
}

TEST_F(HelpViewTest, EveryPageFitsTheSmallestWindowWithoutScrolling) {
  HelpView& view = open();
  // Resized to the minimum, then every page of every topic is visited in order, by clicking the
  // topic and then Next.
  view.resize(view.minimumSize());
  QApplication::processEvents();
  for (Topic topic : allHelpTopics()) {
    QTest::mouseClick(
        view.findChild<QWidget*>(QStringLiteral("help.topic.") + QString::fromLatin1(rawValue(topic).data())),
        Qt::LeftButton);
    for (std::size_t page = 0; page < pages(topic).size(); ++page) {
      QApplication::processEvents();
      const QWidget* next = find("help.next");
      int blocksBottom = 0;
      for (auto* block : view.findChildren<KestruneHelpBlockView*>()) {
        if (!block->isVisible()) continue;
        // The lowest block edge in window coordinates, across all visible blocks.
        blocksBottom = std::max(blocksBottom, block->mapTo(&view, QPoint(0, block->height())).y());
        // A block shorter than its heightForWidth would cut off its text.
        EXPECT_GE(block->height(), block->heightForWidth(block->width())) << block->block().id;
      }
      // The content must end at least 8 pixels above the Next button, and the button must end
      // inside the window, so no page needs scrolling.
      EXPECT_LE(blocksBottom + 8, next->mapTo(&view, QPoint()).y()) << rawValue(topic) << " page " << page + 1;
      EXPECT_LE(next->mapTo(&view, QPoint(0, next->height())).y(), view.height());
      // page counts from 0, so this pictures the third page.
      if (topic == Topic::supportedMedia && page == 2) picture("help-window-smallest");
      // Next is clicked on every page but the last, where it is disabled.
      if (page + 1 < pages(topic).size()) QTest::mouseClick(find("help.next"), Qt::LeftButton);
    }
  }
}

TEST_F(HelpViewTest, TheArticleColumnStopsAt680PointsAtTheTopLeft) {
  HelpView& view = open();
  // Wide enough that the column reaches its 680 cap.
  view.resize(1400, 900);
  QApplication::processEvents();
  const QWidget* article = find("help.article");
  EXPECT_EQ(article->width(), 680);
  // Even in a 1400-wide window the column stays 249 pixels from the left and 73 from the top.
  EXPECT_EQ(article->mapTo(&view, QPoint()).x(), 220 + 1 + 28);
  EXPECT_EQ(article->mapTo(&view, QPoint()).y(), 52 + 1 + 20);
  const QWidget* next = find("help.next");
  // The bottom of the Next button sits 20 pixels above the window's bottom.
  EXPECT_EQ(next->mapTo(&view, QPoint(0, next->height())).y(), view.height() - 20)
      << "the paging bar sits at the bottom";
}

TEST_F(HelpViewTest, TheStackedArrangementListsMatchingTopicsInAMenu) {
  HelpView& view = open(true);
  // Runs pending deleteLater deletions, so widgets deleted that way are gone before findChild
  // looks for the topic list.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  view.resize(view.sizeHint());
  QApplication::processEvents();
  EXPECT_EQ(view.minimumSize(), QSize(780, 760));
  EXPECT_EQ(view.sizeHint(), QSize(940, 800));
  // The stacked arrangement has no topic list. A combo box menu takes its place, with one item per
  // topic, each prefixed with a two-digit ordinal and two spaces.
  EXPECT_EQ(find("help.topics"), nullptr);
  auto* menu = find<QComboBox>("help.topic-menu");
  ASSERT_NE(menu, nullptr);
  ASSERT_EQ(menu->count(), 16);
  EXPECT_EQ(menu->itemText(0), QLatin1String("01  The two-drive safety rule"));
  EXPECT_EQ(menu->itemText(15), QLatin1String("16  What's coming"));
  picture("help-window-stacked");

  // A choice in the menu behaves like a click on its row.
  QTest::keyClick(&view, Qt::Key_F, Qt::ControlModifier);
  // Emits the signal directly, as a user's choice would; index 9 is the tenth topic.
  menu->activated(9);
  EXPECT_EQ(view.state().selectedTopic(), Topic::savedSessions);
  EXPECT_FALSE(field()->hasFocus());
  EXPECT_EQ(find<QLabel>("help.article-title")->text(), QString::fromStdString(title(Topic::savedSessions)));

  type(QStringLiteral("zeros"));
  // The menu narrows with the query: only topic 08 matches zeros.
  ASSERT_EQ(menu->count(), 1);
  EXPECT_EQ(menu->itemText(0), QLatin1String("08  Protective copies and images"));
  type(QStringLiteral("qq"));
  EXPECT_FALSE(menu->isVisible()) << "no topic, no menu";
}

TEST_F(HelpViewTest, TheGuideCommandOpensOneWindowOnTheHelpKey) {
  QWidget host;
  // The guide action lives on a host window, and F1 reaches it through the HelpContents shortcut.
  QAction* guide = makeGuideAction(*bridge_, &host);
  host.addAction(guide);
  EXPECT_EQ(guide->shortcut(), QKeySequence(QKeySequence::HelpContents));
  host.show();
  host.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&host));

  // Counts the visible top-level guide windows.
  auto guideWindows = [] {
    int count = 0;
    for (QWidget* window : QApplication::topLevelWidgets())
      count += window->isVisible() && qobject_cast<HelpView*>(window);
    return count;
  };
  QTest::keyClick(&host, Qt::Key_F1);
  EXPECT_EQ(guideWindows(), 1);
  // Requested a second time directly; the count must stay at 1.
  HelpView* first = showHelpWindow(*bridge_);
  EXPECT_EQ(guideWindows(), 1) << "a second request brings the same window to the front";
  EXPECT_EQ(first->windowTitle(), QLatin1String("The Kestrune Guide"));
  // Moves away from the first topic, so the next window's starting topic shows whether any state
  // carried over.
  QTest::mouseClick(first->findChild<QWidget*>(QStringLiteral("help.topic.privacy")), Qt::LeftButton);

  // A closed window is gone; the next one starts afresh.
  first->close();
  // Flushes deferred deletion, so a window deleted on close is gone before the count.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(guideWindows(), 0);
  HelpView* second = showHelpWindow(*bridge_);
  EXPECT_EQ(second->state().selectedTopic(), Topic::safetyFirst);
  // Closed and flushed so that no guide window remains for later tests.
  second->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(HelpViewTest, LongTopicTitlesKeepTheListsSizeAndEndInAnEllipsis) {
  HelpView& view = open();
  QApplication::processEvents();
  int cut = 0;
  for (Topic topic : allHelpTopics()) {
    SCOPED_TRACE(rawValue(topic));
    auto* row =
        view.findChild<QAbstractButton*>(QStringLiteral("help.topic.") + QString::fromLatin1(rawValue(topic).data()));
    ASSERT_NE(row, nullptr);
    const QString fullTitle = QString::fromStdString(title(topic));
    EXPECT_EQ(row->toolTip(), fullTitle) << "the full title, also when the row cuts it";
    const QSize listed = row->size();
    const QImage inList = row->grab().toImage();
    // The row is grabbed at its listed width and again at 2000 wide. If the listed image is not
    // the top-left part of the wide one, the title was cut.
    row->resize(2000, listed.height());
    const QImage wide = row->grab().toImage();
    row->resize(listed);
    if (inList != wide.copy(QRect(QPoint(), inList.size()))) ++cut;
    // The title's first letters, right of the ordinal, are drawn the same in the list as in a
    // row wide enough for the whole title: one size for every title.
    const int scale = static_cast<int>(inList.devicePixelRatio());
    // A 24-pixel strip starting 36 pixels in, scaled to device pixels; it must match, so a cut row
    // is not shrunk to fit. At a ratio of 2 the strip is 48 pixels wide and starts at x = 72.
    const QRect firstLetters(36 * scale, 0, 24 * scale, inList.height());
    EXPECT_EQ(inList.copy(firstLetters), wide.copy(firstLetters));
  }
  EXPECT_GE(cut, 1) << "the list is narrow enough to cut a long title";
}

// Pictures of every kind of block in both modes, for a person to look at.
TEST_F(HelpViewTest, PicturesOfTheGuideInBothModes) {
  open();
  picture("help-window-light");
  QTest::mouseClick(find("help.next"), Qt::LeftButton);
  picture("help-window-steps-light");
  QTest::mouseClick(find("help.topic.names-and-folders"), Qt::LeftButton);
  picture("help-window-tips-light");
  // Switching the controller's mode repaints the same topic in dark colours; the fixture restores
  // the mode and palette afterwards.
  controller_->setMode(ThemeMode::dark);
  picture("help-window-tips-dark");
  QTest::mouseClick(find("help.topic.safety-first"), Qt::LeftButton);
  picture("help-window-dark");
  QTest::mouseClick(find("help.next"), Qt::LeftButton);
  picture("help-window-steps-dark");
}

}  // namespace
}  // namespace kestrune
