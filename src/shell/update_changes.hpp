#pragma once
// How the update control's published objects (the work state and the update coordinator) tell
// the windows that a property changed: the same change hub the model uses, over their own
// properties. Observers run on the main thread right after the new value is stored.

#include <cstdint>
#include <string_view>

#include "model/change_hub.hpp"

namespace kestrune {

enum class UpdateProperty : std::uint8_t {
  isInstallationReserved,  // KestruneUpdateWorkState
  isWaitingToInstall,      // KestruneUpdateWorkState
  isBusy,                  // AppUpdateCoordinator
  isConfigured,            // AppUpdateCoordinator
  status,                  // AppUpdateCoordinator
  canCheckForUpdates,      // AppUpdateCoordinator
  automaticChecks,         // AppUpdateCoordinator
  automaticInstallation,   // AppUpdateCoordinator
  lastCheckDate,           // AppUpdateCoordinator
};

using UpdateChangeHub = BasicChangeHub<UpdateProperty>;

// The property's name as the update control spells it ("isInstallationReserved").
std::string_view propertyName(UpdateProperty property) noexcept;

}  // namespace kestrune
