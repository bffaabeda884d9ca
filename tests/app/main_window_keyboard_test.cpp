// The main window from the keyboard and from a screen reader: where the keyboard lands on every
// way into a screen, what Tab goes through, and what the accessibility tree holds.

#include <algorithm>
#include <functional>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QScrollArea>
#include <QTest>

#include "../ui/screenshots.hpp"
#include "app/main_workflow_window.hpp"
#include "app/workflow_header.hpp"
#include "app_fixture.hpp"
#include "model/app_model.hpp"
#include "shell/appearance_controller.hpp"
#include "support/gate.hpp"
#include "support/model/app_model_test_access.hpp"
#include "support/model/model_fakes.hpp"
#include "ui/base/appearance_bridge.hpp"
#include "ui/base/panel_runners.hpp"
#include "ui/grid/photo_grid_view.hpp"
#include "ui/grid/recovered_grid.hpp"
#include "ui/kit/progress_stage_card.hpp"
#include "ui/kit/veltra_button.hpp"
#include "ui/kit/themed_label.hpp"
#include "ui/results/results_rail.hpp"
#include "ui/results/results_view.hpp"
#include "ui/sources/disk_rail_row.hpp"
#include "ui/sources/protective_copy_view.hpp"
#include "ui/sources/scanning_view.hpp"

namespace kestrune {
namespace {

using testing::Gate;
using testing::pump;
using testing::pumpUntil;
using Stage = ResultsModelView::Stage;

// The real window over the real model, two cards in the reader, and a consent prompt that stays
// up (the device opener waits at a gate), so that a scan stays on its scanning screen.
struct KeyboardWindow {
  KeyboardWindow() {
    window.resize(1120, 720);
    window.show();
    QApplication::setActiveWindow(&window);
    EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    pumpUntil([this] { return row("sdb") != nullptr; });
  }
  ~KeyboardWindow() {
    consent->open();
    pump();
  }

  static AppContext::Options options(std::shared_ptr<testing::FakeDeviceOpener> opener) {
    AppContext::Options options = testing::fakeEnvironmentOptions(std::make_shared<testing::RecordingDiagnostics>());
    options.adjustEnvironment = [adjust = options.adjustEnvironment, opener](ModelEnvironment& environment) {
      adjust(environment);
      environment.enumerateDisks = [] {
        return std::vector<RemovableDisk>{testing::testCard("sda"), testing::testCard("sdb")};
      };
      environment.deviceOpener = opener;
    };
    return options;
  }
  static std::shared_ptr<testing::FakeDeviceOpener> heldOpener(const std::shared_ptr<Gate>& gate) {
    auto opener = std::make_shared<testing::FakeDeviceOpener>();
    opener->holdAt(gate);
    return opener;
  }

  AppModel& model() { return *context.model(); }
  QWidget* focus() { return QApplication::focusWidget(); }
  template <class T = QWidget>
  T* named(const char* name) {
    return window.findChild<T*>(QString::fromLatin1(name));
  }
  PickerRailRow* row(const std::string& diskID) {
    for (auto* row : window.findChildren<PickerRailRow*>()) {
      if (row->diskID() == diskID && row->isVisible()) return row;
    }
    return nullptr;
  }
  ResultsView* results() { return qobject_cast<ResultsView*>(window.stageScreen()); }
  PhotoGridView* grid() { return results()->grid()->controller().collectionView(); }
  void click(QWidget* widget) {
    ASSERT_NE(widget, nullptr);
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, widget->mapTo(&window, widget->rect().center()));
    pump();
  }
  // A key as the window system delivers it to the window.
  void key(Qt::Key which, Qt::KeyboardModifiers modifiers = {}) {
    QTest::keyClick(window.windowHandle(), which, modifiers);
    pump(20);
  }
  void showPhotos(int count) {
    std::vector<SharedRecoveredFile> files;
    UuidSet ids;
    for (int n = 0; n < count; ++n) {
      auto file = std::make_shared<RecoveredFile>();
      file->id = Uuid::random();
      file->ext = n % 3 == 0 ? "cr2" : "jpg";
      file->originalName = "IMG_" + std::to_string(1000 + n) + ".JPG";
      ids.insert(file->id);
      files.push_back(file);
    }
    AppModelTestAccess::setFiles(model(), FileList::of(files));
    AppModelTestAccess::setDisplayedFilesCache(model(), files, ids);
  }

