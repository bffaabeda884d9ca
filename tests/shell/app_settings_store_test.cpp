/*
 * Tests AppSettingsStore, which resolves the preference record from a key-value settings file,
 * publishes changes to subscribers and writes them back. On creation, each owned key is resolved,
 * and wrongly typed, unknown or wrongly cased values fall back to the shipped record. The resolved
 * record is then rewritten, so the file ends up holding well-typed values. The welcome-tour flag
 * is read on creation but written only when the tour is completed. Setters publish before they
 * write, setDefaults only publishes until persistAll is called, and the automatic tour claim lives
 * only in memory. Results are checked by reopening the file, as a fresh reader would see it.
 */
#include "shell/app_settings_store.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/defaults_file.hpp"
#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

using D = KestruneDefaults;

// What the settings file holds for every key the store owns, as one text a table can state.
std::string storedPreferences(const KeyValueStore& store) {
  // Quotes a text value; a key present with another type shows as not-text, so a table row can
  // tell a wrongly typed value from a missing one.
  const auto text = [&](std::string_view key) {
    if (auto value = store.text(key)) return "'" + *value + "'";
    return std::string(store.contains(key) ? "not-text" : "absent");
  };
  // The Boolean counterpart: an integer stored under a Boolean key shows as not-bool rather than
  // being read as true or false.
  const auto boolean = [&](std::string_view key) {
    if (auto value = store.boolean(key)) return std::string(*value ? "true" : "false");
    return std::string(store.contains(key) ? "not-bool" : "absent");
  };
  // Order is sort, only intact, organisation, reveal, skip duplicates, original names, then the
  // tour flag; every expected string in the tables follows this order and the record's field
  // order.
  return text(D::kResultsSortKey) + " " + boolean(D::kShowOnlyIntactKey) + " " + text(D::kRecoveryOrganizationKey) +
         " " + boolean(D::kRevealDestinationAfterRecoveryKey) + " " + boolean(D::kSkipExactDuplicatesKey) + " " +
         boolean(D::kUseOriginalNamesKey) + " tour:" + boolean(AppSettingsStore::kWelcomeTourCompletedKey);
}

