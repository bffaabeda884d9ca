#pragma once
// The application's own light or dark choice, independent of the desktop's, kept for the whole
// process and in the settings file. Every window follows it (through the window styler). A
// stored value that is not exactly "light" or "dark" reads as light and is put right at start.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/key_value_store.hpp"
#include "shell/shell_changes.hpp"

namespace kestrune {

enum class ThemeMode { light, dark };

// "light" or "dark", which is also what is stored.
std::string_view rawValue(ThemeMode mode);
// Exact, case-sensitive matches only.
std::optional<ThemeMode> themeModeFromRawValue(std::string_view raw);
// light, dark.
std::span<const ThemeMode> allThemeModes();
// "Light" or "Dark" in the user's language (table "Localizable").
std::string displayName(ThemeMode mode);
// What a stored value means: dark only for the text "dark"; light for anything else, also for a
// value that was not stored as text or is missing.
ThemeMode resolveThemeMode(const KeyValueStore& store, std::string_view key);

// Main thread only.
class AppearanceController {
 public:
  static constexpr std::string_view kModeKey = "utilityVeltraThemeMode";

  // Reads the stored choice and writes it back normalised.
  explicit AppearanceController(std::shared_ptr<KeyValueStore> userDefaults);

  ThemeMode mode() const { return mode_; }
  const std::shared_ptr<KeyValueStore>& userDefaults() const { return userDefaults_; }

  // The one writer of the mode. A new mode is published, then stored; the current one is not
  // published again, but a stored value changed by someone else is put right.
  void setMode(ThemeMode mode);

  ShellChangeHub& changes() { return *changes_; }

 private:
  void normalizeStoredValue(ThemeMode mode);

  const std::shared_ptr<ShellChangeHub> changes_ = ShellChangeHub::make();
  std::shared_ptr<KeyValueStore> userDefaults_;
  ThemeMode mode_ = ThemeMode::light;
};

}  // namespace kestrune
