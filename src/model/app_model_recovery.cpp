// Recovery: from the results screen's request to the outcome. The refusals on the main thread,
// the recovery's phase gate, the exclusive lease, the validation of the folder and of the
// source on the recover queue, the write through the injected batch writer with the name,
// folder and date of each photo, and the one publication of how it ended.

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "carving/output_name.hpp"
#include "catalog/card_fingerprint.hpp"
#include "catalog/model_text.hpp"
#include "model/app_model.hpp"
#include "recovery/destination_probe.hpp"
#include "recovery/recovered_file_visibility.hpp"

namespace kestrune {

namespace {

using Terminal = RecoveryOperationGate::Terminal;
using PhaseKind = RecoveryOperationGate::Phase::Kind;
using E = DestinationSafetyError;

constexpr std::int64_t kFingerprintChunk = 4 * 1024 * 1024;
constexpr double kLateSweepDelaySeconds = 5.0;

bool isOpen(const RecoveryOperationGate& gate) { return !gate.phase().isTerminal(); }

DiagnosticEvent terminalEvent(Terminal terminal) {
  switch (terminal) {
    case Terminal::cancelled:
      return DiagnosticEvent::recoveryCancelled;
    case Terminal::failed:
      return DiagnosticEvent::destinationValidationFailed;
    case Terminal::completed:
      return DiagnosticEvent::recoveryCompleted;
    case Terminal::completedWithFailures:
      return DiagnosticEvent::recoveryCompletedWithFailures;
  }
  return DiagnosticEvent::recoveryCancelled;
}

DiagnosticFailureKind writeFailureKind(const RecoveryWriter::WriteError& error) {
  using W = RecoveryWriter::WriteError;
  if (error.is<W::EmptyRead>() || error.is<W::ShortRead>() || error.is<W::OversizedRead>() ||
      error.is<W::SourceReadFailed>()) {
    return DiagnosticFailureKind::sourceRead;
  }
  if (error.is<W::Cancelled>()) return DiagnosticFailureKind::cancelled;
  if (error.is<W::InvalidRequest>() || error.is<W::InvalidSubdirectory>() || error.is<W::InternalFailure>()) {
    return DiagnosticFailureKind::unknown;
  }
  return DiagnosticFailureKind::destinationWrite;
}

DiagnosticFailureKind preparationFailureKind(const DestinationPreparationError& error) {
  return error.is<E>() ? DiagnosticFailureKind::destinationValidation : DiagnosticFailureKind::identity;
}

// What a recovery read itself (or took over from the sweep it stopped) that the catalog does not
// know yet, to be merged so that the sweep restarted after it does not read those photos from the
// card again. A reading without a verdict (the decoder gave none) is left out: the sweep is to try
// that photo again.
std::unordered_map<Uuid, FileMeta> unknownToCatalog(const MetaMap& meta,
                                                    const std::unordered_map<Uuid, FileMeta>& readings) {
  std::unordered_map<Uuid, FileMeta> fresh;
  for (const auto& [id, reading] : readings) {
    if (reading.integrity == Integrity::unknown) continue;
    if (const auto known = meta.find(id); known != meta.end() && known->second.integrity != Integrity::unknown) {
      continue;
    }
    fresh.emplace(id, reading);
  }
  return fresh;
}

// How many photos ahead of the one being written the details are read.
constexpr std::size_t kMetadataReadAhead = 8;

// Reads the photos' details on threads of their own, in the writer's order and at most
// kMetadataReadAhead photos ahead of the last one the writer asked for, so that a decode
// service's answer is ready when the writer names a photo instead of holding up the card's
// reading behind it. As many readers as the metadata sweep runs keep as many requests with the
// service, since one reader waiting on each answer in turn is slower than the writer. Each
// photo is resolved once, here alone; where no thread can be started, the writer's own thread
// resolves each as it asks.
class MetadataReadAhead {
 public:
  MetadataReadAhead(std::size_t count, std::function<FileMeta(std::size_t)> resolve, std::function<bool()> goesOn)
      : resolve_(std::move(resolve)), goesOn_(std::move(goesOn)), results_(count) {}
  ~MetadataReadAhead() { stop(); }
  MetadataReadAhead(const MetadataReadAhead&) = delete;
  MetadataReadAhead& operator=(const MetadataReadAhead&) = delete;