TEST(AppSettingsStore, CreationResolvesPublishesAndRewritesEveryPreference) {
  struct Case {
    std::string name;
    std::function<void(KeyValueStore&)> stored;
    D expected;
    std::string storedAfterCreation;
  };
  // The default-constructed record is the shipped one that every fallback resolves to.
  const D shipped;
  const std::vector<Case> cases = {
      {"empty settings write the shipped record, the tour key stays absent", [](KeyValueStore&) {}, shipped,
       "'discovery' false 'oneFolder' false true true tour:absent"},
      {"a Boolean stored as an integer reads as the shipped value and is rewritten as a Boolean",
       [](KeyValueStore& s) {
         // Integers, even 0 and 1, are not accepted as Booleans; the row expects the shipped
         // values and Boolean types back in the file.
         s.setInteger(D::kSkipExactDuplicatesKey, 0);
         s.setInteger(D::kShowOnlyIntactKey, 1);
       },
       shipped, "'discovery' false 'oneFolder' false true true tour:absent"},
      {"unknown or wrongly cased order texts and a numeric organisation fall back",
       [](KeyValueStore& s) {
         // Order texts are matched case-sensitively, so this capitalised text falls back while the
         // lower-case one in the last row is kept.
         s.setText(D::kResultsSortKey, "Date");
         s.setInteger(D::kRecoveryOrganizationKey, 2);
       },
       shipped, "'discovery' false 'oneFolder' false true true tour:absent"},
      {"valid values are kept as they are, the tour flag is read but not rewritten",
       [](KeyValueStore& s) {
         s.setText(D::kResultsSortKey, "date");
         s.setBoolean(D::kShowOnlyIntactKey, true);
         s.setText(D::kRecoveryOrganizationKey, "originalFolders");
         s.setBoolean(D::kUseOriginalNamesKey, false);
         // Only a Boolean counts for the tour flag; it shows as tour:true after creation because
         // the store leaves the stored value in place without rewriting it.
         s.setBoolean(AppSettingsStore::kWelcomeTourCompletedKey, true);
       },
       D{KestruneResultsSort::date, true, KestruneRecoveryOrganization::originalFolders, false, true, false},
       "'date' true 'originalFolders' false true false tour:true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::DefaultsFile defaults;
    // The values are stored before the store exists, so creation sees them as the file's starting
    // state.
    c.stored(*defaults.store);
    AppSettingsStore store(defaults.store);
    EXPECT_EQ(store.defaults(), c.expected);
    // The automatic tour claim starts false whatever the file holds.
    EXPECT_FALSE(store.automaticWelcomeTourPresentationClaimed());
    EXPECT_EQ(store.userDefaults(), defaults.store);
    // What reached the file, as a fresh reader of it sees it.
    EXPECT_EQ(storedPreferences(*KeyValueStore::open(defaults.file)), c.storedAfterCreation);
  }
}

TEST(AppSettingsStore, TheTourFlagCountsOnlyAsABoolean) {
  testing::TempDir dir;
  auto userDefaults = KeyValueStore::open(dir / "defaults.json");
  // An integer 1 does not count as a completed tour; the Boolean stored next does.
  userDefaults->setInteger(AppSettingsStore::kWelcomeTourCompletedKey, 1);
  EXPECT_FALSE(AppSettingsStore(userDefaults).hasCompletedWelcomeTour());
  userDefaults->setBoolean(AppSettingsStore::kWelcomeTourCompletedKey, true);
  EXPECT_TRUE(AppSettingsStore(userDefaults).hasCompletedWelcomeTour());
}

TEST(AppSettingsStore, EachSetterPublishesBeforeItWrites) {
  testing::TempDir dir;
  auto userDefaults = KeyValueStore::open(dir / "defaults.json");
  AppSettingsStore store(userDefaults);

  struct Case {
    std::string name;
    std::function<void()> change;
    std::function<bool()> written;  // whether the file already holds the new value
    D expected;
  };
  // One store is changed case after case, so expected accumulates: each case's record includes
  // every earlier change as well as its own.
  D expected;
  std::vector<Case> cases;
  expected.resultsSort = KestruneResultsSort::size;
  cases.push_back({"results sort", [&] { store.setResultsSort(KestruneResultsSort::size); },
                   [&] { return userDefaults->text(D::kResultsSortKey) == "size"; }, expected});
  expected.showOnlyIntact = true;
  cases.push_back({"only intact", [&] { store.setShowOnlyIntact(true); },
                   [&] { return userDefaults->boolean(D::kShowOnlyIntactKey) == true; }, expected});
  expected.recoveryOrganization = KestruneRecoveryOrganization::cameraThenDate;
  cases.push_back({"organisation", [&] { store.setRecoveryOrganization(KestruneRecoveryOrganization::cameraThenDate); },
                   [&] { return userDefaults->text(D::kRecoveryOrganizationKey) == "cameraThenDate"; }, expected});
  expected.revealDestinationAfterRecovery = true;
  cases.push_back({"reveal", [&] { store.setRevealDestinationAfterRecovery(true); },
                   [&] { return userDefaults->boolean(D::kRevealDestinationAfterRecoveryKey) == true; }, expected});
  expected.skipExactDuplicates = false;
  cases.push_back({"skip duplicates", [&] { store.setSkipExactDuplicates(false); },
                   [&] { return userDefaults->boolean(D::kSkipExactDuplicatesKey) == false; }, expected});
  expected.useOriginalNames = false;
  cases.push_back({"original names", [&] { store.setUseOriginalNames(false); },
                   [&] { return userDefaults->boolean(D::kUseOriginalNamesKey) == false; }, expected});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> seen;
    // The observer asks the file at notification time: before write shows publishing came first,
    // and the record must already hold the new value when observers run.
    auto subscription = store.changes().subscribe([&](ShellProperty property) {
      seen.push_back(std::string(propertyName(property)) + (c.written() ? " after write" : " before write"));
      EXPECT_EQ(store.defaults(), c.expected) << "the new value is readable when observers run";
    });
    c.change();
    // Each setter gives exactly one notification, and it is for the defaults property.
    EXPECT_EQ(seen, std::vector<std::string>{"defaults before write"});
    EXPECT_TRUE(c.written());
    // Resolving the file's store again gives the same record, so what was written reads back
    // without loss.
    EXPECT_EQ(KestruneDefaults::resolve(*userDefaults), c.expected);
  }
}

