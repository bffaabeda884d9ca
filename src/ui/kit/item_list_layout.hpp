#pragma once
// The item bookkeeping shared by the kit's own layouts: it owns its items in the order added and
// deletes them with itself; hidden items take no place, so arranging works on the shown ones
// at their ideal sizes. Subclasses decide where those go.

#include <QLayout>
#include <QList>
#include <QSize>

#include <vector>

namespace kestrune {

class ItemListLayout : public QLayout {
  Q_OBJECT

 public:
  explicit ItemListLayout(QWidget* parent = nullptr);
  ~ItemListLayout() override;

  void addItem(QLayoutItem* item) override;
  int count() const override { return static_cast<int>(items_.size()); }
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }

 protected:
  // The items that take place, in order, and their ideal sizes.
  std::vector<QLayoutItem*> shownItems() const;
  static std::vector<QSize> idealSizes(const std::vector<QLayoutItem*>& items);
  std::vector<QSize> idealSizes() const { return idealSizes(shownItems()); }

 private:
  QList<QLayoutItem*> items_;
};

}  // namespace kestrune
