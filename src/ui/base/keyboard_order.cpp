/*
 * Computes a tab order from what the user sees and moves the focus along it. visualOrder walks the
 * widget tree depth-first: each widget, then its layout's items in seen order (seenItems) with
 * nested layouts flattened in place, then any other shown children in child-list order. moveFocus
 * rebuilds that order on every call, finds the focus widget or its nearest listed parent, and
 * steps round to the next tab stop, scrolling enclosing scroll areas. Nothing is kept between
 * calls.
 */
#include "ui/base/keyboard_order.hpp"

#include <algorithm>
#include <tuple>
#include <vector>

#include <QApplication>
#include <QBoxLayout>
#include <QFormLayout>
#include <QGridLayout>
#include <QScrollArea>
#include <QSet>
#include <QWidget>

namespace kestrune::KeyboardOrder {

namespace {

// A layout's items as they are seen: a grid or form by rows, a reversed box from its far end.
std::vector<QLayoutItem*> seenItems(QLayout* layout) {
  std::vector<QLayoutItem*> items;
  for (int at = 0; at < layout->count(); ++at) items.push_back(layout->itemAt(at));
  // Sorting (row, column, index) triples puts the items by rows, left to right; the index breaks
  // ties for items sharing a cell and maps back to the item.
  if (auto* grid = qobject_cast<QGridLayout*>(layout)) {
    std::vector<std::tuple<int, int, int>> places;
    for (int at = 0; at < grid->count(); ++at) {
      int row = 0, column = 0, rowSpan = 0, columnSpan = 0;
      grid->getItemPosition(at, &row, &column, &rowSpan, &columnSpan);
      places.emplace_back(row, column, at);
    }
    std::stable_sort(places.begin(), places.end());
    items.clear();
    for (const auto& place : places) items.push_back(grid->itemAt(std::get<2>(place)));
  } else if (auto* form = qobject_cast<QFormLayout*>(layout)) {
    std::vector<std::tuple<int, int, int>> places;
    for (int at = 0; at < form->count(); ++at) {
      int row = 0;
      QFormLayout::ItemRole role = QFormLayout::LabelRole;
      form->getItemPosition(at, &row, &role);
      // Within a row the label role sorts before the field role, so a label comes before its
      // field.
      places.emplace_back(row, static_cast<int>(role), at);
    }
    std::stable_sort(places.begin(), places.end());
    items.clear();
    for (const auto& place : places) items.push_back(form->itemAt(std::get<2>(place)));
  } else if (auto* box = qobject_cast<QBoxLayout*>(layout)) {
    if (box->direction() == QBoxLayout::BottomToTop || box->direction() == QBoxLayout::RightToLeft)
      std::reverse(items.begin(), items.end());
  }
  return items;
}

class Walk {
 public:
  void widget(QWidget* widget) {
    // A laid-out child is reached first through the layout; the set keeps the later child-list
    // loop from adding it again.
    if (seen_.contains(widget)) return;
    seen_.insert(widget);
    order.append(widget);
    if (QLayout* layout = widget->layout()) items(layout);
    // Children placed by hand (a scroll area's viewport, an overlay) come after the laid-out ones.
    for (QObject* object : widget->children()) {
      if (auto* child = qobject_cast<QWidget*>(object); child != nullptr && shown(child)) this->widget(child);
    }
  }

  QList<QWidget*> order;

 private:
  // Child windows and explicitly hidden widgets are left out, together with everything under them.
  static bool shown(const QWidget* widget) { return !widget->isWindow() && !widget->isHidden(); }

  void items(QLayout* layout) {
    for (QLayoutItem* item : seenItems(layout)) {
      if (item == nullptr) continue;
      if (QWidget* child = item->widget()) {
        if (shown(child)) widget(child);
      } else if (QLayout* inner = item->layout()) {
        items(inner);
      }
    }
  }

  QSet<QWidget*> seen_;
};

}  // namespace

QList<QWidget*> visualOrder(QWidget* root) {
  Walk walk;
  walk.widget(root);
  return walk.order;
}

bool isTabStop(const QWidget* widget) {
  return (widget->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && widget->isEnabled() && widget->isVisible() &&
         widget->focusProxy() == nullptr;
}

bool moveFocus(QWidget* root, bool forward) {
  QWidget* focused = QApplication::focusWidget();
  // When the application's focus lies outside root, such as in another window, the window's
  // remembered focus widget is tried instead.
  if (focused == nullptr || !root->isAncestorOf(focused)) focused = root->window()->focusWidget();
  if (focused == nullptr || !root->isAncestorOf(focused)) return false;
  const QList<QWidget*> order = visualOrder(root);
  // A focus widget that is no longer shown counts from the nearest parent that still is.
  qsizetype at = -1;
  for (QWidget* place = focused; place != nullptr && at < 0; place = place->parentWidget()) {
    at = order.indexOf(place);
    if (place == root) break;
  }
  if (at < 0) return false;
  const qsizetype count = order.size();
  for (qsizetype step = 1; step < count; ++step) {
    // Wraps round at the ends: with five widgets and at 1, going back two steps gives (1 - 2 + 5)
    // % 5 = 4.
    QWidget* candidate = order[forward ? (at + step) % count : (at - step + count) % count];
    if (candidate == focused || !isTabStop(candidate)) continue;
    candidate->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    for (QWidget* outer = candidate->parentWidget(); outer != nullptr && outer != root;
         outer = outer->parentWidget()) {
      // Every scroll area between the candidate and root scrolls it into view, keeping 8 pixels of
      // vertical margin.
      if (auto* area = qobject_cast<QScrollArea*>(outer)) area->ensureWidgetVisible(candidate, 0, 8);
    }
    return true;
  }
  return false;
}

}  // namespace kestrune::KeyboardOrder
