#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QAbstractItemView>
#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QItemSelectionModel>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QSortFilterProxyModel>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/key_value_store.hpp"
#include "platform/main_executor.hpp"
#include "shell/kestrune_update_work_state.hpp"
#include "support/temp_dir.hpp"
#include "ui/base/file_panel_frame.hpp"
#include "ui/base/file_source_open_panel.hpp"
#include "ui/base/recovery_destination_picker.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

TEST(FileSourceOpenPanel, EnablesFoldersAndSupportedImages) {
  const FileSourceOpenPanel panel;
  const auto& request = panel.request();
  EXPECT_EQ(request.prompt, "Open");
  struct Case {
    const char* item;
    bool isDirectory;
    bool enabled;
  };
  const Case cases[] = {
      {"/m/card.IMG", false, true},         {"/m/card.dd", false, true},    {"/m/card.Dmg", false, true},
      {"/m/card.iso", false, false},        {"/m/notes.txt", false, false}, {"/m/card", false, false},
      {"/m/Card.kestrunecopy", true, true}, {"/m/Any Folder", true, true},  {"/m/.img", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileSourceOpenPanel::shouldEnable(request, c.item, c.isDirectory), c.enabled) << c.item;
  }
}

// Runs `drive` on the panel once it is up and has listed its folder.
template <class Drive>
void whenPanelShows(Drive drive) {
  QTimer::singleShot(0, [drive] {
    QElapsedTimer timer;
    timer.start();
    QFileDialog* dialog = nullptr;
    while (dialog == nullptr && timer.elapsed() < 5000) {
      dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    ASSERT_NE(dialog, nullptr);
    drive(*dialog);
    // Never leave the panel up: a test that failed inside `drive` still ends.
    if (dialog->isVisible()) dialog->reject();
  });
}

int rowOf(QAbstractItemModel& model, const QModelIndex& parent, const QString& name) {
  for (int row = 0; row < model.rowCount(parent); ++row) {
    if (model.index(row, 0, parent).data().toString() == name) return row;
  }
  return -1;
}

TEST(FileSourceOpenPanel, LivePanelDimsUnsupportedFilesAndOpensAPackage) {
  const testing::TempDir folder;
  for (const char* name : {"a.IMG", "b.dd", "c.iso"}) std::ofstream(folder / name) << "x";
  fs::create_directories(folder / "Card.kestrunecopy");
  fs::create_directories(folder / "Other");

  FilePanelRequest request = FileSourceOpenPanel().request();
  request.startFolder = folder.path().string();
  std::map<QString, bool> enabled;
  whenPanelShows([&](QFileDialog& dialog) {
    auto* model = qobject_cast<QSortFilterProxyModel*>(dialog.proxyModel());
    ASSERT_NE(model, nullptr);
    QElapsedTimer timer;
    timer.start();
    QModelIndex root;
    while (timer.elapsed() < 5000) {
      root = model->index(0, 0);
      // The folder's index, once the file system model has listed it.
      const auto* files = qobject_cast<QFileSystemModel*>(model->sourceModel());
      root = model->mapFromSource(files->index(QString::fromStdString(folder.path().string())));
      if (model->rowCount(root) >= 5) break;
      QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    for (const char* name : {"a.IMG", "b.dd", "c.iso", "Card.kestrunecopy", "Other"}) {
      const int row = rowOf(*model, root, QString::fromLatin1(name));
      if (row < 0) continue;
      enabled[QString::fromLatin1(name)] = model->flags(model->index(row, 0, root)).testFlag(Qt::ItemIsEnabled);
    }
    // The user selects the package in the list and presses Open.
    auto* list = dialog.findChild<QAbstractItemView*>(QStringLiteral("listView"));
    ASSERT_NE(list, nullptr);
    const int row = rowOf(*model, root, QStringLiteral("Card.kestrunecopy"));
    ASSERT_GE(row, 0);
    list->selectionModel()->select(model->index(row, 0, root),
                                   QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    QMetaObject::invokeMethod(&dialog, "accept", Qt::DirectConnection);
  });
  const auto chosen = FileSourceOpenPanel::runLive(nullptr, request);
  EXPECT_EQ(enabled,
            (std::map<QString, bool>{
                {"a.IMG", true}, {"b.dd", true}, {"c.iso", false}, {"Card.kestrunecopy", true}, {"Other", true}}));
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, fs::canonical(folder / "Card.kestrunecopy").string());
}

// What both live panels show around their lists, and where they open.
TEST(FilePanels, ShowTheirMessageAndFilterAndReopenWhereTheLastOfTheirPurposeWas) {
  const testing::TempDir folder;
  fs::create_directories(folder / "images");
  fs::create_directories(folder / "photos");
  std::ofstream(folder / "images" / "card.img") << "x";
  FilePanelFrame::forgetAll();

  struct Seen {
    QString message;
    bool messageAboveLists = false;
    QStringList filters;
    QSize size;
    QString folder;
  };
  const auto look = [](QFileDialog& dialog, Seen& seen) {
    QApplication::processEvents();
    if (auto* label = dialog.findChild<QLabel*>(QString::fromLatin1(FilePanelFrame::kMessageName));
        label && label->isVisible()) {
      seen.message = label->text();
      auto* list = dialog.findChild<QAbstractItemView*>(QStringLiteral("listView"));
      seen.messageAboveLists = list != nullptr && label->mapTo(&dialog, QPoint(0, label->height())).y() <=
                                                      list->mapTo(&dialog, QPoint()).y();
    }
    seen.filters = dialog.nameFilters();
    seen.size = dialog.size();
    seen.folder = dialog.directory().absolutePath();
  };

  // Opening an image: the message above the lists, a filter naming what it accepts.
  FilePanelRequest open = FileSourceOpenPanel().request();
  Seen first;
  whenPanelShows([&](QFileDialog& dialog) {
    look(dialog, first);
    dialog.reject();
  });
  EXPECT_FALSE(FileSourceOpenPanel::runLive(nullptr, open).has_value());
  EXPECT_EQ(first.message.toStdString(), open.message);
  EXPECT_TRUE(first.messageAboveLists);
  ASSERT_EQ(first.filters.size(), 1);
  EXPECT_EQ(first.filters.front(), FileSourceOpenPanel::nameFilter(open));
  for (const char* pattern : {"*.img", "*.dd", "*.dmg", "*.kestrunecopy"}) {
    EXPECT_TRUE(first.filters.front().contains(QString::fromLatin1(pattern))) << pattern;
  }
  // Larger than the toolkit's default, yet on the screen.
  const QSize screen = QApplication::primaryScreen()->availableGeometry().size();
  EXPECT_GE(first.size.width(), std::min(800, screen.width() * 8 / 10));
  EXPECT_GE(first.size.height(), std::min(520, screen.height() * 8 / 10));
  EXPECT_LE(first.size.width(), screen.width());
  EXPECT_LE(first.size.height(), screen.height());

  const RecoveryDestinationPicker picker(std::nullopt, RecoveryDestinationPicker::Purpose::recovery);
  Seen destination;
  whenPanelShows([&](QFileDialog& dialog) {
    look(dialog, destination);
    dialog.setDirectory(QString::fromStdString((folder / "photos").string()));
    QMetaObject::invokeMethod(&dialog, "accept", Qt::DirectConnection);
  });
  ASSERT_TRUE(RecoveryDestinationPicker::runLive(nullptr, picker.request()).has_value());
  EXPECT_EQ(destination.message.toStdString(), picker.request().message);
  EXPECT_TRUE(destination.messageAboveLists);

  Seen again;
  whenPanelShows([&](QFileDialog& dialog) {
    look(dialog, again);
    dialog.reject();
  });
  (void)RecoveryDestinationPicker::runLive(nullptr, picker.request());
  EXPECT_EQ(again.folder.toStdString(), fs::canonical(folder / "photos").string());
  // Another purpose does not open where the destination panel was left.
  Seen other;
  whenPanelShows([&](QFileDialog& dialog) {
    look(dialog, other);
    dialog.reject();
  });
  (void)FileSourceOpenPanel::runLive(nullptr, open);
  EXPECT_NE(other.folder.toStdString(), fs::canonical(folder / "photos").string());
  // A folder the caller names wins over the remembered one.
  FilePanelRequest named = open;
  named.startFolder = (folder / "photos").string();
  Seen chosen;
  whenPanelShows([&](QFileDialog& dialog) {
    look(dialog, chosen);
    dialog.reject();
  });
  (void)FileSourceOpenPanel::runLive(nullptr, named);
  EXPECT_EQ(chosen.folder.toStdString(), fs::canonical(folder / "photos").string());
  FilePanelFrame::forgetAll();
}

// Each panel opens where the last one of its purpose ended, also when the item was reached by
// typing its whole path, and after a restart; a remembered folder that is gone gives way to home.
TEST(FilePanels, KeepTheLastFolderOfEachPurposeInTheSettingsAcrossARestart) {
  const testing::TempDir folder;
  const fs::path recovered = fs::canonical(folder.path()) / "photos" / "Recovered";
  const fs::path images = fs::canonical(folder.path()) / "images";
  fs::create_directories(recovered);
  fs::create_directories(images);
  std::ofstream(images / "card.img") << "x";
  const fs::path settings = folder / "config" / "defaults.json";
  fs::create_directories(settings.parent_path());
  FilePanelFrame::forgetAll();

  const RecoveryDestinationPicker picker(std::nullopt, RecoveryDestinationPicker::Purpose::recovery);
  const FilePanelRequest open = FileSourceOpenPanel().request();
  const auto folderShown = [](const std::function<void()>& run) {
    QString shown;
    whenPanelShows([&](QFileDialog& dialog) {
      QApplication::processEvents();
      shown = dialog.directory().absolutePath();
      dialog.reject();
    });
    run();
    return shown.toStdString();
  };
  const auto runPicker = [&] { (void)RecoveryDestinationPicker::runLive(nullptr, picker.request()); };
  const auto runOpen = [&] { (void)FileSourceOpenPanel::runLive(nullptr, open); };
  const auto keptIn = [](std::shared_ptr<KeyValueStore> store) {
    PanelRunners runners;
    runners.lastFolders = std::move(store);
    return runners;
  };

  {
    const auto store = KeyValueStore::openWritingBehind(settings);
    const ScopedPanelRunners runners(keptIn(store));
    // A whole path typed into the panel's name field and chosen, the panel still showing home.
    const auto typeAndChoose = [](QFileDialog& dialog, const fs::path& path) {
      auto* name = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
      ASSERT_NE(name, nullptr);
      name->clear();
      QTest::keyClicks(name, QString::fromStdString(path.string()));
      QMetaObject::invokeMethod(&dialog, "accept", Qt::DirectConnection);
    };
    whenPanelShows([&](QFileDialog& dialog) { typeAndChoose(dialog, recovered); });
    EXPECT_EQ(RecoveryDestinationPicker::runLive(nullptr, picker.request()), recovered.string());
    EXPECT_EQ(folderShown(runPicker), recovered.string());

    // The same in the Open panel: next time it opens at the file's folder.
    whenPanelShows([&](QFileDialog& dialog) { typeAndChoose(dialog, images / "card.img"); });
    EXPECT_EQ(FileSourceOpenPanel::runLive(nullptr, open), (images / "card.img").string());
    EXPECT_EQ(folderShown(runOpen), images.string());
    EXPECT_EQ(store->text(FilePanelFrame::folderKey(open.purpose)), images.string());
    ASSERT_TRUE(store->flush());
  }

  // A new run: a new store over the same file.
  FilePanelFrame::forgetAll();
  const auto store = KeyValueStore::openWritingBehind(settings);
  const ScopedPanelRunners runners(keptIn(store));
  EXPECT_EQ(folderShown(runPicker), recovered.string());
  EXPECT_EQ(folderShown(runOpen), images.string());
  // Another purpose has no folder of its own yet.
  const RecoveryDestinationPicker report(std::nullopt, RecoveryDestinationPicker::Purpose::scanReport);
  EXPECT_EQ(folderShown([&] { (void)RecoveryDestinationPicker::runLive(nullptr, report.request()); }),
            QDir::homePath().toStdString());

  fs::remove_all(recovered);
  EXPECT_EQ(folderShown(runPicker), QDir::homePath().toStdString());
}

// A background that keeps the work until the test runs it.
struct HeldWork {
  std::deque<std::function<void()>> items;
  DestinationFolderCheck::Background background() {
    return [this](std::function<void()> work) { items.push_back(std::move(work)); };
  }
  void runOldest() {
    auto work = std::move(items.front());
    items.pop_front();
    work();
    QApplication::processEvents();
  }
};

TEST(DestinationFolderCheck, FollowsTheNewestAnswerAndDropsStaleOnes) {
  const std::map<fs::path, bool> answers{{"/safe", true}, {"/card", false}, {"/other-safe", true}};
  HeldWork held;
  std::vector<fs::path> judged;
  DestinationFolderCheck check(
      [&](const fs::path& folder) {
        judged.push_back(folder);
        return answers.at(folder);
      },
      held.background());
  std::vector<bool> changes;
  QObject::connect(&check, &DestinationFolderCheck::newFolderAllowedChanged,
                   [&](bool allowed) { changes.push_back(allowed); });

  // Before the panel runs nothing is checked.
  check.directoryChanged(fs::path("/safe"));
  EXPECT_TRUE(held.items.empty());

  check.start();
  check.directoryChanged(fs::path("/safe"));
  EXPECT_FALSE(check.newFolderAllowed()) << "off until the answer arrives";
  held.runOldest();
  EXPECT_TRUE(check.newFolderAllowed());

  check.directoryChanged(fs::path("/card"));
  EXPECT_FALSE(check.newFolderAllowed());
  held.runOldest();
  EXPECT_FALSE(check.newFolderAllowed());

  // A safe folder's answer delivered after moving on to the card is dropped.
  check.directoryChanged(fs::path("/other-safe"));
  check.directoryChanged(fs::path("/card"));
  held.runOldest();
  EXPECT_FALSE(check.newFolderAllowed());
  held.runOldest();
  EXPECT_FALSE(check.newFolderAllowed());

  // Closing the panel while a check runs: its answer goes nowhere.
  check.directoryChanged(fs::path("/safe"));
  check.stop();
  held.runOldest();
  EXPECT_FALSE(check.newFolderAllowed());
  EXPECT_EQ(changes, (std::vector<bool>{true, false}));
  EXPECT_EQ(judged.size(), 5u);

  // No rules: nothing is ever judged and New Folder stays off.
  DestinationFolderCheck unjudged({}, held.background());
  unjudged.start();
  unjudged.directoryChanged(fs::path("/safe"));
  EXPECT_TRUE(held.items.empty());
  EXPECT_FALSE(unjudged.newFolderAllowed());
}

// Every check holds an update work token from its start until its answer is back, also when the
// answer is dropped or the check's owner is gone; while an installation holds the application
// no check runs.
TEST(DestinationFolderCheck, EachCheckInFlightHoldsAWorkTokenUntilItsAnswerIsBack) {
  const auto work = KestruneUpdateWorkState::make(std::make_shared<ManualMainExecutor>());
  HeldWork held;
  const auto judge = [](const fs::path& folder) { return folder == fs::path("/safe"); };
  auto check = std::make_unique<DestinationFolderCheck>(judge, held.background(), work);
  check->start();
  check->directoryChanged(fs::path("/safe"));
  check->directoryChanged(fs::path("/card"));
  EXPECT_EQ(work->activeWorkCount(), 2u) << "one token per check, several at once";
  held.runOldest();
  EXPECT_EQ(work->activeWorkCount(), 1u) << "a superseded answer still hands its token back";
  EXPECT_FALSE(check->newFolderAllowed());
  held.runOldest();
  EXPECT_EQ(work->activeWorkCount(), 0u);

  // The panel closes, and its check goes, while an answer is on its way.
  check->directoryChanged(fs::path("/safe"));
  EXPECT_EQ(work->activeWorkCount(), 1u);
  check->stop();
  check.reset();
  held.runOldest();
  EXPECT_EQ(work->activeWorkCount(), 0u);

  // An installation holds the application: nothing is judged and New Folder stays off.
  ASSERT_TRUE(work->reserveInstallationIfIdle());
  DestinationFolderCheck reserved(judge, held.background(), work);
  reserved.start();
  reserved.directoryChanged(fs::path("/safe"));
  EXPECT_TRUE(held.items.empty());
  EXPECT_FALSE(reserved.newFolderAllowed());
  EXPECT_EQ(work->activeWorkCount(), 0u);
  work->releaseInstallationReservation();
}

// The live panel switches New Folder through the dialog's read-only option.
TEST(RecoveryDestinationPicker, ReadOnlyOptionSwitchesNewFolder) {
  const testing::TempDir folder;
  fs::create_directories(folder / "inner");
  QFileDialog dialog(nullptr, QString(), QString::fromStdString(folder.path().string()));
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ReadOnly, true);
  dialog.show();
  QApplication::processEvents();
  auto* button = dialog.findChild<QToolButton*>(QStringLiteral("newFolderButton"));
  ASSERT_NE(button, nullptr);
  EXPECT_FALSE(button->isEnabled());
  dialog.setOption(QFileDialog::ReadOnly, false);
  EXPECT_TRUE(button->isEnabled());
  dialog.setOption(QFileDialog::ReadOnly, true);
  EXPECT_FALSE(button->isEnabled());
  // Moving to another folder leaves it as the option says.
  dialog.setDirectory(QString::fromStdString((folder / "inner").string()));
  QApplication::processEvents();
  EXPECT_FALSE(button->isEnabled());
}

TEST(RecoveryDestinationPicker, PurposesAndTheLivePanel) {
  const RecoveryDestinationPicker copy(std::nullopt, RecoveryDestinationPicker::Purpose::protectiveCopy);
  EXPECT_EQ(copy.request().prompt, "Copy Here");
  EXPECT_EQ(copy.request().message,
            "Choose a folder on a different drive for the copy. Nothing is written to the card.");
  EXPECT_EQ(RecoveryDestinationPicker::prompt(RecoveryDestinationPicker::Purpose::rawImageExport), "Export Here");
  EXPECT_EQ(RecoveryDestinationPicker::prompt(RecoveryDestinationPicker::Purpose::recovery), "Recover Here");

  // Without rules New Folder is never offered; a folder chosen through a link is handed over
  // as the folder it names.
  const testing::TempDir folder;
  fs::create_directories(folder / "real");
  fs::create_directory_symlink(folder / "real", folder / "link");
  FolderPanelRequest request = copy.request();
  request.startFolder = folder.path().string();
  bool newFolderEnabled = true;
  whenPanelShows([&](QFileDialog& dialog) {
    QApplication::processEvents();
    if (auto* button = dialog.findChild<QToolButton*>(QStringLiteral("newFolderButton"))) {
      newFolderEnabled = button->isEnabled();
    }
    dialog.setDirectory(QString::fromStdString((folder / "link").string()));
    QMetaObject::invokeMethod(&dialog, "accept", Qt::DirectConnection);
  });
  const auto chosen = RecoveryDestinationPicker::runLive(nullptr, request);
  EXPECT_FALSE(newFolderEnabled);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, fs::canonical(folder / "real").string());
}

}  // namespace
}  // namespace kestrune
