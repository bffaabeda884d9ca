/*
 * Keeps the layout's items in a list and gives subclasses the shown items with their size hints,
 * in matching order.
 */
#include "ui/kit/item_list_layout.hpp"

namespace kestrune {

ItemListLayout::ItemListLayout(QWidget* parent) : QLayout(parent) { setContentsMargins(0, 0, 0, 0); }

// Taking from the front until `takeAt` returns null deletes every item once.
ItemListLayout::~ItemListLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void ItemListLayout::addItem(QLayoutItem* item) {
  items_.append(item);
  invalidate();
}

QLayoutItem* ItemListLayout::itemAt(int index) const {
  // An index out of range gives null, which is how the toolkit walks a layout's items.
  return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem* ItemListLayout::takeAt(int index) {
  if (index < 0 || index >= items_.size()) return nullptr;
  QLayoutItem* item = items_.takeAt(index);
  // The arrangement has to be redone once an item leaves.
  invalidate();
  return item;
}

std::vector<QLayoutItem*> ItemListLayout::shownItems() const {
  std::vector<QLayoutItem*> shown;
  for (QLayoutItem* item : items_) {
    // Hidden widgets report empty, so they take no place.
    if (!item->isEmpty()) shown.push_back(item);
  }
  return shown;
}

std::vector<QSize> ItemListLayout::idealSizes(const std::vector<QLayoutItem*>& items) {
  std::vector<QSize> sizes;
  sizes.reserve(items.size());
  for (QLayoutItem* item : items) sizes.push_back(item->sizeHint());
  return sizes;
}

}  // namespace kestrune
