#pragma once
// The model calls the source screens make for the protective copy, the raw-image export and
// forgetting a saved scan, gathered in one place so that tests can put recording calls in their
// place. An empty call answers "not now": the picker shows the action that needs it disabled.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "disk/destination_safety.hpp"
#include "disk/removable_disk.hpp"
#include "model/app_model.hpp"

namespace kestrune {

struct PickerModelCalls {
  std::function<bool()> canMakeProtectiveCopy;
  // A fresh copy of the selected card into a new package in the folder.
  std::function<void(const std::filesystem::path& folder)> startProtectiveCopy;
  // Refuses folders on the card itself.
  std::function<std::optional<DestinationFolderSafety>()> protectiveCopyFolderSafety;

  // The cards an unfinished copy may be continued from.
  std::function<std::vector<RemovableDisk>()> continueCopyCards;
  std::function<bool()> canContinueProtectiveCopy;
  std::function<void(const std::string& cardID)> continueProtectiveCopy;

  std::function<bool()> canExportRawImage;
  std::function<void(const std::filesystem::path& folder)> exportRawImage;
  // Refuses folders on the source or inside its copy.
  std::function<std::optional<DestinationFolderSafety>()> makeDestinationFolderSafety;
  // Asks the running export to stop at its next check.
  std::function<void()> cancelImageExport;

  // Deletes the selected source's saved scan.
  std::function<void()> forgetSavedScan;

  // The running protective copy: pause it, or stop it, at its next safe point.
  std::function<void()> pauseProtectiveCopy;
  std::function<void()> cancelProtectiveCopy;

  // Every call empty.
  static PickerModelCalls pending() { return {}; }
  // Every call made on the model, which must outlive the screens that hold them.
  static PickerModelCalls forModel(AppModel& model);

  // What the picker asks, with an empty call answering "not now".
  bool mayMakeProtectiveCopy() const {
    return canMakeProtectiveCopy && startProtectiveCopy && protectiveCopyFolderSafety && canMakeProtectiveCopy();
  }
  bool mayContinueProtectiveCopy() const {
    return canContinueProtectiveCopy && continueProtectiveCopy && canContinueProtectiveCopy();
  }
  bool mayExportRawImage() const {
    return canExportRawImage && exportRawImage && makeDestinationFolderSafety && canExportRawImage();
  }
  std::vector<RemovableDisk> cardsToContinueFrom() const {
    return continueCopyCards ? continueCopyCards() : std::vector<RemovableDisk>{};
  }
};

}  // namespace kestrune
