// Selection and recovery targets: what the user picked among the results, what a recovery
// writes, two availability flags of the results screen, and the source rule every destination
// folder panel applies.

#include <algorithm>

#include "model/app_model.hpp"

namespace kestrune {

void AppModel::toggle(const Uuid& id) {
  requireMainThread();
  Selection next = selection_;
  // erase returns zero when the id was absent, and then the id is inserted instead.
  if (!next.erase(id)) next.insert(id);
  setSelection(std::move(next));
}

// Selects the displayed files only and replaces the previous selection, so files hidden by the
// filters end up unselected.
void AppModel::selectAll() {
  requireMainThread();
  Selection next;
  next.reserve(displayedFilesCache_->size());
  for (const auto& file : *displayedFilesCache_) next.insert(file->id);
  setSelection(std::move(next));
}

// With nothing selected, every visible file is a target. Otherwise the targets are the visible
// files that are selected, in visible order. Selected files that are hidden are excluded.
std::vector<SharedRecoveredFile> AppModel::recoveryTargets() const {
  requireMainThread();
  std::vector<SharedRecoveredFile> visible = visibleFiles();
  if (selection_.empty()) return visible;
  std::erase_if(visible, [&](const SharedRecoveredFile& file) { return !selection_.contains(file->id); });
  return visible;
}

bool AppModel::canVerify() const {
  requireMainThread();
  return reader_ != nullptr && !isScanning_ && !isRecovering_ && mediaSessionIsCurrent();
}

// Returns nothing unless a reader, a disk and a media identity are all present. The generation is
// fixed at this call. revalidate resolves the identity again from the reader's descriptor, and it
// fails as invalidated once the generation is stale or the descriptor is gone.
std::optional<DestinationFolderSafety> AppModel::makeDestinationFolderSafety() const {
  requireMainThread();
  if (!reader_ || !currentDisk_ || !currentMediaIdentity_) return std::nullopt;
  const std::shared_ptr<MediaIOCoordinator> mediaIO = mediaIO_;
  const MediaGeneration generation = currentGeneration_;
  auto isCurrent = [mediaIO, generation] { return mediaIO->isCurrent(generation); };
  auto revalidate = [mediaIO, generation, reader = reader_, resolver = environment_.sourceIdentityResolver,
                     disk = *currentDisk_]() -> std::expected<AuthorizedMediaIdentity, DestinationPreparationError> {
    const std::optional<int> fd = reader->fileDescriptor();
    if (!mediaIO->isCurrent(generation) || !fd) {
      return std::unexpected(
          DestinationPreparationError(DestinationSafetyError(DestinationSafetyError::OperationInvalidated{})));
    }
    auto identity = resolver->resolve(*fd, disk);
    if (!identity) return std::unexpected(DestinationPreparationError(identity.error()));
    return *identity;
  };
  return DestinationFolderSafety{*currentMediaIdentity_, std::move(isCurrent), std::move(revalidate), nullptr};
}

}  // namespace kestrune
