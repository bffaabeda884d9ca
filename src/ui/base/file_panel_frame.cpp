#include "ui/base/file_panel_frame.hpp"

#include <QDir>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/key_value_store.hpp"
#include "ui/base/panel_runners.hpp"

namespace kestrune::FilePanelFrame {

namespace {

// Room for the name, size, type and date columns side by side without cutting them.
constexpr QSize kPreferredSize{900, 580};

std::map<std::string, std::string>& rememberedFolders() {
  static std::map<std::string, std::string> folders;
  return folders;
}

// Moves every item of the dialog's grid one row down, so that row 0 is free for the message.
void freeFirstRow(QGridLayout& grid) {
  struct Placed {
    QLayoutItem* item;
    int row, column, rowSpan, columnSpan;
    Qt::Alignment alignment;
  };
  std::vector<Placed> placed;
  for (int i = grid.count() - 1; i >= 0; --i) {
    int row = 0;
    int column = 0;
    int rowSpan = 0;
    int columnSpan = 0;
    grid.getItemPosition(i, &row, &column, &rowSpan, &columnSpan);
    QLayoutItem* item = grid.itemAt(i);
    const Qt::Alignment alignment = item->alignment();
    placed.push_back({grid.takeAt(i), row, column, rowSpan, columnSpan, alignment});
  }
  for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
    grid.addItem(it->item, it->row + 1, it->column, it->rowSpan, it->columnSpan, it->alignment);
  }
}

}  // namespace

void prepare(QFileDialog& dialog, const std::string& message) {
  if (!message.empty()) {
    auto* label = new QLabel(QString::fromStdString(message), &dialog);
    label->setObjectName(QString::fromLatin1(kMessageName));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setContentsMargins(0, 0, 0, 6);
    if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout())) {
      freeFirstRow(*grid);
      grid->addWidget(label, 0, 0, 1, std::max(1, grid->columnCount()));
    } else if (dialog.layout() != nullptr) {
      dialog.layout()->addWidget(label);
    }
  }
  const QScreen* screen = nullptr;
  if (const QWidget* parent = dialog.parentWidget()) screen = parent->screen();
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  QSize size = kPreferredSize.expandedTo(dialog.sizeHint());
  if (screen != nullptr) {
    // Never larger than nine tenths of the screen's free area.
    const QSize available = screen->availableGeometry().size() * 9 / 10;
    size = size.boundedTo(available);
  }
  dialog.resize(size);
}

std::string folderKey(const std::string& purpose) { return "kestrune.panels.lastFolder." + purpose; }

std::string startFolder(const std::string& purpose, const std::string& requested) {
  if (!requested.empty() || purpose.empty()) return requested;
  // Without a folder of its own a purpose starts at home, not where a panel for another purpose
  // was left (the toolkit would reuse that one).
  const std::string home = QDir::homePath().toStdString();
  std::optional<std::string> remembered;
  if (const auto& store = PanelRunners::current().lastFolders) {
    remembered = store->text(folderKey(purpose));
  } else if (const auto found = rememberedFolders().find(purpose); found != rememberedFolders().end()) {
    remembered = found->second;
  }
  if (!remembered || remembered->empty() || remembered->front() != '/') return home;
  // A folder that is gone (a drive taken away, a folder deleted) gives way to home.
  std::error_code error;
  if (!std::filesystem::is_directory(std::filesystem::path(*remembered), error)) return home;
  return *remembered;
}

void remember(const std::string& purpose, const std::filesystem::path& folder) {
  if (purpose.empty() || folder.empty() || !folder.is_absolute()) return;
  if (const auto& store = PanelRunners::current().lastFolders) {
    store->setText(folderKey(purpose), folder.string());
  } else {
    rememberedFolders()[purpose] = folder.string();
  }
}

void forgetAll() { rememberedFolders().clear(); }

}  // namespace kestrune::FilePanelFrame