TEST(AppSettingsStore, SettingTheRecordDirectlyOnlyPublishesAndPersistAllWritesIt) {
  testing::TempDir dir;
  auto file = dir / "defaults.json";
  const D changed{KestruneResultsSort::camera, true, KestruneRecoveryOrganization::date, true, false, false};
  {
    AppSettingsStore store(KeyValueStore::open(file));
    int published = 0;
    auto subscription = store.changes().subscribe([&](ShellProperty) { ++published; });
    // setDefaults notifies exactly once and updates the record in memory but writes nothing to the
    // file.
    store.setDefaults(changed);
    EXPECT_EQ(published, 1);
    EXPECT_EQ(store.defaults(), changed);
  }
  // Nothing was written: a second store over the same file has the old values.
  AppSettingsStore second(KeyValueStore::open(file));
  EXPECT_EQ(second.defaults(), D{});

  // Restoring is setting the record, then writing all of it.
  second.setDefaults(changed);
  // persistAll writes the whole record, so a fresh reader of the file resolves to the changed
  // values.
  second.persistAll();
  EXPECT_EQ(KestruneDefaults::resolve(*KeyValueStore::open(file)), changed);
}

TEST(AppSettingsStore, CompletingTheTourIsWrittenSynchronisedAndReadBack) {
  testing::TempDir dir;
  auto file = dir / "defaults.json";
  AppSettingsStore store(KeyValueStore::open(file));
  ASSERT_FALSE(store.hasCompletedWelcomeTour());
  std::vector<std::string> seen;
  auto subscription = store.changes().subscribe([&](ShellProperty p) { seen.emplace_back(propertyName(p)); });

  // The flag is read back as true at once, and the file already holds it when the call returns.
  store.completeWelcomeTour();
  EXPECT_TRUE(store.hasCompletedWelcomeTour());
  EXPECT_EQ(KeyValueStore::open(file)->boolean(AppSettingsStore::kWelcomeTourCompletedKey), true)
      << "on disk by the time the call returns";

  // A second call notifies again, so completing an already completed tour still publishes a
  // change.
  store.completeWelcomeTour();
  EXPECT_TRUE(store.hasCompletedWelcomeTour());
  EXPECT_EQ(seen, (std::vector<std::string>{"hasCompletedWelcomeTour", "hasCompletedWelcomeTour"}));
  EXPECT_TRUE(AppSettingsStore(KeyValueStore::open(file)).hasCompletedWelcomeTour());
}

TEST(AppSettingsStore, TheAutomaticTourClaimIsNeverPersisted) {
  testing::TempDir dir;
  auto file = dir / "defaults.json";
  AppSettingsStore store(KeyValueStore::open(file));
  // The claim is set in memory only; a new store over the same file sees it as false.
  store.setAutomaticWelcomeTourPresentationClaimed(true);
  EXPECT_TRUE(store.automaticWelcomeTourPresentationClaimed());
  EXPECT_FALSE(AppSettingsStore(KeyValueStore::open(file)).automaticWelcomeTourPresentationClaimed());
}

}  // namespace
}  // namespace kestrune
