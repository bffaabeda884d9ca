/*
 * Keeps the displayed files as shared records in row order and serves them to Qt's item view.
 * insertRows and resetRows wrap the list change in the matching model signals, while
 * replaceRecords swaps records in place and emits none.
 */
#include "ui/grid/grid_item_model.hpp"

#include "ui/grid/thumb_cell_item.hpp"
#include "ui/kit/safe_display_text.hpp"

namespace kestrune {

void GridItemModel::replaceRecords(const std::vector<SharedRecoveredFile>& files, std::size_t same) {
  // Only records that differ are stored: the same list handed again costs no reference counting
  // over 100,000 entries.
  files_.resize(files.size());
  // The rows below `same` already hold the identical records, so copying starts after them, and
  // the pointer check skips assigning equal handles.
  for (std::size_t i = std::min(same, files.size()); i < files.size(); ++i) {
    if (files_[i] != files[i]) files_[i] = files[i];
  }
}

void GridItemModel::insertRows(const std::vector<SharedRecoveredFile>& files, std::int64_t lower, std::int64_t upper,
                               std::size_t same) {
  // An empty range has no rows to announce, so only the records are swapped.
  if (upper <= lower) {
    replaceRecords(files, same);
    return;
  }
  beginInsertRows(QModelIndex(), static_cast<int>(lower), static_cast<int>(upper - 1));
  replaceRecords(files, same);
  endInsertRows();
}

void GridItemModel::resetRows(std::vector<SharedRecoveredFile> files) {
  beginResetModel();
  files_ = std::move(files);
  endResetModel();
}

SharedRecoveredFile GridItemModel::fileAt(std::int64_t row) const {
  if (row < 0 || row >= static_cast<std::int64_t>(files_.size())) return nullptr;
  return files_[static_cast<std::size_t>(row)];
}

int GridItemModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(files_.size());
}

QVariant GridItemModel::data(const QModelIndex& index, int role) const {
  const auto file = index.isValid() ? fileAt(index.row()) : nullptr;
  if (!file) return {};
  switch (role) {
    case Qt::DisplayRole:
      return safeDisplayText(QString::fromStdString(file->suggestedName()));
    case Qt::AccessibleTextRole:
      // Metadata goes into the description only when a lookup is set and it finds the file.
      return ThumbCellItem::accessibilityDescription(*file, metaLookup_ ? metaLookup_(file->id) : std::nullopt);
    case FileIDRole:
      return QString::fromStdString(file->id.text());
    default:
      return {};
  }
}

}  // namespace kestrune