  std::shared_ptr<Gate> consent = Gate::make();
  AppContext context{options(heldOpener(consent))};
  AppearanceBridge appearance{context.appearance()};
  MainWorkflowWindow window{context, appearance, false};
};

QWidget* statusOf(QWidget* screen) {
  if (auto* scanning = qobject_cast<ScanningView*>(screen)) return scanning->card()->statusLabel();
  if (auto* copying = qobject_cast<ProtectiveCopyView*>(screen)) return copying->card()->statusLabel();
  return nullptr;
}

std::string describe(const QWidget* widget) {
  if (widget == nullptr) return "nothing";
  return std::string(widget->metaObject()->className()) + " \"" + widget->objectName().toStdString() + "\" " +
         widget->accessibleName().toStdString();
}

TEST(MainWindowKeyboard, EveryWayIntoAScreenPutsTheKeyboardWhereThatScreenStarts) {
  KeyboardWindow shown;
  AppModel& model = shown.model();

  // First start: the list's first card, not the header's first button.
  auto* first = qobject_cast<PickerRailRow*>(shown.focus());
  ASSERT_NE(first, nullptr) << describe(shown.focus());
  EXPECT_EQ(first->diskID(), "sda");
  // Choosing a card with the keyboard keeps the keyboard on it through the rail's rebuild.
  shown.key(Qt::Key_Tab);
  ASSERT_EQ(shown.focus(), shown.row("sdb")) << describe(shown.focus());
  shown.key(Qt::Key_Space);
  ASSERT_EQ(model.selectedDiskID(), std::optional<std::string>("sdb"));
  EXPECT_EQ(shown.focus(), shown.row("sdb")) << describe(shown.focus());

  // Return starts the scan; the scanning screen holds the keyboard on its status line.
  shown.key(Qt::Key_Return);
  ASSERT_EQ(model.stage(), Stage::scanning);
  pump();
  EXPECT_EQ(shown.focus(), statusOf(shown.window.stageScreen())) << describe(shown.focus());
  EXPECT_EQ(shown.focus()->objectName(), "workflow.scanning.status");

  // Back from the scan with its Cancel: the selected card again.
  shown.click(qobject_cast<ScanningView*>(shown.window.stageScreen())->cancelButton());
  ASSERT_EQ(model.stage(), Stage::picker);
  pumpUntil([&] { return shown.focus() == shown.row("sdb"); });
  EXPECT_EQ(shown.focus(), shown.row("sdb")) << describe(shown.focus());

  // Results, and "Choose Another Card" clicked: the card's row, where Return scans again.
  shown.showPhotos(6);
  AppModelTestAccess::setStage(model, Stage::results);
  pump();
  EXPECT_EQ(shown.focus(), shown.grid()) << describe(shown.focus());
  shown.click(shown.named("results.choose-another-card"));
  ASSERT_EQ(model.stage(), Stage::picker);
  pumpUntil([&] { return shown.focus() == shown.row("sdb"); });
  EXPECT_EQ(shown.focus(), shown.row("sdb")) << describe(shown.focus());
  EXPECT_FALSE(testing::saveScreenshot(shown.window, QStringLiteral("keyboard-picker-after-choose-another-card"))
                   .isEmpty());
  shown.key(Qt::Key_Return);
  ASSERT_EQ(model.stage(), Stage::scanning);
  pump();
  EXPECT_EQ(shown.focus(), statusOf(shown.window.stageScreen())) << describe(shown.focus());
  EXPECT_FALSE(testing::saveScreenshot(shown.window, QStringLiteral("keyboard-scanning")).isEmpty());

  // The card is lost while scanning: the results screen, with nothing found, starts at its
  // empty state; when photos come, the grid takes over.
  AppModelTestAccess::setFiles(model, FileList());
  AppModelTestAccess::setDisplayedFilesCache(model, {}, {});
  AppModelTestAccess::setStage(model, Stage::results);
  pump();
  ASSERT_NE(shown.results(), nullptr);
  EXPECT_EQ(shown.focus(), shown.named("results.empty.title")) << describe(shown.focus());
  shown.showPhotos(4);
  pump();
  EXPECT_EQ(shown.focus(), shown.grid()) << describe(shown.focus());

  // Start Over from the picker (a saved scan of the card): the scanning screen again.
  shown.click(shown.named("results.choose-another-card"));
  ASSERT_EQ(model.stage(), Stage::picker);
  AppModelTestAccess::setResumableSummary(model, AppModel::ResumableSummary{{}, 4, false});
  pump();
  auto* scan = shown.named<QAbstractButton>("workflow.picker.scan");
  ASSERT_NE(scan, nullptr);
  ASSERT_EQ(scan->text(), "New Scan (Start Over)");
  PanelRunners runners;
  runners.confirm = [](QWidget*, const ConfirmationRequest&) { return true; };
  ScopedPanelRunners startOver(runners);
  shown.click(scan);
  ASSERT_EQ(model.stage(), Stage::scanning);
  pump();
  EXPECT_EQ(shown.focus(), statusOf(shown.window.stageScreen())) << describe(shown.focus());

  // The protective copy's screen starts at its status line too.
  AppModelTestAccess::setStage(model, Stage::picker);
  pump();
  AppModelTestAccess::setStage(model, Stage::copying);
  pump();
  EXPECT_EQ(shown.focus(), statusOf(shown.window.stageScreen())) << describe(shown.focus());
}

// Where a widget sits in reading order inside `region`, whatever the scroll areas show now.
QPoint readingPlace(QWidget* widget, QWidget* region) {
  for (QWidget* up = widget->parentWidget(); up != nullptr && up != region; up = up->parentWidget()) {
    if (auto* area = qobject_cast<QScrollArea*>(up); area != nullptr && area->widget() != nullptr &&
                                                     area->widget()->isAncestorOf(widget)) {
      return widget->mapTo(area->widget(), QPoint()) + area->mapTo(region, QPoint());
    }
  }
  return widget->mapTo(region, QPoint());
}

// Walks Tab from `start` round to it again; every stop once, the regions in `regions` in turn,
// and inside each region top to bottom, a row left to right.
void expectTabFollowsTheScreen(KeyboardWindow& shown, QWidget* start, const std::vector<QWidget*>& regions) {
  start->setFocus(Qt::TabFocusReason);
  std::vector<QWidget*> visited{start};
  for (int press = 0; press < 200; ++press) {
    shown.key(Qt::Key_Tab);
    if (shown.focus() == start) break;
    visited.push_back(shown.focus());
  }
  ASSERT_EQ(shown.focus(), start) << "Tab never came round";
  std::set<QWidget*> stops;
  for (QWidget* widget : shown.window.findChildren<QWidget*>()) {
    if ((widget->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && widget->isVisible() && widget->isEnabled() &&
        widget->focusProxy() == nullptr)
      stops.insert(widget);
  }
  EXPECT_EQ(std::set<QWidget*>(visited.begin(), visited.end()), stops);
  EXPECT_EQ(visited.size(), stops.size()) << "a stop came twice";

  const auto regionOf = [&](QWidget* widget) {
    for (std::size_t at = 0; at < regions.size(); ++at) {
      if (regions[at]->isAncestorOf(widget)) return static_cast<int>(at);
    }
    return -1;
  };
  for (std::size_t at = 1; at < visited.size(); ++at) {
    QWidget* before = visited[at - 1];
    QWidget* after = visited[at];
    const int was = regionOf(before);
    const int is = regionOf(after);
    ASSERT_GE(is, 0) << describe(after);
    ASSERT_LE(was, is) << describe(before) << " then " << describe(after);
    if (was != is) continue;
    QWidget* region = regions[static_cast<std::size_t>(is)];
    const QRect a(readingPlace(before, region), before->size());
    const QRect b(readingPlace(after, region), after->size());
    const bool below = b.top() >= a.bottom() - 2;
    const bool sameRowToTheRight = b.top() < a.bottom() && a.top() < b.bottom() && b.left() >= a.right() - 2;
    const bool inside = a.contains(b);
    EXPECT_TRUE(below || sameRowToTheRight || inside) << describe(before) << " then " << describe(after);
  }
  // Shift+Tab goes the same way back.
  std::vector<QWidget*> back{start};
  for (std::size_t press = 1; press < visited.size(); ++press) {
    shown.key(Qt::Key_Backtab, Qt::ShiftModifier);
    back.push_back(shown.focus());
  }
  std::reverse(back.begin() + 1, back.end());
  EXPECT_EQ(back, visited);
}

// A results screen whose filters arrive after the screen was made, as a scan's summary does.
void showResultsWithFilters(KeyboardWindow& shown) {
  AppModel& model = shown.model();
  model.setSelectedDiskID("sdb");
  shown.showPhotos(12);
  AppModelTestAccess::setTotalBytes(model, 1000);
  AppModelTestAccess::setBytesScanned(model, 1000);
  AppModelTestAccess::setStage(model, Stage::results);
  pump();
  CatalogSummary summary;
  summary.availableTypes = {"cr2", "jpg"};
  summary.typeCounts = {{"cr2", 4}, {"jpg", 8}};
  for (const char* camera : {"canon eos r6", "nikon z 6"}) {
    summary.cameraGroups.emplace_back(camera);
    summary.cameraDisplayNames[camera] = camera;
    summary.cameraCounts[camera] = 6;
  }
  summary.total = 12;
  AppModelTestAccess::setCatalogSummary(model, summary);
  AppModelTestAccess::setSavedScan(model, AppModel::SavedScanStatus{{}, true});
  pump();
  ASSERT_NE(shown.window.findChild<QWidget*>(QStringLiteral("results.filter.camera/nikon z 6")), nullptr);
}

TEST(MainWindowKeyboard, TabFollowsWhatTheUserSeesOnThePickerAndTheResults) {
  KeyboardWindow shown;
  auto* help = shown.window.header().findChild<QWidget*>(QStringLiteral("workflow.header.get-help"));
  ASSERT_NE(help, nullptr);
  // The picker's rows were made after the rest of the screen, when the cards were listed.
  shown.model().setSelectedDiskID("sdb");
  pump();
  expectTabFollowsTheScreen(shown, help,
                            {&shown.window.header(), shown.named("workflow.picker.rail"),
                             shown.named("workflow.picker.workspace"), shown.named("workflow.picker.action-bar")});

  showResultsWithFilters(shown);
  ASSERT_NE(shown.results(), nullptr);
  expectTabFollowsTheScreen(shown, help,
                            {&shown.window.header(), shown.named("results.rail"), shown.named("results.toolbar"),
                             shown.grid(), shown.named("results.inspector-column"),
                             shown.named("results.action-bar-slot")});
  // The filters lie between the intact switch and the way back, in the rail's order.
  std::vector<QWidget*> order;
  shown.named("results.filter.intact")->setFocus(Qt::TabFocusReason);
  for (int press = 0; press < 8; ++press) {
    order.push_back(shown.focus());
    shown.key(Qt::Key_Tab);
  }
  const std::vector<QWidget*> expected{shown.named("results.filter.intact"),
                                       shown.named("results.filter.types/cr2"),
                                       shown.named("results.filter.types/jpg"),
                                       shown.named("results.filter.camera/canon eos r6"),
                                       shown.named("results.filter.camera/nikon z 6"),
                                       shown.named("results.choose-another-card"),
                                       shown.named("results.search")};
  ASSERT_GE(order.size(), expected.size());
  EXPECT_EQ(std::vector<QWidget*>(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(expected.size())),
            expected);
}

// Every object the accessibility tree holds under `root`, depth first.
void collectAccessible(QAccessibleInterface* root, std::set<QObject*>& found, int depth = 0) {
  if (root == nullptr || depth > 40) return;
  if (root->object() != nullptr) found.insert(root->object());
  const int children = std::min(root->childCount(), 400);
  for (int at = 0; at < children; ++at) collectAccessible(root->child(at), found, depth + 1);
}

void expectEveryStopInTheTree(KeyboardWindow& shown) {
  std::set<QObject*> inTree;
  collectAccessible(QAccessible::queryAccessibleInterface(&shown.window), inTree);
  const std::set<QAccessible::Role> controls{QAccessible::PushButton,  QAccessible::CheckBox,  QAccessible::RadioButton,
                                             QAccessible::EditableText, QAccessible::List,      QAccessible::ComboBox,
                                             QAccessible::ButtonMenu,   QAccessible::Link,      QAccessible::PageTab,
                                             QAccessible::StaticText,   QAccessible::Slider,    QAccessible::ButtonDropDown};
  for (QWidget* widget : shown.window.findChildren<QWidget*>()) {
    if ((widget->focusPolicy() & Qt::TabFocus) != Qt::TabFocus || !widget->isVisible() || widget->focusProxy())
      continue;
    EXPECT_TRUE(inTree.contains(widget)) << "not in the tree: " << describe(widget);
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(widget);
    ASSERT_NE(element, nullptr);
    EXPECT_FALSE(element->text(QAccessible::Name).isEmpty()) << "no name: " << describe(widget);
    // A scrolling region (the inspector's details) is a named pane, not a control.
    const bool pane = qobject_cast<QAbstractScrollArea*>(widget) != nullptr && element->role() == QAccessible::Pane;
    EXPECT_TRUE(controls.contains(element->role()) || pane) << "role " << element->role() << ": " << describe(widget);
  }
}

TEST(MainWindowKeyboard, ScreenReadersFindEveryControlOfThePickerAndTheResults) {
  KeyboardWindow shown;
  shown.model().setSelectedDiskID("sdb");
  pump();
  expectEveryStopInTheTree(shown);

  showResultsWithFilters(shown);
  expectEveryStopInTheTree(shown);
  // A photo chosen from the keyboard: the inspector's details are a pane that holds its buttons.
  shown.grid()->setFocus(Qt::TabFocusReason);
  shown.key(Qt::Key_Right);
  QWidget* details = shown.named("results.inspector.details");
  ASSERT_NE(details, nullptr);
  ASSERT_TRUE(details->isVisible()) << "no photo is shown in the inspector";
  expectEveryStopInTheTree(shown);
  QAccessibleInterface* pane = QAccessible::queryAccessibleInterface(details);
  EXPECT_EQ(pane->role(), QAccessible::Pane);
  EXPECT_EQ(pane->text(QAccessible::Name), "Details");
  std::set<QObject*> inPane;
  collectAccessible(pane, inPane);
  for (const char* button : {"results.quick-look", "results.open"}) {
    EXPECT_TRUE(inPane.contains(shown.named(button))) << button;
  }
  // The foot of the rail, which stays in view below its scrolling part.
  std::set<QObject*> inTree;
  collectAccessible(QAccessible::queryAccessibleInterface(&shown.window), inTree);
  struct Expected {
    QWidget* widget;
    QString name;
    std::optional<QAccessible::Role> role;
  };
  QWidget* sectionTitle = nullptr;
  for (auto* label : shown.named("results.rail.footer")->findChildren<QWidget*>()) {
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(label);
    if (element != nullptr && element->text(QAccessible::Name) == "This card's saved scan") sectionTitle = label;
  }
  ASSERT_NE(sectionTitle, nullptr);
  for (const Expected& expected :
       {Expected{sectionTitle, QStringLiteral("This card's saved scan"), QAccessible::Heading},
        Expected{shown.named("results.session-status"), QStringLiteral("Saved scan, "), std::nullopt},
        Expected{shown.named("results.choose-another-card"), QStringLiteral("Choose Another Card"),
                 QAccessible::PushButton}}) {
    ASSERT_NE(expected.widget, nullptr);
    EXPECT_TRUE(inTree.contains(expected.widget)) << describe(expected.widget);
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(expected.widget);
    EXPECT_TRUE(element->text(QAccessible::Name).startsWith(expected.name)) << element->text(QAccessible::Name).toStdString();
    if (expected.role) {
      EXPECT_EQ(element->role(), *expected.role) << describe(expected.widget);
    }
  }
}

}  // namespace
}  // namespace kestrune
