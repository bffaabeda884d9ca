// Disk images and protective copies as sources. A picked file is inspected off the main thread
// (only the file system is read; nothing stays open), then listed after the cards. The same
// image or copy opened twice has the same id and keeps one entry, at its first position.

#include <algorithm>

#include "catalog/model_text.hpp"
#include "model/app_model.hpp"

namespace kestrune {

std::vector<RemovableDisk> AppModel::realCards() const {
  requireMainThread();
  std::vector<RemovableDisk> cards;
  for (const auto& disk : disks_) {
    if (!disk.fileSource) cards.push_back(disk);
  }
  return cards;
}

bool AppModel::canOpenImageOrCopy() const {
  requireMainThread();
  return canStartMediaWork() && stage_ == Stage::picker && !isCopying_ && !isStorageMaintenanceActive_ &&
         !isExportingImage_;
}

void AppModel::openImageOrCopy(const std::filesystem::path& url) {
  requireMainThread();
  if (!canOpenImageOrCopy()) return;
  setPickerNotice(std::nullopt);
  const auto token = std::make_shared<const FileSourcePublicationToken>();
  activeFileSourceOpen_ = token;

  queues_->fileSource.async([weak = weak_from_this(), inspect = environment_.inspectFileSource,
                             main = environment_.mainExecutor, url, token] {
    auto outcome = inspect(url);
    main->post([weak, token, outcome = std::move(outcome)]() mutable {
      if (const auto self = weak.lock()) self->finishFileSourceOpen(token, std::move(outcome));
    });
  });
}

void AppModel::finishFileSourceOpen(const std::shared_ptr<const FileSourcePublicationToken>& token,
                                    std::expected<FileSourceDescriptor, SourceOpenError> outcome) {
  requireMainThread();
  // The stage is not asked again: the user picked the file while the picker showed.
  if (activeFileSourceOpen_ != token || terminationPreparationStarted_) return;
  activeFileSourceOpen_.reset();
  if (!outcome) {
    setPickerNotice(model_text::formatted("That item could not be opened. %@", {outcome.error().description()}));
    return;
  }
  addFileSource(*outcome, true);
}

void AppModel::addFileSource(const FileSourceDescriptor& descriptor, bool select) {
  requireMainThread();
  RemovableDisk record(descriptor);
  const std::string id = record.id;
  std::vector<RemovableDisk> sources = fileSources_;
  const auto existing =
      std::find_if(sources.begin(), sources.end(), [&](const RemovableDisk& source) { return source.id == id; });
  if (existing != sources.end()) {
    *existing = std::move(record);
  } else {
    sources.push_back(std::move(record));
  }
  setFileSources(std::move(sources));

  std::vector<RemovableDisk> merged = realCards();
  merged.insert(merged.end(), fileSources_.begin(), fileSources_.end());
  setDisks(std::move(merged));
  if (select) setSelectedDiskID(id);
}

void AppModel::removeFileSource(const std::string& id) {
  requireMainThread();
  if (stage_ != Stage::picker || isCopying_ || isExportingImage_) return;
  const auto hasID = [&](const RemovableDisk& disk) { return disk.id == id; };
  if (std::none_of(fileSources_.begin(), fileSources_.end(), hasID)) return;

  std::vector<RemovableDisk> sources = fileSources_;
  std::erase_if(sources, hasID);
  setFileSources(std::move(sources));
  std::vector<RemovableDisk> disks = disks_;
  std::erase_if(disks, hasID);
  setDisks(std::move(disks));
  if (selectedDiskID_ == id) {
    setSelectedDiskID(disks_.empty() ? std::nullopt : std::optional<std::string>(disks_.front().id));
  }
}

}  // namespace kestrune
