// The camera metadata sweep: after a scan, a reopened scan, a recovery or a preview refresh,
// every file whose verdict is still unknown is read once through the decode service, in the
// order of what the grid shows, and the results are merged into `meta` in batches.
//
// The sweep runs on its own threads rather than on the meta queue: a decode service that hangs
// keeps a read waiting (within the drain limit), and saved-session work must not queue behind it.

#include <atomic>
#include <utility>

#include "model/app_model.hpp"

namespace kestrune {

// ---- Batches ----

AppModel::MetadataSweepBatch::MetadataSweepBatch(std::shared_ptr<const Clock> clock)
    : clock_(std::move(clock)), lastFlush_(clock_->now()) {}

std::optional<AppModel::MetadataSweepBatch::Results> AppModel::MetadataSweepBatch::add(const Uuid& id, FileMeta meta) {
  const auto now = clock_->now();
  std::lock_guard guard(lock_);
  pending_.insert_or_assign(id, std::move(meta));
  if (pending_.size() >= kBatchSize || now - lastFlush_ >= kBatchInterval) return takeLocked();
  return std::nullopt;
}

AppModel::MetadataSweepBatch::Results AppModel::MetadataSweepBatch::take() {
  std::lock_guard guard(lock_);
  return takeLocked();
}

AppModel::MetadataSweepBatch::Results AppModel::MetadataSweepBatch::takeLocked() {
  Results taken = std::exchange(pending_, Results{});
  lastFlush_ = clock_->now();
  return taken;
}

// ---- Readings a recovery takes over ----

void AppModel::SweepReadings::add(const Uuid& id, const FileMeta& meta) {
  std::lock_guard guard(lock_);
  readings_.insert_or_assign(id, meta);
}

void AppModel::SweepReadings::forget(const std::unordered_map<Uuid, FileMeta>& merged) {
  std::lock_guard guard(lock_);
  for (const auto& [id, meta] : merged) readings_.erase(id);
}

std::optional<FileMeta> AppModel::SweepReadings::find(const Uuid& id) const {
  std::lock_guard guard(lock_);
  const auto found = readings_.find(id);
  if (found == readings_.end()) return std::nullopt;
  return found->second;
}

// ---- Reading one file ----

Integrity AppModel::integrityVerdict(std::int8_t reading, bool structurallyClean, bool missingBytesInCopy) {
  if (reading < 0) return Integrity::unknown;
  if (reading == 0) return Integrity::failed;
  if (!structurallyClean || reading != 2) return Integrity::partial;
  return missingBytesInCopy ? Integrity::partial : Integrity::intact;
}

AppModel::MetadataReadPort AppModel::metadataReadPort() const {
  return {environment_.decode.readMetadata, environment_.diagnostics,
          environment_.metadataDrainLimit.value_or(kMetadataDrainLimitSeconds)};
}

CameraMetadataReading AppModel::readCameraMetadata(const MetadataReadPort& port, const RecoveredFile& file,
                                                   MediaGeneration generation) {
  const DecodeRange range{file.deviceOffset, file.size, file.extents};
  CameraMetadataReading reading = port.read(range, file.ext, generation.rawValue);
  const std::shared_ptr<DecodeRequestDrain> drain = std::move(reading.serviceDrain);
  if (!drain) return reading;
  const auto limit =
      std::chrono::duration_cast<Duration>(std::chrono::duration<double>(std::max(port.drainLimitSeconds, 0.0)));
  if (drain->wait(limit)) return reading;
  // The service still holds the request: its reply memory stays with the drain, and the file
  // is left for a later sweep.
  if (port.diagnostics) {
    port.diagnostics->record({DiagnosticEvent::xpcMetadataFailed, DiagnosticFailureKind::timeout, std::nullopt});
  }
  return CameraMetadataReading{};
}

// ---- Start, merge, end ----

void AppModel::startCameraSweep() {
  requireMainThread();
  if (terminationPreparationStarted_) return;
  if (!mediaSessionIsCurrent()) return;
  if (isScanning_ || isRecovering_ || isRefreshingPreviews_) return;
  if (activeMetadataSweep_) activeMetadataSweep_->cancel();
  const auto token = std::make_shared<CancellationToken>();
  activeMetadataSweep_ = token;
  const auto readings = std::make_shared<SweepReadings>();
  activeSweepReadings_ = readings;

  std::vector<RecoveredFile> work;
  for (const auto& file : files_) {
    const auto found = meta_->find(file->id);
    if (found == meta_->end() || found->second.integrity == Integrity::unknown) work.push_back(*file);
  }
  if (work.empty()) {
    activeMetadataSweep_.reset();
    activeSweepReadings_.reset();
    return;
  }

  auto dispenser = std::make_shared<ViewportSweepDispenser>(work, environment_.thumbnailer->viewport());
  work.clear();
  const std::int64_t workers = metadataWorkers_;
  const MediaGeneration generation = currentGeneration_;
  metadataSweepPool_->async([weak = weak_from_this(), token, readings, generation, workers, dispenser,
                             map = currentSourceMap_, port = metadataReadPort(), mediaIO = mediaIO_,
                             main = bridge_->main(), clock = environment_.clock] {
    if (weak.expired()) return;
    MetadataSweepBatch batch(clock);
    const auto flush = [&](MetadataSweepBatch::Results results) {
      if (results.empty() || token->isCancelled() || !mediaIO->isCurrent(generation)) return;
      main->post([weak, token, generation, results = std::move(results)]() mutable {
        if (const auto self = weak.lock()) self->mergeSweepResults(token, generation, std::move(results));
      });
    };
    std::atomic<bool> stopped = false;
    const auto goesOn = [&] { return !token->isCancelled() && mediaIO->isCurrent(generation); };
    const auto stop = [&] {
      stopped = true;
      dispenser->stop();
    };

    ViewportSweepDispenser::runWorkers(workers, QualityOfService::userInitiated, [&] {
      while (const auto file = dispenser->next()) {
        if (!goesOn()) return stop();
        auto lease = mediaIO->acquireShared(MediaIOCoordinator::SharedUse::cameraMetadata, generation);
        if (!lease) return stop();
        CameraMetadataReading reading = readCameraMetadata(port, *file, generation);
        const bool missingBytes =
            map && reading.integrity == 2 && file->structuralClean && AppModel::copyMap(*map, *file);
        FileMeta meta{reading.date, std::move(reading.model), std::move(reading.serial),
                      integrityVerdict(reading.integrity, file->structuralClean, missingBytes)};
        // Kept before the card is let go: a recovery waiting for the card takes over from here
        // and uses this reading instead of reading the file again.
        readings->add(file->id, meta);
        lease.reset();
        if (!goesOn()) return stop();
        if (auto ready = batch.add(file->id, std::move(meta))) flush(std::move(*ready));
      }
    });

    flush(batch.take());
    // A sweep that stopped (its lease refused) leaves the rest unknown for the next one, and
    // saves nothing.
    if (stopped || !goesOn()) return;
    main->post([weak, token, generation] {
      if (const auto self = weak.lock()) self->finishCameraSweep(token, generation);
    });
  });
}

bool AppModel::sweepIsCurrent(const std::shared_ptr<CancellationToken>& token, MediaGeneration generation) const {
  return isCurrentOnMain(generation) && !token->isCancelled() && activeMetadataSweep_ == token;
}

void AppModel::mergeSweepResults(const std::shared_ptr<CancellationToken>& token, MediaGeneration generation,
                                 std::unordered_map<Uuid, FileMeta> results) {
  requireMainThread();
  if (!sweepIsCurrent(token, generation)) return;
  if (activeSweepReadings_) activeSweepReadings_->forget(results);
  mergeReadings(results);
}

void AppModel::mergeReadings(const std::unordered_map<Uuid, FileMeta>& readings) {
  requireMainThread();
  if (readings.empty()) return;
  // The copy shares the whole map; only the entries changed below are copied, with the way to
  // them, so a batch costs what it adds and readers keep the version they hold.
  auto merged = std::make_shared<MetaMap>(*meta_);
  for (const auto& [id, value] : readings) {
    // A failed re-read never erases what an earlier read found.
    if (value.integrity == Integrity::unknown) {
      merged->emplace(id, value);
    } else {
      merged->insert_or_assign(id, value);
    }
  }
  if (*merged == *meta_) return;
  setMeta(std::move(merged));
}

void AppModel::finishCameraSweep(const std::shared_ptr<CancellationToken>& token, MediaGeneration generation) {
  requireMainThread();
  if (!sweepIsCurrent(token, generation)) return;
  // Every batch was posted before this step, so the saved session holds all of them.
  saveSession(false, nullptr);
  activeMetadataSweep_.reset();
  activeSweepReadings_.reset();
}

}  // namespace kestrune
