/*
 * Maps each sort order and organize mode to its raw value, an English title that also serves as
 * its stored identity, and back again. Titles pass that raw value to L10n as the lookup key in the
 * localizable table. The two arrays set the order in which the all-functions list the cases. The
 * parsers scan the same arrays, so a case left out of an array could be neither listed nor parsed.
 */
#include "catalog/sort_order.hpp"

#include <array>

#include "platform/l10n.hpp"

namespace kestrune {

namespace {

// Listing order for allSortOrders; sortOrderFromRawValue searches only these six values.
constexpr std::array<SortOrder, 6> kSortOrders{SortOrder::discovery, SortOrder::date,   SortOrder::name,
                                               SortOrder::size,      SortOrder::camera, SortOrder::condition};
constexpr std::array<OrganizeMode, 5> kOrganizeModes{OrganizeMode::oneFolder, OrganizeMode::byCamera,
                                                     OrganizeMode::byDate, OrganizeMode::byCameraThenDate,
                                                     OrganizeMode::originalFolders};

}  // namespace

std::string_view rawValue(SortOrder order) {
  switch (order) {
    case SortOrder::discovery:
      return "Discovery order";
    case SortOrder::date:
      return "Date taken";
    case SortOrder::name:
      return "Name";
    case SortOrder::size:
      return "Largest first";
    case SortOrder::camera:
      return "Camera";
    case SortOrder::condition:
      return "Condition";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return {};
}

// A linear scan that compares exact bytes, so "Name" matches but "name" or "Name " give nullopt.
std::optional<SortOrder> sortOrderFromRawValue(std::string_view raw) {
  for (SortOrder order : kSortOrders) {
    if (rawValue(order) == raw) return order;
  }
  return std::nullopt;
}

// The span views a namespace-scope constexpr array, so it stays valid for the whole run of the
// program.
std::span<const SortOrder> allSortOrders() { return kSortOrders; }

// The English raw value is the localization key, so the text that settings store is also the text
// that gets translated.
std::string title(SortOrder order) { return L10n::string(rawValue(order), L10n::Table::localizable); }

std::string_view rawValue(OrganizeMode mode) {
  switch (mode) {
    case OrganizeMode::oneFolder:
      return "One folder";
    case OrganizeMode::byCamera:
      return "By camera";
    case OrganizeMode::byDate:
      return "By date";
    case OrganizeMode::byCameraThenDate:
      return "By camera, then date";
    case OrganizeMode::originalFolders:
      return "Original folders";
  }
  return {};
}

std::string title(OrganizeMode mode) { return L10n::string(rawValue(mode), L10n::Table::localizable); }

std::optional<OrganizeMode> organizeModeFromRawValue(std::string_view raw) {
  for (OrganizeMode mode : kOrganizeModes) {
    if (rawValue(mode) == raw) return mode;
  }
  return std::nullopt;
}

std::span<const OrganizeMode> allOrganizeModes() { return kOrganizeModes; }

}  // namespace kestrune
