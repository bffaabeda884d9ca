#pragma once
// The user's lasting preferences for the results and for recovery, read from the defaults
// store with the shipped value wherever a key is missing or holds something unexpected. The
// model reads them afresh at the start of every scan; the settings window writes them.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "catalog/sort_order.hpp"
#include "platform/key_value_store.hpp"

namespace kestrune {

// Stored by case name; the settings list them in this order.
enum class KestruneResultsSort { discovery, date, camera, size, name, condition };
enum class KestruneRecoveryOrganization { oneFolder, camera, date, cameraThenDate, originalFolders };

// The case name ("cameraThenDate"), which is also what is stored.
std::string_view rawValue(KestruneResultsSort sort);
std::string_view rawValue(KestruneRecoveryOrganization organization);
// Exact, case-sensitive matches only.
std::optional<KestruneResultsSort> resultsSortFromRawValue(std::string_view raw);
std::optional<KestruneRecoveryOrganization> recoveryOrganizationFromRawValue(std::string_view raw);
std::span<const KestruneResultsSort> allResultsSorts();
std::span<const KestruneRecoveryOrganization> allRecoveryOrganizations();
// The name shown in the settings, in the user's language (table "Localizable").
std::string displayName(KestruneResultsSort sort);
std::string displayName(KestruneRecoveryOrganization organization);

// The results order of the same name, and the folder layout of the same meaning (the two
// lists name their cases differently but in the same order).
SortOrder sortOrder(KestruneResultsSort sort);
OrganizeMode organizeMode(KestruneRecoveryOrganization organization);

struct KestruneDefaults {
  static constexpr std::string_view kResultsSortKey = "kestrune.defaults.resultsSort";
  static constexpr std::string_view kShowOnlyIntactKey = "kestrune.defaults.showOnlyIntact";
  static constexpr std::string_view kRecoveryOrganizationKey = "kestrune.defaults.recoveryOrganization";
  static constexpr std::string_view kRevealDestinationAfterRecoveryKey =
      "kestrune.defaults.revealDestinationAfterRecovery";
  static constexpr std::string_view kSkipExactDuplicatesKey = "kestrune.defaults.skipExactDuplicates";
  static constexpr std::string_view kUseOriginalNamesKey = "kestrune.defaults.useOriginalNames";

  // Default member values are the shipped ones.
  KestruneResultsSort resultsSort = KestruneResultsSort::discovery;
  bool showOnlyIntact = false;
  KestruneRecoveryOrganization recoveryOrganization = KestruneRecoveryOrganization::oneFolder;
  bool revealDestinationAfterRecovery = false;
  bool skipExactDuplicates = true;
  bool useOriginalNames = true;

  // Never fails. A switch counts only when it was stored as a Boolean (1 stored as an integer
  // is not true), an order only when it was stored as text equal to a case name.
  static KestruneDefaults resolve(const KeyValueStore& from);

  friend bool operator==(const KestruneDefaults&, const KestruneDefaults&) = default;
};

}  // namespace kestrune
