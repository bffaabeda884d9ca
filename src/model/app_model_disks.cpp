// The picker's list of sources: the cards the disk utility lists now, followed by the disk images
// and protective copies the user opened, with one of them kept selected. Every change of the
// selection (made in app_model.cpp) starts the lookup of that source's saved scan.

#include <algorithm>

#include "model/app_model.hpp"

namespace kestrune {

void AppModel::refreshDisks() {
  requireMainThread();
  if (terminationPreparationStarted_ || isUpdateInstallationReserved_) return;
  environment_.diagnostics->record({DiagnosticEvent::deviceRefreshRequested, std::nullopt, std::nullopt});

  // The enumerator is taken by value and the model only weakly: a refresh still blocked in the
  // disk utility must not keep a model alive that the application has let go.
  queues_->deviceRefresh.async(
      [weak = weak_from_this(), enumerate = environment_.enumerateDisks, main = environment_.mainExecutor] {
        std::vector<RemovableDisk> listed = enumerate();
        main->post([weak, listed = std::move(listed)]() mutable {
          if (const auto self = weak.lock()) self->applyDiskRefresh(std::move(listed));
        });
      });
}

void AppModel::applyDiskRefresh(std::vector<RemovableDisk> listed) {
  requireMainThread();
  if (terminationPreparationStarted_ || isUpdateInstallationReserved_) return;
  environment_.diagnostics->record(
      {DiagnosticEvent::deviceRefreshCompleted, std::nullopt, static_cast<std::int64_t>(listed.size())});

  // The enumerator's own file-backed entries are not ours to show: the opened file sources are.
  std::vector<RemovableDisk> merged;
  merged.reserve(listed.size() + fileSources_.size());
  for (auto& disk : listed) {
    if (!disk.fileSource) merged.push_back(std::move(disk));
  }
  merged.insert(merged.end(), fileSources_.begin(), fileSources_.end());
  setDisks(std::move(merged));

  const bool selectionPresent =
      selectedDiskID_ &&
      std::any_of(disks_.begin(), disks_.end(), [&](const RemovableDisk& disk) { return disk.id == *selectedDiskID_; });
  if (selectionPresent) {
    // Kept as it is, notice and suggestion included; only its saved scan is looked up again.
    refreshResumable();
  } else {
    setSelectedDiskID(disks_.empty() ? std::nullopt : std::optional<std::string>(disks_.front().id));
  }
}

}  // namespace kestrune
