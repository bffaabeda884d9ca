/*
 * Converts the theme choice to and from its stored text and keeps the controller's mode and the
 * store in step. The constructor reads the stored value and normalises it, and setMode publishes a
 * new mode before storing it.
 */
#include "shell/appearance_controller.hpp"

#include <array>

#include "platform/l10n.hpp"

namespace kestrune {

namespace {

constexpr std::array<ThemeMode, 2> kModes{ThemeMode::light, ThemeMode::dark};

}  // namespace

std::string_view rawValue(ThemeMode mode) { return mode == ThemeMode::dark ? "dark" : "light"; }

std::optional<ThemeMode> themeModeFromRawValue(std::string_view raw) {
  for (ThemeMode mode : kModes) {
    if (rawValue(mode) == raw) return mode;
  }
  return std::nullopt;
}

std::span<const ThemeMode> allThemeModes() { return kModes; }

std::string displayName(ThemeMode mode) {
  return L10n::string(mode == ThemeMode::dark ? "Dark" : "Light", L10n::Table::localizable);
}

ThemeMode resolveThemeMode(const KeyValueStore& store, std::string_view key) {
  const auto text = store.text(key);
  // A missing value, a value that is not text, or any other text such as "Dark" resolves to light.
  return text && *text == rawValue(ThemeMode::dark) ? ThemeMode::dark : ThemeMode::light;
}

AppearanceController::AppearanceController(std::shared_ptr<KeyValueStore> userDefaults)
    : userDefaults_(std::move(userDefaults)) {
  mode_ = resolveThemeMode(*userDefaults_, kModeKey);
  normalizeStoredValue(mode_);
}

void AppearanceController::setMode(ThemeMode mode) {
  if (mode == mode_) {
    normalizeStoredValue(mode);
    return;
  }
  // mode_ is set before notifying, so observers that read mode() already see the new value.
  mode_ = mode;
  changes_->notify(ShellProperty::mode);
  userDefaults_->setText(kModeKey, rawValue(mode));
}

void AppearanceController::normalizeStoredValue(ThemeMode mode) {
  const auto stored = userDefaults_->text(kModeKey);
  // Skips the write when the store already holds the matching text.
  if (stored && *stored == rawValue(mode)) return;
  userDefaults_->setText(kModeKey, rawValue(mode));
}

}  // namespace kestrune
