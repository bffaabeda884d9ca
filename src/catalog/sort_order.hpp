#pragma once
// The orders of the results list and the folder layouts of a recovery. Each raw value is its
// English title, which is also what settings store, so the texts must never change.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrune {

enum class SortOrder { discovery, date, name, size, camera, condition };

std::string_view rawValue(SortOrder order);  // also its identity
std::optional<SortOrder> sortOrderFromRawValue(std::string_view raw);
std::span<const SortOrder> allSortOrders();
// The title in the user's language (table "Localizable").
std::string title(SortOrder order);

enum class OrganizeMode { oneFolder, byCamera, byDate, byCameraThenDate, originalFolders };

std::string_view rawValue(OrganizeMode mode);  // also its identity
std::optional<OrganizeMode> organizeModeFromRawValue(std::string_view raw);
std::span<const OrganizeMode> allOrganizeModes();
// The title in the user's language (table "Localizable").
std::string title(OrganizeMode mode);

}  // namespace kestrune