  void start(std::size_t readers) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < std::max<std::size_t>(readers, 1); ++i) {
      try {
        threads_.emplace_back([this] { run(); });
        ++running_;
      } catch (const std::system_error&) {
        break;  // the readers started so far do the work; with none, it is resolved on demand
      }
    }
  }

  // Waits for the photo's details; empty once the recovery may not go on.
  FileMeta get(std::size_t index) {
    std::unique_lock lock(mutex_);
    if (index >= wanted_) {
      wanted_ = index + 1;
      changed_.notify_all();
    }
    const bool reading = !threads_.empty();
    if (reading) changed_.wait(lock, [&] { return results_[index].has_value() || running_ == 0; });
    if (results_[index]) return *results_[index];
    // The readers stopped because the recovery may not go on, or none started.
    if (!goesOn_() || reading) return FileMeta{};
    lock.unlock();
    FileMeta meta = resolve_(index);
    lock.lock();
    results_[index] = meta;
    return meta;
  }

  // Stops the reading after the photos being read, and waits for them.
  void stop() noexcept {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      threads.swap(threads_);
    }
    changed_.notify_all();
    for (std::thread& thread : threads) thread.join();
  }

 private:
  void run() noexcept {
    try {
      for (;;) {
        std::size_t index = 0;
        {
          std::unique_lock lock(mutex_);
          changed_.wait(lock, [&] { return stopping_ || next_ >= results_.size() || next_ < wanted_ + kMetadataReadAhead; });
          if (stopping_ || next_ >= results_.size()) break;
          index = next_++;
        }
        if (!goesOn_()) break;
        FileMeta meta = resolve_(index);
        {
          std::lock_guard lock(mutex_);
          results_[index] = std::move(meta);
        }
        changed_.notify_all();
      }
    } catch (...) {
      // Out of memory: the photos not read yet go without their details, as when cancelled.
    }
    {
      std::lock_guard lock(mutex_);
      --running_;
    }
    changed_.notify_all();
  }

  const std::function<FileMeta(std::size_t)> resolve_;
  const std::function<bool()> goesOn_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<FileMeta>> results_;
  std::size_t wanted_ = 0;  // the writer has asked for the photos before this one
  std::size_t next_ = 0;    // the first photo no reader has taken
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The late re-check of saved files' visibility runs here, apart from the model.
const std::shared_ptr<DispatchQueue>& lateSweepQueue() {
  static const std::shared_ptr<DispatchQueue> queue =
      std::make_shared<ConcurrentQueue>("com.ambervale.thekestrune.recovered-file-sweep", QualityOfService::utility, 2);
  return queue;
}

}  // namespace

struct AppModel::RecoveryJob {
  std::filesystem::path folder;
  MediaGeneration generation;
  std::shared_ptr<RecoveryOperationGate> gate;
  std::shared_ptr<const PreviewPublicationToken> previewPublication;
  // Both set before the lease is asked for.
  std::optional<AuthorizedMediaIdentity> authorizedIdentity;
  std::shared_ptr<WatchdogReader> reader;
  std::optional<RemovableDisk> disk;
  std::string fingerprint;
  SharedMetaMap meta;
  // What the sweep this recovery took over had read and not yet merged.
  std::shared_ptr<SweepReadings> sweepReadings;
  std::optional<ProtectiveCopyMap> sourceMap;
  // The metadata this recovery used that the snapshot did not know, with the integrity verdict
  // obtained with it: filled on the recover queue, read by the outcome once it is posted.
  std::unordered_map<Uuid, FileMeta> readings;
  std::vector<RecoveredFile> targets;
  bool useOriginalNames = true;
  OrganizeMode organizeMode = OrganizeMode::oneFolder;
  bool skipExactDuplicates = true;
  // The remembered folder's identity when the recovery goes to the remembered folder.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> pinnedFolder;
  std::shared_ptr<MediaIOCoordinator> mediaIO;
  // The validated folder's canonical path; set on the recover queue before the outcome is posted.
  std::filesystem::path destination;
  // Files whose capture date could not be read because the decode service had been given up;
  // set on the recover queue before the outcome is posted.
  std::unordered_set<Uuid> datesNotRead;

  // Any thread: the user has not cancelled and the media session is still this one.
  bool mayGoOn() const { return !gate->isCancellationRequested() && mediaIO->isCurrent(generation); }
};

