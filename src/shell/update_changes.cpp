/*
 * Maps each property of the update control's published objects to the name it is spelled with, for
 * observers of UpdateChangeHub. The switch covers each of the nine enumerators; any other value
 * falls through to an empty view.
 */
#include "shell/update_changes.hpp"

namespace kestrune {

std::string_view propertyName(UpdateProperty property) noexcept {
  switch (property) {
    case UpdateProperty::isInstallationReserved:
      return "isInstallationReserved";
    case UpdateProperty::isWaitingToInstall:
      return "isWaitingToInstall";
    case UpdateProperty::isBusy:
      return "isBusy";
    case UpdateProperty::isConfigured:
      return "isConfigured";
    case UpdateProperty::status:
      return "status";
    case UpdateProperty::canCheckForUpdates:
      return "canCheckForUpdates";
    case UpdateProperty::automaticChecks:
      return "automaticChecks";
    case UpdateProperty::automaticInstallation:
      return "automaticInstallation";
    case UpdateProperty::lastCheckDate:
      return "lastCheckDate";
  }
  return {};
}

}  // namespace kestrune
