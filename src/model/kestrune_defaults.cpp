/*
 * Converts the results-sort and recovery-organization preferences between their enum cases, the
 * raw strings kept in the key-value store, localized menu titles and the model's SortOrder and
 * OrganizeMode. resolve builds the preferences from the store one key at a time. A missing key, or
 * text that no case's raw value matches exactly, keeps that field's default. The case arrays list
 * each case once, in the order the allResults… functions return them.
 */
#include "model/kestrune_defaults.hpp"

#include <array>

#include "platform/l10n.hpp"

namespace kestrune {

namespace {

// Parsing only finds cases listed here, so a case added to the enum must be added here as well as
// to rawValue.
constexpr std::array<KestruneResultsSort, 6> kResultsSorts{
    KestruneResultsSort::discovery, KestruneResultsSort::date, KestruneResultsSort::camera,
    KestruneResultsSort::size,      KestruneResultsSort::name, KestruneResultsSort::condition};
constexpr std::array<KestruneRecoveryOrganization, 5> kRecoveryOrganizations{
    KestruneRecoveryOrganization::oneFolder, KestruneRecoveryOrganization::camera, KestruneRecoveryOrganization::date,
    KestruneRecoveryOrganization::cameraThenDate, KestruneRecoveryOrganization::originalFolders};

// A linear scan for the first case whose raw value equals the text exactly and case-sensitively.
// For example, "Date" matches nothing and yields nullopt, while "date" yields the date case.
template <class Case, std::size_t N>
std::optional<Case> fromRawValue(const std::array<Case, N>& cases, std::string_view raw) {
  for (Case value : cases) {
    if (rawValue(value) == raw) return value;
  }
  return std::nullopt;
}

}  // namespace

std::string_view rawValue(KestruneResultsSort sort) {
  switch (sort) {
    case KestruneResultsSort::discovery:
      return "discovery";
    case KestruneResultsSort::date:
      return "date";
    case KestruneResultsSort::camera:
      return "camera";
    case KestruneResultsSort::size:
      return "size";
    case KestruneResultsSort::name:
      return "name";
    case KestruneResultsSort::condition:
      return "condition";
  }
  // Reached only for a value outside the enumerators, since every case above returns.
  return {};
}

std::string_view rawValue(KestruneRecoveryOrganization organization) {
  switch (organization) {
    case KestruneRecoveryOrganization::oneFolder:
      return "oneFolder";
    case KestruneRecoveryOrganization::camera:
      return "camera";
    case KestruneRecoveryOrganization::date:
      return "date";
    case KestruneRecoveryOrganization::cameraThenDate:
      return "cameraThenDate";
    case KestruneRecoveryOrganization::originalFolders:
      return "originalFolders";
  }
  return {};
}

// The inverse of rawValue(KestruneResultsSort) for the cases in kResultsSorts.
std::optional<KestruneResultsSort> resultsSortFromRawValue(std::string_view raw) {
  return fromRawValue(kResultsSorts, raw);
}

std::optional<KestruneRecoveryOrganization> recoveryOrganizationFromRawValue(std::string_view raw) {
  return fromRawValue(kRecoveryOrganizations, raw);
}

// These spans refer to the namespace-scope arrays, so they stay valid for the whole run.
std::span<const KestruneResultsSort> allResultsSorts() { return kResultsSorts; }
std::span<const KestruneRecoveryOrganization> allRecoveryOrganizations() { return kRecoveryOrganizations; }

// The English title is the lookup key in the localizable table; changing its wording changes which
// translation is found.
std::string displayName(KestruneResultsSort sort) {
  std::string_view english;
  switch (sort) {
    case KestruneResultsSort::discovery:
      english = "Discovery order";
      break;
    case KestruneResultsSort::date:
      english = "Date taken";
      break;
    case KestruneResultsSort::camera:
      english = "Camera";
      break;
    case KestruneResultsSort::size:
      english = "Largest first";
      break;
    case KestruneResultsSort::name:
      english = "Name";
      break;
    case KestruneResultsSort::condition:
      english = "Condition";
      break;
  }
  return L10n::string(english, L10n::Table::localizable);
}

std::string displayName(KestruneRecoveryOrganization organization) {
  std::string_view english;
  switch (organization) {
    case KestruneRecoveryOrganization::oneFolder:
      english = "One folder";
      break;
    case KestruneRecoveryOrganization::camera:
      english = "By camera";
      break;
    case KestruneRecoveryOrganization::date:
      english = "By date";
      break;
    case KestruneRecoveryOrganization::cameraThenDate:
      english = "By camera, then date";
      break;
    case KestruneRecoveryOrganization::originalFolders:
      english = "Original folders";
      break;
  }
  return L10n::string(english, L10n::Table::localizable);
}

// Maps each preference case to the model's sort of the same name; the fallback after the switch is
// reached only for a value outside the enumerators.
SortOrder sortOrder(KestruneResultsSort sort) {
  switch (sort) {
    case KestruneResultsSort::discovery:
      return SortOrder::discovery;
    case KestruneResultsSort::date:
      return SortOrder::date;
    case KestruneResultsSort::camera:
      return SortOrder::camera;
    case KestruneResultsSort::size:
      return SortOrder::size;
    case KestruneResultsSort::name:
      return SortOrder::name;
    case KestruneResultsSort::condition:
      return SortOrder::condition;
  }
  return SortOrder::discovery;
}

OrganizeMode organizeMode(KestruneRecoveryOrganization organization) {
  switch (organization) {
    case KestruneRecoveryOrganization::oneFolder:
      return OrganizeMode::oneFolder;
    case KestruneRecoveryOrganization::camera:
      // The names differ between the two enums here (camera becomes byCamera, and so on), so the
      // mapping is spelled case by case.
      return OrganizeMode::byCamera;
    case KestruneRecoveryOrganization::date:
      return OrganizeMode::byDate;
    case KestruneRecoveryOrganization::cameraThenDate:
      return OrganizeMode::byCameraThenDate;
    case KestruneRecoveryOrganization::originalFolders:
      return OrganizeMode::originalFolders;
  }
  return OrganizeMode::oneFolder;
}

// Each key is read independently, so one unreadable value does not reset the others. For example,
// a stored organization of "byCamera" matches no raw value (its raw value is "camera") and keeps
// the default organization, while the booleans are still read.
KestruneDefaults KestruneDefaults::resolve(const KeyValueStore& from) {
  KestruneDefaults defaults;
  if (const auto text = from.text(kResultsSortKey)) {
    defaults.resultsSort = resultsSortFromRawValue(*text).value_or(defaults.resultsSort);
  }
  defaults.showOnlyIntact = from.boolean(kShowOnlyIntactKey).value_or(defaults.showOnlyIntact);
  if (const auto text = from.text(kRecoveryOrganizationKey)) {
    defaults.recoveryOrganization = recoveryOrganizationFromRawValue(*text).value_or(defaults.recoveryOrganization);
  }
  defaults.revealDestinationAfterRecovery =
      from.boolean(kRevealDestinationAfterRecoveryKey).value_or(defaults.revealDestinationAfterRecovery);
  defaults.skipExactDuplicates = from.boolean(kSkipExactDuplicatesKey).value_or(defaults.skipExactDuplicates);
  defaults.useOriginalNames = from.boolean(kUseOriginalNamesKey).value_or(defaults.useOriginalNames);
  return defaults;
}

}  // namespace kestrune
