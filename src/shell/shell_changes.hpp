#pragma once
// How the shell's published objects (the settings store and the appearance controller) tell the
// windows that a property changed: the same change hub the model uses, over the shell's own
// properties. Observers run on the main thread right after the new value is stored.

#include <cstdint>
#include <string_view>

#include "model/change_hub.hpp"

namespace kestrune {

enum class ShellProperty : std::uint8_t {
  defaults,                 // AppSettingsStore
  hasCompletedWelcomeTour,  // AppSettingsStore
  mode,                     // AppearanceController
};

using ShellChangeHub = BasicChangeHub<ShellProperty>;

// The property's name as the shell spells it ("hasCompletedWelcomeTour").
std::string_view propertyName(ShellProperty property) noexcept;

}  // namespace kestrune
