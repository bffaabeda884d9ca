#pragma once
// Tidies the separators of a menu after items were taken out of it: none at either end and
// never two in a row. The desktop adds no items of its own to our menus, so nothing else needs
// removing; this is what is left of the menu clean-up, kept free of the toolkit so that any list
// of items can be tidied and tested as a plain list.

#include <cstddef>
#include <vector>

namespace kestrune::KestruneMenuSanitizer {

// `isSeparator(item)` tells separators apart. Leading and trailing separators go first; then,
// walking the remaining list from the front, every separator that follows a separator goes.
template <class Item, class IsSeparator>
void removeRedundantSeparators(std::vector<Item>& items, IsSeparator isSeparator) {
  std::size_t first = 0;
  while (first < items.size() && isSeparator(items[first])) ++first;
  std::size_t end = items.size();
  while (end > first && isSeparator(items[end - 1])) --end;

  std::vector<Item> kept;
  kept.reserve(end - first);
  bool previousWasSeparator = false;
  for (std::size_t i = first; i < end; ++i) {
    const bool separator = isSeparator(items[i]);
    if (!(separator && previousWasSeparator)) kept.push_back(std::move(items[i]));
    previousWasSeparator = separator;
  }
  items = std::move(kept);
}

}  // namespace kestrune::KestruneMenuSanitizer
