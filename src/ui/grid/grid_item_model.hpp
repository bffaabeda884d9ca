#pragma once
// The photo grid's rows: the displayed files in display order, as the item view and the
// accessibility tree read them. The grid's controller replaces the list; an append inserts rows,
// any other change resets them.

#include <QAbstractListModel>

#include <functional>
#include <optional>
#include <vector>

#include "carving/recovered_file.hpp"
#include "catalog/file_meta.hpp"

namespace kestrune {

class GridItemModel final : public QAbstractListModel {
  Q_OBJECT

 public:
  enum Role { FileIDRole = Qt::UserRole + 1 };
  using MetaLookup = std::function<std::optional<FileMeta>(const Uuid&)>;

  explicit GridItemModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

  void setMetaLookup(MetaLookup lookup) { metaLookup_ = std::move(lookup); }

  // Rows lower…upper − 1 are new at the end; the rows before them show the same files.
  // `same`: how many leading rows are known to hold these very records already.
  void insertRows(const std::vector<SharedRecoveredFile>& files, std::int64_t lower, std::int64_t upper,
                  std::size_t same = 0);
  void resetRows(std::vector<SharedRecoveredFile> files);
  // The same files at the same rows (new records of them): no row changes.
  void replaceRecords(const std::vector<SharedRecoveredFile>& files, std::size_t same = 0);

  const std::vector<SharedRecoveredFile>& files() const { return files_; }
  // Null outside the rows.
  SharedRecoveredFile fileAt(std::int64_t row) const;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;

 private:
  std::vector<SharedRecoveredFile> files_;
  MetaLookup metaLookup_;
};

}  // namespace kestrune
