#include "ui/sources/picker_model_calls.hpp"

namespace kestrune {

PickerModelCalls PickerModelCalls::forModel(AppModel& model) {
  AppModel* m = &model;
  return PickerModelCalls{
      .canMakeProtectiveCopy = [m] { return m->canMakeProtectiveCopy(); },
      .startProtectiveCopy = [m](const std::filesystem::path& folder) { m->startProtectiveCopy(folder); },
      .protectiveCopyFolderSafety = [m] { return m->protectiveCopyFolderSafety(); },
      .continueCopyCards = [m] { return m->continueCopyCards(); },
      .canContinueProtectiveCopy = [m] { return m->canContinueProtectiveCopy(); },
      .continueProtectiveCopy = [m](const std::string& cardID) { m->continueProtectiveCopy(cardID); },
      .canExportRawImage = [m] { return m->canExportRawImage(); },
      .exportRawImage = [m](const std::filesystem::path& folder) { m->exportRawImage(folder); },
      // The export's own checker: at the picker no source is open, and the copy being exported
      // is what a folder must stay out of.
      .makeDestinationFolderSafety = [m] { return m->rawImageExportFolderSafety(); },
      .cancelImageExport =
          [m] {
            if (const auto& token = m->imageExportCancellation()) token->cancel();
          },
      .forgetSavedScan = [m] { m->forgetSavedScan(); },
      .pauseProtectiveCopy = [m] { m->pauseProtectiveCopy(); },
      .cancelProtectiveCopy = [m] { m->cancelProtectiveCopy(); },
  };
}

}  // namespace kestrune
