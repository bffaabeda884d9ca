/*
 * Tests KestruneDefaults against a KeyValueStore kept in a fresh temp JSON file. resolve takes a
 * key's value only when it is stored as the expected kind and, for the orders, as a known raw
 * value; otherwise that key falls back to its shipped value. The second test checks that every
 * sort and layout round-trips through its raw value, maps onto the model's SortOrder or
 * OrganizeMode, and has the expected display names.
 */
#include "model/kestrune_defaults.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

using Store = KeyValueStore;
using D = KestruneDefaults;

TEST(KestruneDefaults, ResolveTakesOnlyValuesOfTheRightKindAndFallsBackToTheShippedOnes) {
  // A default-built KestruneDefaults holds the shipped values; the check at the end pins what they
  // are.
  const D shipped;
  struct Case {
    std::string name;
    std::function<void(Store&)> store;
    D expected;
  };
  const std::vector<Case> cases = {
      {"nothing stored", [](Store&) {}, shipped},
      {"every key stored as its own kind",
       [](Store& s) {
         s.setText(D::kResultsSortKey, "size");
         s.setBoolean(D::kShowOnlyIntactKey, true);
         s.setText(D::kRecoveryOrganizationKey, "cameraThenDate");
         s.setBoolean(D::kRevealDestinationAfterRecoveryKey, true);
         s.setBoolean(D::kSkipExactDuplicatesKey, false);
         s.setBoolean(D::kUseOriginalNamesKey, false);
       },
       D{KestruneResultsSort::size, true, KestruneRecoveryOrganization::cameraThenDate, true, false, false}},
      {"a switch stored as the integer 0 or 1 is not a Boolean",
       [](Store& s) {
         s.setInteger(D::kSkipExactDuplicatesKey, 0);
         s.setInteger(D::kShowOnlyIntactKey, 1);
         s.setInteger(D::kUseOriginalNamesKey, 0);
         // A boolean key stored as the text "true" is rejected too.
         s.setText(D::kRevealDestinationAfterRecoveryKey, "true");
       },
       shipped},
      {"an order that differs only in letter case, or is unknown",
       [](Store& s) {
         // Raw values match case-sensitively, so "Date" is not accepted as "date".
         s.setText(D::kResultsSortKey, "Date");
         s.setText(D::kRecoveryOrganizationKey, "byCamera");
       },
       shipped},
      {"an order stored as a number or a Boolean",
       [](Store& s) {
         s.setInteger(D::kResultsSortKey, 1);
         s.setBoolean(D::kRecoveryOrganizationKey, true);
       },
       shipped},
      {"the raw value of date",
       [](Store& s) {
         s.setText(D::kResultsSortKey, "date");
         s.setText(D::kRecoveryOrganizationKey, "date");
       },
       D{.resultsSort = KestruneResultsSort::date, .recoveryOrganization = KestruneRecoveryOrganization::date}},
  };
  for (const auto& c : cases) {
    // Each case gets a new folder and store, so no value leaks from one case into the next.
    testing::TempDir folder;
    auto store = Store::open(folder / "defaults.json");
    c.store(*store);
    EXPECT_EQ(D::resolve(*store), c.expected) << c.name;
  }
  EXPECT_EQ(shipped,
            (D{KestruneResultsSort::discovery, false, KestruneRecoveryOrganization::oneFolder, false, true, true}));
}

TEST(KestruneDefaults, EveryCaseRoundTripsAndMapsOntoTheModelsOrderAndLayout) {
  const std::vector<std::pair<KestruneResultsSort, SortOrder>> sorts = {
      {KestruneResultsSort::discovery, SortOrder::discovery}, {KestruneResultsSort::date, SortOrder::date},
      {KestruneResultsSort::camera, SortOrder::camera},       {KestruneResultsSort::size, SortOrder::size},
      {KestruneResultsSort::name, SortOrder::name},           {KestruneResultsSort::condition, SortOrder::condition}};
  // Checks the sizes first, so the indexing below stays in range.
  ASSERT_EQ(allResultsSorts().size(), sorts.size());
  for (std::size_t i = 0; i < sorts.size(); ++i) {
    EXPECT_EQ(allResultsSorts()[i], sorts[i].first);
    // Converts to the raw value and back, which must give the same case.
    EXPECT_EQ(resultsSortFromRawValue(rawValue(sorts[i].first)), sorts[i].first);
    EXPECT_EQ(sortOrder(sorts[i].first), sorts[i].second);
  }
  const std::vector<std::pair<KestruneRecoveryOrganization, OrganizeMode>> layouts = {
      {KestruneRecoveryOrganization::oneFolder, OrganizeMode::oneFolder},
      {KestruneRecoveryOrganization::camera, OrganizeMode::byCamera},
      {KestruneRecoveryOrganization::date, OrganizeMode::byDate},
      {KestruneRecoveryOrganization::cameraThenDate, OrganizeMode::byCameraThenDate},
      {KestruneRecoveryOrganization::originalFolders, OrganizeMode::originalFolders}};
  ASSERT_EQ(allRecoveryOrganizations().size(), layouts.size());
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    EXPECT_EQ(allRecoveryOrganizations()[i], layouts[i].first);
    EXPECT_EQ(recoveryOrganizationFromRawValue(rawValue(layouts[i].first)), layouts[i].first);
    EXPECT_EQ(organizeMode(layouts[i].first), layouts[i].second);
  }
  EXPECT_EQ(displayName(KestruneResultsSort::size), "Largest first");
  EXPECT_EQ(displayName(KestruneRecoveryOrganization::cameraThenDate), "By camera, then date");
  // An empty raw value gives nullopt rather than a default.
  EXPECT_EQ(resultsSortFromRawValue(""), std::nullopt);
}

}  // namespace
}  // namespace kestrune
