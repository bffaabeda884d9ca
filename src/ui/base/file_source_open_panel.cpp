#include "ui/base/file_source_open_panel.hpp"

#include <QAbstractItemView>
#include <QAbstractProxyModel>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QSortFilterProxyModel>

#include <algorithm>
#include <system_error>

#include "disk/raw_image_source_opener.hpp"
#include "platform/l10n.hpp"
#include "recovery/protective_copy_package.hpp"
#include "ui/base/file_panel_frame.hpp"

namespace kestrune {

namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

std::string lowerExtension(const std::filesystem::path& item) {
  std::string extension = item.extension().string();
  if (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return extension;
}

bool listed(const std::vector<std::string>& extensions, const std::string& extension) {
  return !extension.empty() && std::find(extensions.begin(), extensions.end(), extension) != extensions.end();
}

// Dims the files the panel may not choose instead of hiding them.
class EnableFilter final : public QSortFilterProxyModel {
 public:
  EnableFilter(FilePanelRequest request, QObject* parent)
      : QSortFilterProxyModel(parent), request_(std::move(request)) {}

  // The panel's rule alone decides, whatever the name filter's patterns make of an item.
  Qt::ItemFlags flags(const QModelIndex& index) const override {
    Qt::ItemFlags flags = QSortFilterProxyModel::flags(index);
    auto* files = qobject_cast<QFileSystemModel*>(sourceModel());
    if (files == nullptr) return flags;
    const QModelIndex source = mapToSource(index);
    const std::filesystem::path item(files->filePath(source).toStdString());
    if (FileSourceOpenPanel::shouldEnable(request_, item, files->isDir(source))) {
      flags |= Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    } else {
      flags &= ~(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    }
    return flags;
  }

 private:
  FilePanelRequest request_;
};

// Takes a package folder chosen with Open as the answer instead of entering it.
class SourceDialog final : public QFileDialog {
 public:
  SourceDialog(QWidget* parent, const FilePanelRequest& request)
      : QFileDialog(parent, text(request.title),
                    text(FilePanelFrame::startFolder(request.purpose, request.startFolder))),
        request_(request) {}

  const QString& chosenPackage() const { return package_; }

  void accept() override {
    // The dialog lists only files as chosen; a package is a folder, so it is read from the name
    // field, relative to the folder shown.
    QStringList candidates;
    if (auto* field = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        field && !field->text().trimmed().isEmpty()) {
      candidates << directory().absoluteFilePath(field->text().trimmed());
    }
    // The dialog does not put a selected folder into the name field: the item selected in the
    // list counts too.
    for (const char* viewName : {"listView", "treeView"}) {
      auto* view = findChild<QAbstractItemView*>(QString::fromLatin1(viewName));
      if (view == nullptr || !view->isVisible() || view->selectionModel() == nullptr) continue;
      const QModelIndexList rows = view->selectionModel()->selectedRows();
      if (rows.size() != 1) continue;
      QModelIndex index = rows.front();
      if (auto* proxy = qobject_cast<QAbstractProxyModel*>(view->model())) index = proxy->mapToSource(index);
      if (auto* files = qobject_cast<const QFileSystemModel*>(index.model())) candidates << files->filePath(index);
    }
    for (const QString& candidate : candidates) {
      const std::filesystem::path item(candidate.toStdString());
      std::error_code error;
      if (std::filesystem::is_directory(item, error) && listed(request_.packageExtensions, lowerExtension(item))) {
        package_ = candidate;
        QDialog::accept();
        return;
      }
    }
    QFileDialog::accept();
  }

 private:
  FilePanelRequest request_;
  QString package_;
};

}  // namespace

QString FileSourceOpenPanel::nameFilter(const FilePanelRequest& request) {
  QStringList patterns;
  for (const auto& list : {request.allowedExtensions, request.packageExtensions}) {
    for (const auto& extension : list) patterns << QStringLiteral("*.") + text(extension);
  }
  return text(L10n::string("Disk Images and Protective Copies")) + QStringLiteral(" (") +
         patterns.join(QLatin1Char(' ')) + QStringLiteral(")");
}

FileSourceOpenPanel::FileSourceOpenPanel() {
  request_.purpose = "source";
  request_.title = L10n::string("Open Image or Copy");
  request_.prompt = L10n::string("Open");
  request_.message =
      L10n::string("Choose a protective copy, or a disk image (.img, .dd or read-only .dmg). It is only read.");
  for (const auto& extension : RawImageSourceOpener::supportedExtensions()) {
    request_.allowedExtensions.push_back(extension);
  }
  request_.packageExtensions.emplace_back(kProtectiveCopyExtension.substr(1));
}

std::optional<std::filesystem::path> FileSourceOpenPanel::runModal(QWidget* parent) {
  const auto chosen = PanelRunners::current().chooseFile(parent, request_);
  if (!chosen) return std::nullopt;
  return std::filesystem::path(*chosen);
}

bool FileSourceOpenPanel::shouldEnable(const FilePanelRequest& request, const std::filesystem::path& item,
                                       bool isDirectory) {
  if (isDirectory) return true;
  const std::string extension = lowerExtension(item);
  return listed(request.allowedExtensions, extension) || listed(request.packageExtensions, extension);
}

std::optional<std::string> FileSourceOpenPanel::runLive(QWidget* parent, const FilePanelRequest& request) {
  SourceDialog dialog(parent, request);
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setOption(QFileDialog::ReadOnly, true);
  dialog.setFileMode(QFileDialog::ExistingFile);
  // The filter names what the panel accepts; the files it does not accept stay in the list,
  // dimmed, as the panel's rule shows them.
  dialog.setNameFilter(nameFilter(request));
  if (auto* files = dialog.findChild<QFileSystemModel*>()) files->setNameFilterDisables(true);
  dialog.setProxyModel(new EnableFilter(request, &dialog));
  if (!request.prompt.empty()) dialog.setLabelText(QFileDialog::Accept, text(request.prompt));
  FilePanelFrame::prepare(dialog, request.message);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  QString chosen = dialog.chosenPackage();
  if (chosen.isEmpty() && !dialog.selectedFiles().isEmpty()) chosen = dialog.selectedFiles().front();
  if (chosen.isEmpty()) return std::nullopt;
  // The next panel opens in the folder that holds the chosen item, also when it was reached by
  // typing its whole path rather than by moving the panel there.
  const std::filesystem::path item(chosen.toStdString());
  FilePanelFrame::remember(request.purpose, item.parent_path());
  // An alias (symbolic link) is handed over as the item it names.
  std::error_code error;
  const auto resolved = std::filesystem::canonical(item, error);
  if (error) return std::nullopt;
  return resolved.string();
}

}  // namespace kestrune
