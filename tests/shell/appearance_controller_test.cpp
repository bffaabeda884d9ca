/*
 * Tests that the appearance controller reads the stored theme choice when constructed, falls back
 * to light for anything but the exact texts light and dark, and writes the normalised text back.
 * storedMode reports the stored value as quoted text, not-text or absent, so a wrong type shows up
 * in failure messages. Further tests check two things. An already-correct stored value is not
 * rewritten, which is observed through the file's inode. setMode publishes only real changes, yet
 * still corrects a stored value that another writer altered.
 */
#include "shell/appearance_controller.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "support/defaults_file.hpp"
#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

constexpr std::string_view kKey = AppearanceController::kModeKey;

std::string storedMode(const KeyValueStore& store) {
  if (auto text = store.text(kKey)) return "'" + *text + "'";
  return store.contains(kKey) ? "not-text" : "absent";
}

TEST(AppearanceController, StartReadsTheChoiceAndStoresItNormalised) {
  struct Case {
    std::string name;
    std::function<void(KeyValueStore&)> stored;
    ThemeMode expected;
  };
  // Only lowercase "dark" yields dark. A different case, an unknown word, an integer or a Boolean
  // all fall back to light, and light is then written as text.
  const std::vector<Case> cases = {
      {"nothing stored", [](KeyValueStore&) {}, ThemeMode::light},
      {"\"dark\"", [](KeyValueStore& s) { s.setText(kKey, "dark"); }, ThemeMode::dark},
      {"\"light\"", [](KeyValueStore& s) { s.setText(kKey, "light"); }, ThemeMode::light},
      {"\"Dark\"", [](KeyValueStore& s) { s.setText(kKey, "Dark"); }, ThemeMode::light},
      {"\"auto\"", [](KeyValueStore& s) { s.setText(kKey, "auto"); }, ThemeMode::light},
      {"the integer 1", [](KeyValueStore& s) { s.setInteger(kKey, 1); }, ThemeMode::light},
      {"a Boolean", [](KeyValueStore& s) { s.setBoolean(kKey, true); }, ThemeMode::light},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::DefaultsFile defaults;
    c.stored(*defaults.store);
    AppearanceController controller(defaults.store);
    EXPECT_EQ(controller.mode(), c.expected);
    // The file is reopened rather than read through defaults.store, so the check sees what
    // actually reached the disk.
    EXPECT_EQ(storedMode(*KeyValueStore::open(defaults.file)), "'" + std::string(rawValue(c.expected)) + "'");
  }
}

TEST(AppearanceController, StoredDarkIsNotRewritten) {
  testing::TempDir dir;
  auto file = dir / "defaults.json";
  KeyValueStore::open(file)->setText(kKey, "dark");
  // Every write replaces the file by a rename, so an untouched file keeps its inode.
  const auto inode = [&] {
    struct stat status {};
    EXPECT_EQ(::stat(file.c_str(), &status), 0);
    return status.st_ino;
  };
  // The inode is taken after the dark value is written and before the controller exists, so any
  // write by the controller would change it.
  const auto before = inode();
  AppearanceController controller(KeyValueStore::open(file));
  EXPECT_EQ(controller.mode(), ThemeMode::dark);
  EXPECT_EQ(inode(), before);
}

TEST(AppearanceController, SetModePublishesOnlyAChangeAndAlwaysPutsTheStoredValueRight) {
  testing::TempDir dir;
  auto userDefaults = KeyValueStore::open(dir / "defaults.json");
  AppearanceController controller(userDefaults);
  std::vector<std::string> seen;
  // The handler records the property name, the controller's mode and the stored value as they are
  // at publish time.
  auto subscription = controller.changes().subscribe([&](ShellProperty property) {
    seen.push_back(std::string(propertyName(property)) + "=" + std::string(rawValue(controller.mode())) + " stored " +
                   storedMode(*userDefaults));
  });

  controller.setMode(ThemeMode::dark);
  // Inside the handler the store still reads light, which shows the mode is published before it is
  // written.
  EXPECT_EQ(seen, std::vector<std::string>{"mode=dark stored 'light'"}) << "published, then stored";
  EXPECT_EQ(storedMode(*userDefaults), "'dark'");

  // Another writer changed the file behind the controller's back: put right, not published.
  seen.clear();
  userDefaults->setText(kKey, "light");
  // The controller already holds dark, so nothing is published, but the stale stored light is
  // still overwritten.
  controller.setMode(ThemeMode::dark);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(storedMode(*userDefaults), "'dark'");

  // The settings window's reset sets light.
  controller.setMode(ThemeMode::light);
  EXPECT_EQ(seen, std::vector<std::string>{"mode=light stored 'dark'"});
  EXPECT_EQ(storedMode(*userDefaults), "'light'");
}

// Reading a raw value is case-sensitive and refuses the empty text. allThemeModes lists light
// before dark, with no other entries.
TEST(ThemeMode, RawValuesAndNames) {
  EXPECT_EQ(themeModeFromRawValue("light"), ThemeMode::light);
  EXPECT_EQ(themeModeFromRawValue("dark"), ThemeMode::dark);
  EXPECT_EQ(themeModeFromRawValue("Dark"), std::nullopt);
  EXPECT_EQ(themeModeFromRawValue(""), std::nullopt);
  ASSERT_EQ(allThemeModes().size(), 2u);
  EXPECT_EQ(allThemeModes()[0], ThemeMode::light);
  EXPECT_EQ(allThemeModes()[1], ThemeMode::dark);
  EXPECT_EQ(displayName(ThemeMode::light), "Light");
  EXPECT_EQ(displayName(ThemeMode::dark), "Dark");
}

}  // namespace
}  // namespace kestrune