// ---- Texts ----

const std::string& AppModel::recoveryCardUnavailableText() {
  static const std::string text = model_text::text(
      "The card is no longer available. Reconnect the same card and reopen or resume its saved scan before "
      "recovering.");
  return text;
}

const std::string& AppModel::recoveryPauseScanText() {
  static const std::string text =
      model_text::text("Pause the scan before recovering, so the card isn't overworked by both at once.");
  return text;
}

const std::string& AppModel::recoveryFolderChangedText() {
  static const std::string text = model_text::text(
      "The folder chosen earlier is no longer the same folder; another drive may be mounted in its place. Choose "
      "the folder again.");
  return text;
}

// ---- The remembered folder ----

void AppModel::pinChosenRecoveryFolder() {
  chosenRecoveryFolderIdentity_.reset();
  if (!chosenRecoveryFolder_) return;
  struct stat status {};
  if (::stat(chosenRecoveryFolder_->c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return;
  chosenRecoveryFolderIdentity_.emplace(static_cast<std::uint64_t>(status.st_dev),
                                        static_cast<std::uint64_t>(status.st_ino));
}

// ---- Starting ----

void AppModel::recover(const std::filesystem::path& folder) {
  requireMainThread();
  if (!canStartMediaWork()) return;
  if (isRefreshingPreviews_ || isExportingImage_) return;
  const auto refuse = [this](const std::string& text) {
    setRecoverResult(text);
    setRecoverResultIsError(true);
  };
  if (!reader_ || !currentDisk_ || !currentFingerprint_ || !currentMediaIdentity_) {
    return refuse(recoveryCardUnavailableText());
  }
  if (isScanning_) return refuse(recoveryPauseScanText());
  // Without a scan, a session that is no longer current means the card went away.
  if (!mediaSessionIsCurrent()) return refuse(recoveryCardUnavailableText());
  if (isRecovering_) return;
  const std::vector<SharedRecoveredFile> targets = recoveryTargets();
  if (targets.empty()) return;

  auto job = std::make_shared<RecoveryJob>();
  job->previewPublication = currentPreviewPublication();
  job->gate = std::make_shared<RecoveryOperationGate>(environment_.diagnostics);
  job->generation = currentGeneration_;
  activeRecoveryOperation_ = job->gate;

  setIsRecovering(true);
  setRecoverTotal(static_cast<std::int64_t>(targets.size()));
  setRecoverDone(0);
  setRecoverResult(std::nullopt);
  setRecoverResultIsError(false);
  setLastRecoveryOutcome(std::nullopt);
  environment_.diagnostics->record(
      {DiagnosticEvent::recoveryRequested, std::nullopt, static_cast<std::int64_t>(targets.size())});

  if (!recoveryIsCurrent(job->gate, job->generation) || job->gate->isCancellationRequested()) {
    finishRecoveryCancelledBeforeWrite(job);
    return;
  }
  // The recovery takes the card over from the sweep along with what the sweep has read.
  job->sweepReadings = activeSweepReadings_;
  cancelSweep();
  environment_.thumbnailer->stopBackgroundSweep();

  job->folder = folder;
  job->authorizedIdentity = *currentMediaIdentity_;
  job->reader = reader_;
  job->disk = *currentDisk_;
  job->fingerprint = *currentFingerprint_;
  job->meta = meta_;
  job->sourceMap = currentSourceMap_;
  job->targets.reserve(targets.size());
  for (const auto& file : targets) job->targets.push_back(*file);
  job->useOriginalNames = useOriginalNames_;
  job->organizeMode = organizeMode_;
  job->skipExactDuplicates = skipExactDuplicates_;
  if (chosenRecoveryFolder_ && *chosenRecoveryFolder_ == folder) job->pinnedFolder = chosenRecoveryFolderIdentity_;
  job->mediaIO = mediaIO_;

  mediaIO_->requestExclusive(
      MediaIOCoordinator::ExclusiveUse::recovery, job->generation,
      [weak = weak_from_this(), main = bridge_->main(), job](std::shared_ptr<MediaIOCoordinator::Lease> lease) {
        if (!lease) {
          if (const auto self = weak.lock()) self->finishRecoveryCancelledBeforeWrite(job);
          return;
        }
        // Queued from the main thread, where the model's lifetime is decided; a lease nobody
        // takes goes back as its last holder is dropped.
        main->post([weak, job, lease = std::move(lease)]() mutable {
          const auto self = weak.lock();
          if (!self) return;
          AppModel* model = self.get();
          model->queues_->recover.async(
              [model, job, lease = std::move(lease)]() mutable { model->runRecovery(job, std::move(lease)); });
        });
      });
}

void AppModel::cancelRecovery() {
  requireMainThread();
  const auto gate = activeRecoveryOperation_;
  if (!gate) return;
  // The gate records the request; before validation begins it also ends the recovery at once.
  if (gate->requestCancel() != RecoveryOperationGate::CancelResult::cancelledImmediately) return;
  // The worker's own end restarts the background work once the lease has come and gone.
  publishRecoveryCancelledBeforeWrite(nullptr);
}

bool AppModel::recoveryIsCurrent(const std::shared_ptr<RecoveryOperationGate>& gate, MediaGeneration generation) const {
  return isCurrentOnMain(generation) && activeRecoveryOperation_ == gate;
}

bool AppModel::beginRecoveryValidation(const std::shared_ptr<RecoveryOperationGate>& gate, MediaGeneration generation) {
  return bridge_
      ->sync([&] {
        if (!recoveryIsCurrent(gate, generation) || !gate->beginValidation()) return false;
        environment_.diagnostics->record({DiagnosticEvent::destinationValidationStarted, std::nullopt, std::nullopt});
        return recoveryIsCurrent(gate, generation) && gate->phase().kind() == PhaseKind::validating &&
               !gate->isCancellationRequested();
      })
      .value_or(false);
}

bool AppModel::beginRecoveryWriting(const std::shared_ptr<RecoveryOperationGate>& gate, MediaGeneration generation) {
  return bridge_
      ->sync([&] {
        if (!recoveryIsCurrent(gate, generation) || !gate->beginWriting()) return false;
        const auto stillWriting = [&] {
          return recoveryIsCurrent(gate, generation) && gate->phase().kind() == PhaseKind::writing &&
                 !gate->isCancellationRequested();
        };
        environment_.diagnostics->record({DiagnosticEvent::destinationValidationSucceeded, std::nullopt, std::nullopt});
        if (!stillWriting()) return false;
        environment_.diagnostics->record({DiagnosticEvent::recoveryStarted, std::nullopt, std::nullopt});
        return stillWriting();
      })
      .value_or(false);
}

// ---- Validation (recover queue) ----

std::expected<AuthorizedMediaIdentity, DestinationPreparationError> AppModel::revalidateRecoverySource(
    const RecoveryJob& job) const {
  const auto fail = [](auto error) {
    return std::unexpected(DestinationPreparationError(DestinationSafetyError(error)));
  };
  if (!job.mayGoOn()) return fail(E::OperationInvalidated{});
  const std::optional<int> fd = job.reader->fileDescriptor();
  if (!fd) return fail(E::SourceIdentityChanged{});
  const auto& resolver = *environment_.sourceIdentityResolver;
  auto first = resolver.resolve(*fd, *job.disk);
  if (!first) return std::unexpected(DestinationPreparationError(first.error()));
  if (!job.mayGoOn()) return fail(E::OperationInvalidated{});
  if (*first != *job.authorizedIdentity) return fail(E::SourceIdentityChanged{});

  const auto fingerprint =
      SessionStore::fingerprintResult(*job.reader, kFingerprintChunk, [&job] { return job.mayGoOn(); });
  if (!job.mayGoOn()) return fail(E::OperationInvalidated{});
  auto second = resolver.resolve(*fd, *job.disk);
  if (!second) return std::unexpected(DestinationPreparationError(second.error()));
  if (!job.mayGoOn()) return fail(E::OperationInvalidated{});
  if (*second != *job.authorizedIdentity || *second != *first) return fail(E::SourceIdentityChanged{});

  using Stop = SessionStore::FingerprintStopCases;
  if (const auto* complete = fingerprint.complete()) {
    if (complete->hash == job.fingerprint) return *second;
    return fail(E::SourceFingerprintChanged{});
  }
  if (const auto* partial = fingerprint.partial()) {
    if (partial->interruption.is<Stop::OperationInvalidated>()) return fail(E::OperationInvalidated{});
    return fail(E::SourceFingerprintIncomplete{});
  }
  if (const auto* error = fingerprint.error(); error && error->is<Stop::OperationInvalidated>()) {
    return fail(E::OperationInvalidated{});
  }
  return fail(E::SourceFingerprintFailed{});
}

void AppModel::runRecovery(const std::shared_ptr<RecoveryJob>& job, std::shared_ptr<MediaIOCoordinator::Lease> lease) {
  if (!beginRecoveryValidation(job->gate, job->generation)) {
    lease.reset();
    return finishRecoveryCancelledBeforeWrite(job);
  }

  // Built for this recovery from the injected factory and probe, so that every step of the
  // check can be replaced in a test; the application passes the live ones.
  auto makeResolver = environment_.makeDestinationResolver;
  if (!makeResolver) {
    makeResolver = [makeTopologyProvider = environment_.makeTopologyProvider] {
      return std::shared_ptr<const DestinationIdentityResolving>(std::make_shared<DestinationIdentityResolver>(
          std::make_shared<LiveDestinationDirectoryOpener>(), makeTopologyProvider()));
    };
  }
  auto probe = environment_.probeDestination;
  if (!probe) {
    probe = [](const ResolvedRecoveryDestination& destination) {
      return RecoveryWriter::probe(destination, POSIXOperations::live(), SyncFolderProbe::live()).has_value();
    };
  }
  const LiveRecoveryDestinationPreparer preparer(std::move(probe), std::move(makeResolver));
  auto prepared = preparer.prepare(
      job->folder, *job->authorizedIdentity, [&job] { return job->mayGoOn(); },
      [this, &job] { return revalidateRecoverySource(*job); });
  if (!prepared) {
    lease.reset();
    return finishRecoveryValidationFailure(prepared.error().description(), preparationFailureKind(prepared.error()),
                                           job);
  }
  // A remembered folder is used only while it is the very folder that was chosen: Linux mounts
  // by label, so another drive may now answer at the same path.
  const auto& directory = prepared->identity().directoryIdentity;
  if (job->pinnedFolder &&
      (directory.device != job->pinnedFolder->first || directory.inode != job->pinnedFolder->second)) {
    lease.reset();
    return finishRecoveryValidationFailure(recoveryFolderChangedText(), DiagnosticFailureKind::destinationValidation,
                                           job);
  }
  if (!beginRecoveryWriting(job->gate, job->generation)) {
    lease.reset();
    return finishRecoveryCancelledBeforeWrite(job);
  }

  // ---- Writing ----
  job->destination = prepared->identity().canonicalURL;
  const std::string cloudNote =
      RecoveryWriter::isCloudSynced(job->destination)
          ? model_text::text(" Heads up: this folder syncs to the cloud, so recovered photos will be uploaded.")
          : std::string();

  // A file's metadata is read from the card at most once per recovery, ahead of the writer;
  // what the sweep already knows, merged or not yet, is never read again. The verdict comes
  // with the reading, so the outcome counts partial files whether or not the sweep got to them
  // first. Only the readers write the readings and the dates not read until they are stopped,
  // each under the lock.
  const MetadataReadPort port = metadataReadPort();
  std::mutex readingsMutex;
  const auto keep = [&](const Uuid& id, FileMeta meta) {
    std::lock_guard lock(readingsMutex);
    return job->readings.insert_or_assign(id, std::move(meta)).first->second;
  };
  const auto resolve = [&](std::size_t index) -> FileMeta {
    const RecoveredFile& file = job->targets[index];
    if (const auto found = job->meta->find(file.id);
        found != job->meta->end() && found->second.integrity != Integrity::unknown) {
      return found->second;
    }
    if (job->sweepReadings) {
      if (auto read = job->sweepReadings->find(file.id); read && read->integrity != Integrity::unknown) {
        return keep(file.id, std::move(*read));
      }
    }
    if (!job->mayGoOn()) return FileMeta{};
    CameraMetadataReading reading = readCameraMetadata(port, file, job->generation);
    if (!reading.date && reading.integrity < 0 && decoderUnavailable()) {
      std::lock_guard lock(readingsMutex);
      job->datesNotRead.insert(file.id);
    }
    const bool missingBytes =
        job->sourceMap && reading.integrity == 2 && file.structuralClean && AppModel::copyMap(*job->sourceMap, file);
    FileMeta meta{reading.date, std::move(reading.model), std::move(reading.serial),
                  integrityVerdict(reading.integrity, file.structuralClean, missingBytes)};
    return keep(file.id, std::move(meta));
  };
  std::unordered_map<Uuid, std::size_t> positions;
  for (std::size_t i = 0; i < job->targets.size(); ++i) positions.try_emplace(job->targets[i].id, i);
  MetadataReadAhead ahead(job->targets.size(), resolve, [&job] { return job->mayGoOn(); });
  ahead.start(static_cast<std::size_t>(metadataWorkers_));
  const auto lookup = [&](const RecoveredFile& file) -> FileMeta {
    const auto position = positions.find(file.id);
    return position == positions.end() ? FileMeta{} : ahead.get(position->second);
  };
  RecoveryRequest request;
  request.name = [&](const RecoveredFile& file) {
    const FileMeta meta = lookup(file);
    return OutputName::forFile(file, meta.date ? meta.date : file.listedDate, job->useOriginalNames);
  };
  request.subpath = [&](const RecoveredFile& file) -> std::string {
    if (job->organizeMode == OrganizeMode::oneFolder) return "";
    return organizedSubpath(job->organizeMode, file, lookup(file));
  };
  request.captureDate = [&](const RecoveredFile& file) { return lookup(file).date; };
  request.skipExactDuplicates = job->skipExactDuplicates;
  const auto isCancelled = [&job] { return !job->mayGoOn(); };
  const auto progress = [this, job](std::int64_t settled, std::int64_t, const RecoveredFile&) {
    postToMain([job, settled](AppModel& model) {
      if (model.recoveryIsCurrent(job->gate, job->generation) && job->gate->phase().kind() == PhaseKind::writing) {
        model.setRecoverDone(settled);
      }
    });
  };
  RecoveryWriter::BatchResult result =
      environment_.recoveryWriter->writeAll(job->targets, *job->reader, *prepared, request, isCancelled, progress);

  ahead.stop();

  // ---- After the writer ----
  if (environment_.afterRecoveryWriterReturns) environment_.afterRecoveryWriterReturns();
  if (!result.savedFiles.empty()) {
    // Unhides what the system hid at once, and again a little later; telling the file manager
    // about the folders has no counterpart here.
    (void)RecoveredFileSweep::sweepAfterRecovery(
        result.savedFiles, std::chrono::duration<double>(kLateSweepDelaySeconds), lateSweepQueue(), nullptr, nullptr);
  }
  const Terminal terminal = result.wasCancelled()      ? Terminal::cancelled
                            : !result.failed().empty() ? Terminal::completedWithFailures
                                                       : Terminal::completed;
  const bool moved = job->gate->finish(terminal);
  lease.reset();
  if (!moved) return;
  postToMain([job, terminal, result = std::move(result), cloudNote](AppModel& model) {
    model.publishRecoveryOutcome(job, terminal, result, cloudNote);
  });
}

// ---- Early ends ----

void AppModel::publishRecoveryCancelledBeforeWrite(
    const std::shared_ptr<const PreviewPublicationToken>& restartIfCurrent) {
  activeRecoveryOperation_.reset();
  setIsRecovering(false);
  setRecoverResultIsError(false);
  setRecoverResult(RecoveryOperationGate::cancelledBeforeWritingDescription());
  if (restartIfCurrent) restartCatalogPrewarm(restartIfCurrent);
  environment_.diagnostics->record({DiagnosticEvent::recoveryCancelled, std::nullopt, std::nullopt});
}

void AppModel::finishRecoveryCancelledBeforeWrite(const std::shared_ptr<RecoveryJob>& job) {
  postToMain([job](AppModel& model) {
    if (!model.isCurrentOnMain(job->generation)) return;
    if (model.activeRecoveryOperation_ == job->gate) {
      if (!job->gate->finish(Terminal::cancelled)) return;
      model.publishRecoveryCancelledBeforeWrite(job->previewPublication);
    } else if (!model.activeRecoveryOperation_ &&
               job->gate->phase() == RecoveryOperationGate::Phase::terminal(Terminal::cancelled)) {
      // The user's cancel already said so; only the background work is left to restart.
      model.restartCatalogPrewarm(job->previewPublication);
    }
  });
}

void AppModel::finishRecoveryValidationFailure(const std::string& description, DiagnosticFailureKind failure,
                                               const std::shared_ptr<RecoveryJob>& job) {
  std::string message = model_text::formatted("Recovery could not start safely. %@", {description});
  postToMain([job, failure, message = std::move(message)](AppModel& model) {
    if (!model.recoveryIsCurrent(job->gate, job->generation)) return;
    if (job->gate->isCancellationRequested()) {
      if (!isOpen(*job->gate) || !job->gate->finish(Terminal::cancelled)) return;
      model.publishRecoveryCancelledBeforeWrite(job->previewPublication);
      return;
    }
    if (job->gate->phase().kind() != PhaseKind::validating || !job->gate->finish(Terminal::failed)) return;
    model.activeRecoveryOperation_.reset();
    model.setIsRecovering(false);
    model.setRecoverResultIsError(true);
    model.setRecoverResult(message);
    model.restartCatalogPrewarm(job->previewPublication);
    model.environment_.diagnostics->record({DiagnosticEvent::destinationValidationFailed, failure, std::nullopt});
  });
}

// ---- Outcome ----

void AppModel::publishRecoveryOutcome(const std::shared_ptr<RecoveryJob>& job, Terminal terminal,
                                      const RecoveryWriter::BatchResult& result, const std::string& cloudNote) {
  requireMainThread();
  if (!job->gate->claimPublication(terminal)) return;
  const auto recordEnd = [this, terminal](std::optional<DiagnosticFailureKind> failure,
                                          std::optional<std::int64_t> count) {
    environment_.diagnostics->record({terminalEvent(terminal), failure, count});
  };
  if (!recoveryIsCurrent(job->gate, job->generation)) {
    // Nothing is published into a newer session; the end is only recorded.
    recordEnd(std::nullopt, std::nullopt);
    return;
  }
  activeRecoveryOperation_.reset();
  setIsRecovering(false);
  const auto freshReadings = unknownToCatalog(*meta_, job->readings);
  const bool keptReadings = !freshReadings.empty();
  mergeReadings(freshReadings);

  // The snapshot's verdict when it knew one, else the one that came with the recovery's own
  // reading (or the sweep's, taken over).
  const auto recoveryVerdict = [&job](const Uuid& id) {
    if (const auto found = job->meta->find(id);
        found != job->meta->end() && found->second.integrity != Integrity::unknown) {
      return found->second.integrity;
    }
    const auto read = job->readings.find(id);
    return read == job->readings.end() ? Integrity::unknown : read->second.integrity;
  };
  RecoveryOutcomeSummary summary;
  std::optional<RecoveryWriter::WriteError> firstFailure;
  using O = RecoveryWriter::FileOutcome;
  for (const auto& outcome : result.outcomes) {
    ++summary.requested;
    if (outcome.is<O::Written>()) {
      ++summary.saved;
      const Integrity integrity = recoveryVerdict(outcome.file().id);
      if (integrity == Integrity::failed || integrity == Integrity::partial) ++summary.savedAsIs;
    } else if (outcome.is<O::SkippedDuplicate>()) {
      ++summary.duplicatesSkipped;
    } else if (const auto* failed = outcome.getIf<O::Failed>()) {
      if (!firstFailure) firstFailure = failed->error;
      if (failed->error.is<RecoveryWriter::WriteError::HiddenBySystem>()) {
        ++summary.hiddenBySystem;
      } else {
        ++summary.failed;
      }
    } else {
      ++summary.notAttempted;
    }
  }
  summary.cancelled = terminal == Terminal::cancelled;
  summary.cloudSynced = !cloudNote.empty();
  // Files the system hides were saved all the same: they count as saved, with a note.
  const std::int64_t written = summary.saved + summary.hiddenBySystem;
  const std::string hiddenNote = summary.hiddenBySystem >= 1
                                     ? model_text::counted(" %ld saved file is hidden by the system.",
                                                           " %ld saved files are hidden by the system.",
                                                           summary.hiddenBySystem, {summary.hiddenBySystem})
                                     : std::string();
  const std::int64_t targets = static_cast<std::int64_t>(job->targets.size());
  summary.folderName = job->destination.filename().string();
  const std::string& folderName = summary.folderName;
  // Without the decoder the dates are not claimed: the files carry the time they were saved.
  std::int64_t undated = 0;
  for (const auto& outcome : result.outcomes) {
    if (outcome.is<O::Written>() && job->datesNotRead.contains(outcome.file().id)) ++undated;
  }
  const std::string undatedNote =
      undated >= 1 ? model_text::counted(
                         " The photo decoder could not start, so the capture date of 1 file could not be read; it "
                         "carries the time it was saved.",
                         " The photo decoder could not start, so the capture dates of %ld files could not be read; "
                         "they carry the time they were saved.",
                         undated, {undated})
                   : std::string();

  const std::int64_t duplicates = result.skippedDuplicates();
  const std::string duplicateNote =
      duplicates >= 1 ? model_text::counted(" %lld exact duplicate skipped (identical bytes, saved once).",
                                            " %lld exact duplicates skipped (identical bytes, saved once).", duplicates,
                                            {duplicates})
                      : std::string();
  if (written > 0) setLastRecoveryFolder(job->destination);
  setLastRecoveryOutcome(summary);

  const auto reveal = [&] {
    if (written <= 0 || !revealDestinationAfterRecovery_) return;
    // Whether it was shown is known when the desktop answers, or gives up.
    environment_.desktop.reveal(job->destination, [weak = weak_from_this()](bool shown) {
      const auto self = weak.lock();
      if (!self) return;
      self->postToMain([shown](AppModel& model) {
        model.lastRevealSucceeded_ = shown;
        model.environment_.diagnostics->record(
            {DiagnosticEvent::finderRevealRequested,
             shown ? std::nullopt : std::optional(DiagnosticFailureKind::unavailable), std::nullopt});
      });
    });
  };
  switch (terminal) {
    case Terminal::cancelled:
      setRecoverResultIsError(false);
      setRecoverResult(model_text::counted("Recovery cancelled. %ld of %ld file saved to %@.",
                                           "Recovery cancelled. %ld of %ld files saved to %@.", targets,
                                           {written, targets, folderName}) +
                       hiddenNote + duplicateNote + undatedNote);
      restartCatalogPrewarm(job->previewPublication);
      recordEnd(std::nullopt, written);
      break;
    case Terminal::completed:
      setRecoverResultIsError(false);
      setRecoverResult(model_text::counted("Recovered %ld file to %@.", "Recovered %ld files to %@.", written,
                                           {written, folderName}) +
                       duplicateNote + undatedNote + cloudNote);
      reveal();
      restartCatalogPrewarm(job->previewPublication);
      recordEnd(std::nullopt, written);
      break;
    case Terminal::completedWithFailures: {
      // Counted as the outcome sheet counts them: files the system hid were saved, and are
      // named apart rather than as failures.
      const std::int64_t failedCount = summary.failed + summary.notAttempted;
      // A batch whose only failures are hidden files saved everything: said as a completed one.
      std::string text = failedCount == 0
                             ? model_text::counted("Recovered %ld file to %@.", "Recovered %ld files to %@.", written,
                                                   {written, folderName})
                             : model_text::counted("Recovered %ld file; %ld failed.",
                                                   "Recovered %ld files; %ld failed.", written, {written, failedCount});
      setRecoverResultIsError(failedCount >= 1);
      setRecoverResult(text + hiddenNote + duplicateNote + undatedNote + cloudNote);
      reveal();
      restartCatalogPrewarm(job->previewPublication);
      recordEnd(firstFailure ? std::optional(writeFailureKind(*firstFailure)) : std::nullopt, failedCount);
      break;
    }
    case Terminal::failed:
      break;
  }
  // The sweep saves the session once it has read what is left; with nothing left to read it
  // does not start, and the readings kept here are saved now.
  if (keptReadings && !activeMetadataSweep_) saveSession(false, nullptr);
}

// ---- Ending the media session ----

void AppModel::tearDownRecoveryGate() {
  if (activeRecoveryOperation_) (void)activeRecoveryOperation_->cancelForNavigation();
}

void AppModel::recordRecoveryGateEnd() {
  const auto gate = activeRecoveryOperation_;
  if (!gate) return;
  // A writing recovery records its own end when the writer stops; one that ended here (or
  // earlier, unpublished) is recorded once now.
  const auto outcome = gate->phase().outcome();
  if (!outcome || !gate->claimPublication(*outcome)) return;
  environment_.diagnostics->record({terminalEvent(*outcome), std::nullopt, std::nullopt});
}

}  // namespace kestrune
