// The end of a carve that returned normally: at the end of the source, at the user's pause or
// at the catalog limit. The status goes through at most two sentences: the end, then what the
// save reported, unless a newer status publication has taken over meanwhile.

#include <algorithm>

#include "catalog/model_text.hpp"
#include "model/app_model.hpp"

namespace kestrune {

// The sentence ends in a full stop with no trailing space. Every caller appends its next sentence
// starting with a space.
std::string AppModel::catalogLimitMessage(std::int64_t limit) {
  // The limit in the locale's grouping, placed as text.
  const std::string grouped = L10n::format("%ld", {limit});
  return model_text::formatted("The scan stopped after finding %@ photos, the most one catalog can hold. ", {grouped}) +
         model_text::text("Every photo found so far is kept.");
}

// Main thread only, and a stale generation returns before anything changes. The checkpoint is
// passed through checkpointWithFloor for this generation, bounded by totalBytes_.
void AppModel::publishScanEnd(MediaGeneration generation, std::uint64_t stopOffset,
                              const std::shared_ptr<ScanRunner>& runner,
                              const std::shared_ptr<const PreviewPublicationToken>& previewPublication) {
  requireMainThread();
  if (!isCurrentOnMain(generation)) return;
  setIsScanning(false);
  if (activeScanAttemptGeneration_ == generation) activeScanAttemptGeneration_.reset();
  lastScannedOffset_ = checkpointWithFloor(stopOffset, generation, totalBytes_);

  const bool paused = runner->isCancelled();
  // A pause outranks the limit: a cancelled runner never reports the limit, even when it was hit.
  const bool limitReached = !paused && runner->catalogLimitReached();
  const std::string limitText = limitReached ? catalogLimitMessage(environment_.carverOptions.maxCatalogFiles) : "";
  // The token marks this as the newest status publication. The save callback replaces the status
  // only while this token, the generation, the results stage and the not-scanning state all still
  // hold.
  const auto token = std::make_shared<const SessionStatusPublicationToken>();
  activeSessionStatusPublication_ = token;
  // A replacement barrier of this generation means this scan is replacing a previous saved scan.
  // The first status then says the previous one remains reopenable instead of announcing a save.
  const bool ownBarrier = sessionReplacementBarrier_ && sessionReplacementBarrier_->generation == generation;

  std::string status;
  if (ownBarrier) {
    if (limitReached) {
      status = limitText + model_text::text(" Your previous saved scan remains available for reopening.");
    } else if (paused) {
      status = model_text::text("Scan paused. Your previous saved scan remains available for reopening.");
    } else {
      status = model_text::text("Scan complete. Your previous saved scan remains available for reopening.");
    }
  } else if (limitReached) {
    status = limitText + model_text::text(" Saving this catalog for reopening…");
  } else if (paused) {
    status = model_text::text("Scan paused. Saving this checkpoint for reopening…");
  } else {
    status = model_text::text("Scan complete. Saving this catalog for reopening…");
  }
  setStatusMessage(std::move(status));
  scheduleFilter(true);
  setStage(Stage::results);

  // A scan that ran to the end has built a full replacement of the previous saved scan.
  if (!paused && !limitReached && ownBarrier) sessionReplacementBarrier_.reset();

  // The save's result becomes the second sentence. For example, paused and saved reads "Scan
  // paused. This checkpoint is saved…" followed by any warning from sessionSaveWarning, and a
  // failure asks the user to keep the app open.
  saveSession(false, [generation, token, limitReached, limitText, paused](AppModel& model, SessionSaveOutcome outcome) {
    if (generation != model.currentGeneration_ || model.activeSessionStatusPublication_ != token ||
        model.stage_ != Stage::results || model.isScanning_) {
      return;
    }
    const bool saved = outcome.kind != SessionSaveOutcome::Case::failed;
    std::string text;
    if (saved) {
      if (limitReached) {
        text = limitText + model_text::text(" This catalog is saved for reopening.");
      } else if (paused) {
        text = model_text::text("Scan paused. This checkpoint is saved for reopening.");
      } else {
        text = model_text::text("Scan complete. This catalog is saved for reopening.");
      }
      text += sessionSaveWarning(outcome);
    } else if (limitReached) {
      text = limitText +
             model_text::text(" This catalog could not be saved. Keep the app open and try again before quitting.");
    } else if (paused) {
      text = model_text::text(
          "Scan paused, but this checkpoint could not be saved. Keep the app open and try again before quitting.");
    } else {
      text = model_text::text(
          "Scan complete, but this catalog could not be saved. Keep the app open and try again before quitting.");
    }
    model.setStatusMessage(std::move(text));
  });

  // Prewarming restarts only if the preview publication passed in is still the current one. The
  // diagnostic's count is the number of files in the catalog at this point.
  restartCatalogPrewarm(previewPublication);
  environment_.diagnostics->record(
      {runner->isCancelled() ? DiagnosticEvent::scanPaused : DiagnosticEvent::scanCompleted, std::nullopt,
       static_cast<std::int64_t>(files_.size())});
}

}  // namespace kestrune
