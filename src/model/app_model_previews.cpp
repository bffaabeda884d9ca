// Preview copies for the grid's preview window. The grid first asks for an existing copy; when
// there is none it asks for one to be made. The copy streams the photo's bytes from the open
// source into the preview store on the preview queue, under a shared lease of the media
// generation, and is kept only while the generation and the preview publication it was asked
// under are still current. A failed copy is remembered for the generation, so that asking
// again costs no reading of the card, and one status sentence says so until a later success
// withdraws it.

#include "catalog/model_text.hpp"
#include "model/app_model.hpp"

namespace kestrune {

const std::string& AppModel::previewUnavailableMessage() {
  static const std::string text = model_text::text(
      "This photo could not be prepared for preview. Try recovering it to separate storage and opening the recovered "
      "copy.");
  return text;
}

const std::string& AppModel::previewCleanupFailureMessage() {
  static const std::string text = model_text::text(
      "Temporary previews could not be fully removed. Preview and Open are unavailable until the app restarts.");
  return text;
}

std::shared_ptr<const AppModel::PreviewPublicationToken> AppModel::currentPreviewPublication() const {
  std::lock_guard guard(previewLock_);
  return activePreviewPublication_;
}

std::optional<std::filesystem::path> AppModel::materializedPreviewURL(const RecoveredFile& file) {
  requireMainThread();
  if (terminationPreparationStarted_) return std::nullopt;
  if (!mediaIO_->isCurrent(currentGeneration_)) return std::nullopt;

  std::optional<std::filesystem::path> result;
  std::shared_ptr<const PreviewPublicationToken> publication;
  {
    std::lock_guard guard(previewLock_);
    if (const auto found = previewURLs_.find(file.id); found != previewURLs_.end()) {
      result = environment_.previewStore->validatedURL(found->second);
      if (!result) previewURLs_.erase(found);
    }
    publication = activePreviewPublication_;
  }

  // A copy that is there again withdraws the unavailable sentence, unless something else has
  // written the status line since; decided on a later turn of the main thread.
  if (result && previewFailureNotice_.request && previewFailureNotice_.statusRevision == statusMessageRevision_) {
    const std::uint64_t request = ++previewNoticeRequest_;
    const MediaGeneration generation = currentGeneration_;
    bridge_->main()->post([weak = weak_from_this(), request, generation, publication] {
      const auto model = weak.lock();
      if (!model || model->currentGeneration_ != generation || !model->mediaIO_->isCurrent(generation)) return;
      if (model->currentPreviewPublication() != publication) return;
      model->clearPreviewFailureNotice(request);
    });
  }
  return result;
}

bool AppModel::requestGridPreviewMaterialization(SharedRecoveredFile file,
                                                 std::function<void(PreviewMaterializationOutcome)> completion) {
  requireMainThread();
  if (!file) return false;
  if (!canStartMediaWork() || !canContinueResultFileAction()) return false;
  // One request per file at a time.
  if (previewRequestsInFlight_.contains(file->id)) return false;
  const auto publication = currentPreviewPublication();
  const auto snapshot = mediaSnapshot();
  if (!snapshot) return false;

  bool knownBad = false;
  {
    std::lock_guard guard(previewLock_);
    knownBad = previewFailureGeneration_ == snapshot->generation && previewFailures_.contains(file->id);
  }
  if (knownBad) {
    ++previewNoticeRequest_;
    setStatusMessage(previewUnavailableMessage());
    previewFailureNotice_ = PreviewFailureNoticeOwnership{previewNoticeRequest_, statusMessageRevision_};
    return false;
  }

  previewRequestsInFlight_.insert(file->id);
  const std::uint64_t request = ++previewNoticeRequest_;
  // The queue's work may use the model (the destructor joins the queue); the main-thread step
  // holds it weakly, and a model already going away makes no copy.
  queues_->preview.async([this, weak = weak_from_this(), file, snapshot = *snapshot, publication, request,
                          completion = std::move(completion)]() mutable {
    if (weak.expired()) return;
    std::optional<std::filesystem::path> url =
        materializePreview(*file, snapshot.reader, snapshot.generation, publication);
    bridge_->main()->post([weak, id = file->id, generation = snapshot.generation, publication, request,
                           url = std::move(url), completion = std::move(completion)] {
      if (const auto model = weak.lock())
        model->finishGridPreview(id, generation, publication, request, url, completion);
    });
  });
  return true;
}

void AppModel::finishGridPreview(const Uuid& id, MediaGeneration generation,
                                 const std::shared_ptr<const PreviewPublicationToken>& publication,
                                 std::uint64_t request, const std::optional<std::filesystem::path>& url,
                                 const std::function<void(PreviewMaterializationOutcome)>& completion) {
  requireMainThread();
  using Kind = PreviewMaterializationOutcome::Kind;
  previewRequestsInFlight_.erase(id);

  PreviewMaterializationOutcome outcome = PreviewMaterializationOutcome::of(Kind::deferred);
  if (generation != currentGeneration_ || !mediaIO_->isCurrent(generation) ||
      currentPreviewPublication() != publication) {
    outcome = PreviewMaterializationOutcome::of(Kind::superseded);
  } else if (!canContinueResultFileAction()) {
    // A recovery (or other result-file work) started meanwhile: a copy that was made stays
    // remembered for the next lookup.
    outcome = PreviewMaterializationOutcome::of(Kind::deferred);
  } else if (url) {
    clearPreviewFailureNotice(request);
    outcome = PreviewMaterializationOutcome::ready(*url);
  } else {
    bool failed = false;
    {
      std::lock_guard guard(previewLock_);
      failed = previewFailureGeneration_ == generation && previewFailures_.contains(id);
    }
    if (failed) {
      setStatusMessage(previewUnavailableMessage());
      previewFailureNotice_ = PreviewFailureNoticeOwnership{request, statusMessageRevision_};
      outcome = PreviewMaterializationOutcome::of(Kind::unavailable);
    }
  }
  if (completion) completion(outcome);
}

std::optional<std::filesystem::path> AppModel::materializePreview(
    const RecoveredFile& file, const std::shared_ptr<BlockReader>& reader, MediaGeneration generation,
    const std::shared_ptr<const PreviewPublicationToken>& publication) {
  if (environment_.beforePreviewMaterialization) environment_.beforePreviewMaterialization();
  PreviewTempStore& store = *environment_.previewStore;
  {
    std::lock_guard guard(previewLock_);
    if (activePreviewPublication_ != publication) return std::nullopt;
    // No second attempt in the generation a copy of this file already failed in.
    if (previewFailureGeneration_ == generation && previewFailures_.contains(file.id)) return std::nullopt;
    if (const auto found = previewURLs_.find(file.id); found != previewURLs_.end()) {
      std::optional<std::filesystem::path> existing;
      if (mediaIO_->isCurrent(generation)) existing = store.validatedURL(found->second);
      if (existing) return existing;
      previewURLs_.erase(found);
    }
  }
  if (!reader) return std::nullopt;

  std::shared_ptr<MediaIOCoordinator::Lease> lease =
      mediaIO_->acquireShared(MediaIOCoordinator::SharedUse::preview, generation);
  if (!lease) return std::nullopt;
  if (!mediaIO_->isCurrent(generation)) return std::nullopt;
  // The copy stops as soon as the session it was asked in ends.
  auto written = store.write(file, *reader, [this, generation] { return !mediaIO_->isCurrent(generation); });
  lease.reset();

  std::lock_guard guard(previewLock_);
  if (!written) {
    // A copy cut short because the session ended or the previews were cleared marks nothing.
    if (activePreviewPublication_ == publication && mediaIO_->isCurrent(generation)) {
      recordPreviewFailureLocked(file.id, generation);
    }
    return std::nullopt;
  }
  if (activePreviewPublication_ != publication || !mediaIO_->isCurrent(generation)) {
    store.discard(*written);
    return std::nullopt;
  }
  if (const auto found = previewURLs_.find(file.id); found != previewURLs_.end() && found->second != *written) {
    // Another copy of the same file finished first.
    if (auto existing = store.validatedURL(found->second)) {
      store.discard(*written);
      return existing;
    }
  }
  previewURLs_[file.id] = *written;
  return *written;
}

std::optional<AppModel::MediaSnapshot> AppModel::mediaSnapshot() const {
  const auto read = [this]() -> std::optional<MediaSnapshot> {
    if (terminationPreparationStarted_ || !reader_ || !mediaIO_->isCurrent(currentGeneration_)) return std::nullopt;
    return MediaSnapshot{reader_, currentGeneration_};
  };
  if (bridge_->onMainThread()) return read();
  return bridge_->sync(read).value_or(std::optional<MediaSnapshot>());
}

void AppModel::recordPreviewFailureLocked(const Uuid& id, MediaGeneration generation) {
  if (previewFailureGeneration_ != generation) {
    previewFailureGeneration_ = generation;
    previewFailures_.clear();
  }
  previewFailures_.insert(id);
}

void AppModel::clearPreviewFailureNotice(std::uint64_t successRequest) {
  requireMainThread();
  const auto& notice = previewFailureNotice_;
  if (!notice.request || successRequest < *notice.request || notice.statusRevision != statusMessageRevision_) return;
  previewFailureNotice_.request.reset();
  setStatusMessage("");
}

bool AppModel::tearDownPreviews() {
  requireMainThread();
  bool cleared = false;
  {
    std::lock_guard guard(previewLock_);
    activePreviewPublication_ = std::make_shared<const PreviewPublicationToken>();
    previewURLs_.clear();
    previewFailures_.clear();
    previewFailureGeneration_.reset();
    cleared = environment_.previewStore->clearActive();
  }
  if (!cleared) {
    environment_.diagnostics->record(
        {DiagnosticEvent::previewCacheClearFailed, DiagnosticFailureKind::persistence, std::nullopt});
  }
  return cleared;
}

}  // namespace kestrune
