// Opening found photos in the user's other applications. An application needs a real file, so
// the batch is first copied into the preview store (the same private copies the preview window
// uses, reused when they exist) on the preview queue; the copies are then handed to the desktop
// one by one on the main thread while the batch is still current. A batch that goes stale on the
// way (the card closed, the caches cleared, a scan, recovery or export started, an update
// reserved the application, quitting began) publishes nothing.

#include "catalog/model_text.hpp"
#include "model/app_model.hpp"

namespace kestrune {

std::string AppModel::openBatchLimitMessage(std::int64_t notOpened) {
  if (notOpened == 1) {
    return model_text::text(
        "1 selected file was not opened because the selection is too large to open at once. Open it on its own or "
        "with fewer files.");
  }
  return model_text::formatted(
      "%ld selected files were not opened because the selection is too large to open at once. Open them in smaller "
      "groups.",
      {notOpened});
}

std::string AppModel::openBatchOutcomeMessage(std::int64_t accepted, std::int64_t failed, std::int64_t limited,
                                              std::int64_t refused) {
  const std::int64_t total = accepted + failed + limited + refused;
  std::string text;
  if (accepted == 0) {
    text = model_text::text("No Open requests were accepted.");
  } else if (failed != 0 || limited != 0 || refused != 0) {
    text = model_text::formatted("Open requested for %ld of %ld selected files.", {accepted, total});
  } else if (accepted == 1) {
    text = model_text::text("Open requested for 1 selected file.");
  } else {
    text = model_text::formatted("Open requested for %ld selected files.", {accepted});
  }
  if (failed == 1) {
    text += model_text::text(" 1 selected file could not be opened.");
  } else if (failed != 0) {
    text += model_text::formatted(" %ld selected files could not be opened.", {failed});
  }
  if (refused == 1) {
    text += model_text::text(" No application could open 1 selected file.");
  } else if (refused > 1) {
    text += model_text::formatted(" No application could open %ld selected files.", {refused});
  }
  if (limited >= 1) {
    text += ' ';
    text += openBatchLimitMessage(limited);
  }
  if (failed > 0) {
    text += model_text::text(" Try recovering unavailable files to separate storage and opening the recovered copies.");
  }
  return text;
}

void AppModel::openFiles(std::vector<SharedRecoveredFile> files) {
  requireMainThread();
  if (!canStartMediaWork() || !canContinueResultFileAction()) return;
  const auto publication = currentPreviewPublication();
  std::erase(files, nullptr);
  if (files.empty()) return;
  const auto snapshot = mediaSnapshot();
  if (!snapshot) return;

  ++batchOpenInFlight_;
  environment_.diagnostics->record(
      {DiagnosticEvent::openRequested, std::nullopt, static_cast<std::int64_t>(files.size())});
  std::vector<SharedRecoveredFile> batch = environment_.previewStore->leadingBatchThatFits(files);
  const auto limited = static_cast<std::int64_t>(files.size() - batch.size());
  if (limited >= 1) setStatusMessage(openBatchLimitMessage(limited));
  if (batch.empty()) {
    // The first file alone is over the limits: the limit sentence stays, nothing opens.
    --batchOpenInFlight_;
    return;
  }

  // The queue's work may use the model (the destructor joins the queue); the main-thread step
  // holds it weakly.
  queues_->preview.async([this, weak = weak_from_this(), batch = std::move(batch), snapshot = *snapshot, publication,
                          limited] {
    if (weak.expired()) return;
    std::vector<std::filesystem::path> urls;
    urls.reserve(batch.size());
    for (const SharedRecoveredFile& file : batch) {
      if (auto url = materializePreview(*file, snapshot.reader, snapshot.generation, publication)) {
        urls.push_back(std::move(*url));
      }
    }
    postToMain([generation = snapshot.generation, publication, batch, urls = std::move(urls),
                limited](AppModel& model) { model.finishOpenBatch(generation, publication, batch, urls, limited); });
  });
}

void AppModel::finishOpenBatch(MediaGeneration generation,
                               const std::shared_ptr<const PreviewPublicationToken>& publication,
                               const std::vector<SharedRecoveredFile>& batch,
                               const std::vector<std::filesystem::path>& urls, std::int64_t limited) {
  requireMainThread();
  // canContinueResultFileAction also fails once quitting has begun.
  const auto current = [&] {
    return generation == currentGeneration_ && mediaIO_->isCurrent(generation) &&
           currentPreviewPublication() == publication && canContinueResultFileAction();
  };
  if (!current()) {
    --batchOpenInFlight_;
    return;
  }

  std::vector<std::filesystem::path> validated;
  validated.reserve(urls.size());
  for (const auto& url : urls) {
    if (auto checked = environment_.previewStore->validatedURL(url)) validated.push_back(std::move(*checked));
  }

  // Every copy is handed over before any answer is in: the desktop looks up an application for
  // each on its own thread, and the outcome waits for all of them.
  const auto answers = std::make_shared<OpenBatchAnswers>(OpenBatchAnswers{.generation = generation,
                                                                           .publication = publication,
                                                                           .batch = batch,
                                                                           .limited = limited,
                                                                           .handedOver = validated.size(),
                                                                           .pending = validated.size(),
                                                                           .accepted = 0});
  if (validated.empty()) {
    publishOpenBatch(*answers);
    return;
  }
  for (const auto& url : validated) {
    if (!current()) {
      // The answers still to come find the batch never complete.
      --batchOpenInFlight_;
      return;
    }
    environment_.desktop.open(url, [weak = weak_from_this(), answers](bool opened) {
      const auto self = weak.lock();
      if (!self) return;
      self->postToMain([answers, opened](AppModel& model) {
        if (opened) ++answers->accepted;
        if (--answers->pending == 0) model.publishOpenBatch(*answers);
      });
    });
  }
}

void AppModel::publishOpenBatch(const OpenBatchAnswers& answers) {
  requireMainThread();
  // What the desktop already received stays open; a batch gone stale while it answered says
  // nothing.
  if (answers.generation != currentGeneration_ || !mediaIO_->isCurrent(answers.generation) ||
      currentPreviewPublication() != answers.publication || !canContinueResultFileAction()) {
    --batchOpenInFlight_;
    return;
  }

  // Copies that could not be made or no longer validated are the card's (or the store's) doing;
  // copies no application of the desktop took are not.
  const auto& batch = answers.batch;
  const std::int64_t accepted = answers.accepted;
  const std::int64_t limited = answers.limited;
  const auto handed = static_cast<std::int64_t>(answers.handedOver);
  const std::int64_t refused = handed - accepted;
  const std::int64_t failed = static_cast<std::int64_t>(batch.size()) - handed;
  const std::string outcome = openBatchOutcomeMessage(accepted, failed, limited, refused);
  setStatusMessage(outcome);
  // The file's name only when the desktop confirmed that very file.
  std::string toast = outcome;
  if (accepted == 1 && failed == 0 && refused == 0 && limited == 0) {
    toast = model_text::formatted("Opened %@.", {batch.front()->suggestedName()});
  }
  setResultsToast(ResultsToast::make(std::move(toast), accepted == 0 || failed > 0 || refused > 0));
  --batchOpenInFlight_;
}

}  // namespace kestrune
