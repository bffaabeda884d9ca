// The protective copy: the picker's control surface (may a copy start, start, continue, pause,
// cancel), the run on the scan queue under the exclusive lease, and what the user sees when a
// run ends. A run that is no longer current publishes nothing but the package it leaves, which
// is listed without being selected.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>

#include "catalog/byte_count_text.hpp"
#include "catalog/card_condition_text.hpp"
#include "catalog/model_text.hpp"
#include "model/app_model.hpp"

namespace kestrune {

namespace {

// What a copy needs beyond the card's bytes: its map, manifest and the folder's own records.
constexpr std::uint64_t kCopyHeadroomBytes = 16'777'216;
// Handed to ProtectiveCopyEngine::verifyResumable as its sample count, together with the tuned
// read timeout; a resume goes ahead only when that check answers matches.
constexpr std::int64_t kResumeSampleCount = 8;

// Clamps at the largest value instead of wrapping, so a huge card size plus headroom cannot wrap
// around to a small figure that would pass the free-space check; with a = max − 5 and b =
// 16,777,216 the result is max.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Looks two variant layers deep: a SourceOpenError inside the run error, then a BlockReaderError
// inside that. Any other kind of error answers false, so only a cancelled authorization gets the
// permission-not-granted sentence.
bool isAuthorizationCancelled(const AppModel::CopyRunError& error) {
  const auto* opening = error.getIf<SourceOpenError>();
  const auto* reading = opening ? opening->getIf<BlockReaderError>() : nullptr;
  return reading && reading->is<BlockReaderError::AuthorizationCancelled>();
}

}  // namespace

// ---- Errors and terminals ----

std::string AppModel::ProtectiveCopyFlowError::description() const {
  // std::get throws std::bad_variant_access unless the error holds NotEnoughSpace, so this text
  // assumes that alternative.
  const auto& space = std::get<NotEnoughSpace>(value());
  return model_text::formatted("There is not enough free space in that folder. This needs %@ free.",
                               {ByteCountText::file(space.needed, ByteCountText::Zero::number)});
}

// Forwards to description() of whichever alternative the variant holds, so every alternative must
// provide one.
std::string AppModel::CopyRunError::description() const {
  return std::visit([](const auto& error) { return error.description(); }, value());
}

// Gives the package of any ending whose alternative has a package member and null for the rest, so
// callers list a package only when the run left one behind.
std::shared_ptr<ProtectiveCopyPackage> AppModel::CopyTerminal::package() const {
  return std::visit(
      [](const auto& ending) -> std::shared_ptr<ProtectiveCopyPackage> {
        // Decided at compile time for each alternative, so an alternative without a package field
        // never needs one.
        if constexpr (requires { ending.package; }) {
          return ending.package;
        } else {
          return nullptr;
        }
      },
      value);
}

// Enters the drain group once on construction; finish leaves it, so the group stays open for as
// long as this ticket is unfinished.
AppModel::CopyDrainTicket::CopyDrainTicket(std::shared_ptr<DispatchGroup> group) : group_(std::move(group)) {
  if (group_) group_->enter();
}

// A ticket dropped without an explicit finish still leaves the group here; a second finish finds
// the group gone and does nothing.
AppModel::CopyDrainTicket::~CopyDrainTicket() { finish(); }

// Takes the group out under the lock, so only one caller gets it and the group is left once, even
// when an explicit finish and the destructor both run. The leave call itself happens outside the
// lock.
void AppModel::CopyDrainTicket::finish() {
  std::shared_ptr<DispatchGroup> group;
  {
    std::lock_guard lock(lock_);
    group = std::move(group_);
    group_.reset();
  }
  if (group) group->leave();
}

// ---- Control ----

bool AppModel::canMakeProtectiveCopy() const {
  // A copy is only ever made from a real card (file-backed sources are refused), and only from the
  // picker while no copy, storage maintenance or image export is running.
  requireMainThread();
  const auto selected = selectedDisk();
  return selected && !selected->isFileBacked() && canStartMediaWork() && stage_ == Stage::picker && !isCopying_ &&
         !isStorageMaintenanceActive_ && !isExportingImage_;
}

// Answers only when the open session's disk is the selected one and its media identity is known.
// Both closures capture the generation; revalidate resolves the identity again from the reader's
// own descriptor and treats an ended generation, before or after resolving, as an invalidated
// operation.
std::optional<DestinationFolderSafety> AppModel::protectiveCopyFolderSafety() const {
  requireMainThread();
  if (!canMakeProtectiveCopy() || !currentDisk_ || !currentMediaIdentity_) return std::nullopt;
  const auto selected = selectedDisk();
  if (!selected || currentDisk_->id != selected->id) return std::nullopt;
  // The open session's card, as long as its generation lasts; proven again on each question.
  const MediaGeneration generation = currentGeneration_;
  const auto isCurrent = [mediaIO = mediaIO_, generation] { return mediaIO->isCurrent(generation); };
  SourceRevalidation revalidate = [mediaIO = mediaIO_, generation, reader = reader_, disk = *currentDisk_,
                                   resolver = environment_.sourceIdentityResolver]()
      -> std::expected<AuthorizedMediaIdentity, DestinationPreparationError> {
    // A reader with no descriptor is handled the same way as a generation that has ended.
    const auto fd = reader ? reader->fileDescriptor() : std::nullopt;
    if (!mediaIO->isCurrent(generation) || !fd) {
      return std::unexpected(DestinationSafetyError(DestinationSafetyError::OperationInvalidated{}));
    }
    auto identity = resolver->resolve(*fd, disk);
    if (!identity) return std::unexpected(identity.error());
    // Checked a second time because the generation can end while resolve is still running.
    if (!mediaIO->isCurrent(generation)) {
      return std::unexpected(DestinationSafetyError(DestinationSafetyError::OperationInvalidated{}));
    }
    return *identity;
  };
  return DestinationFolderSafety{*currentMediaIdentity_, isCurrent, std::move(revalidate), nullptr};
}

// canMakeProtectiveCopy has just confirmed that a disk is selected, so dereferencing selectedDisk
// is backed by that check.
void AppModel::startProtectiveCopy(const std::filesystem::path& folder) {
  requireMainThread();
  if (!canMakeProtectiveCopy()) return;
  beginProtectiveCopy(*selectedDisk(), CopyPlan{CopyPlan::Fresh{folder}});
}

// Non-empty only while the selected source is a protective-copy package whose copy is not
// finished; then every real card is a candidate. The empty list is what canContinueProtectiveCopy
// tests.
std::vector<RemovableDisk> AppModel::continueCopyCards() const {
  requireMainThread();
  if (stage_ != Stage::picker) return {};
  const auto selected = selectedDisk();
  if (!selected || !selected->fileSource || selected->fileSource->copyIsFinished ||
      !std::holds_alternative<FileSourceDescriptor::ProtectiveCopy>(selected->fileSource->kind)) {
    return {};
  }
  return realCards();
}

bool AppModel::canContinueProtectiveCopy() const {
  requireMainThread();
  return !continueCopyCards().empty() && canStartMediaWork() && !isCopying_ && !isStorageMaintenanceActive_ &&
         !isExportingImage_;
}

// An ID that matches none of the real cards does nothing. The Resume plan carries the selected
// package's descriptor, not the card's.
void AppModel::continueProtectiveCopy(const std::string& cardID) {
  requireMainThread();
  if (!canContinueProtectiveCopy()) return;
  const auto selected = selectedDisk();
  if (!selected || !selected->isFileBacked()) return;
  const auto cards = realCards();
  const auto card = std::find_if(cards.begin(), cards.end(), [&](const RemovableDisk& c) { return c.id == cardID; });
  if (card == cards.end()) return;
  beginProtectiveCopy(*card, CopyPlan{CopyPlan::Resume{*selected}});
}

// Does nothing when beginMediaGeneration refuses. Otherwise it clears the previous run's state and
// moves to the copying stage before permission is asked, so a cancel while waiting returns to the
// picker at once.
void AppModel::beginProtectiveCopy(const RemovableDisk& card, CopyPlan plan) {
  requireMainThread();
  const auto generation = beginMediaGeneration();
  if (!generation) return;

  setErrorMessage(std::nullopt);
  setPickerNotice(std::nullopt);
  setProtectiveCopySuggestion(false);
  setCurrentSourceMap(std::nullopt);
  copyControl_->setStop(std::nullopt);
  setCopyProgress(std::nullopt);
  setCopyEngineRunning(false);
  setCopyPauseRequested(false);
  setIsCopying(true);
  setCopyStatusMessage(model_text::text("Waiting for permission to read the card…"));
  setStage(Stage::copying);

  // Marks this particular run: applyCopyTerminal shows its outcome only while activeCopyOperation_
  // still holds this same token.
  const auto operation = std::make_shared<const CopyOperationToken>();
  activeCopyOperation_ = operation;
  auto ticket = std::make_shared<CopyDrainTicket>(copyDrain_);

  // The grant may come on whichever thread released the medium last; the run is queued from the
  // main thread, where the model's lifetime is decided. A lease nobody takes goes back as its
  // last holder is dropped, and a ticket nobody finishes leaves the drain group as it goes.
  mediaIO_->requestExclusive(
      MediaIOCoordinator::ExclusiveUse::protectiveCopy, *generation,
      [weak = weak_from_this(), main = bridge_->main(), ticket, generation = *generation, operation, card,
       plan = std::move(plan)](std::shared_ptr<MediaIOCoordinator::Lease> lease) mutable {
        // With no lease the ticket is finished at once and the run ends as Abandoned, applied on
        // the main thread.
        if (!lease) {
          ticket->finish();
          main->post([weak, generation, operation] {
            if (const auto self = weak.lock()) {
              self->applyCopyTerminal(CopyTerminal{CopyTerminal::Abandoned{}}, generation, operation);
            }
          });
          return;
        }
        // The scan work holds the model as a raw pointer, taken only after weak.lock succeeded on
        // the main thread.
        main->post([weak, ticket, generation, operation, card, plan = std::move(plan), lease]() mutable {
          const auto self = weak.lock();
          if (!self) return;
          AppModel* model = self.get();
          model->queues_->scan.async(
              [model, ticket, generation, operation, card, plan = std::move(plan), lease = std::move(lease)]() mutable {
                // The lease is released and the ticket finished before the outcome is posted, so
                // the medium is already free when the picker takes over again.
                CopyTerminal terminal = model->performProtectiveCopy(card, plan, generation);
                lease.reset();
                ticket->finish();
                model->publishCopyTerminal(std::move(terminal), generation, operation);
              });
        });
      });
}

// Only a running engine can pause; while consent or the destination checks are still pending, this
// call does nothing.
void AppModel::pauseProtectiveCopy() {
  requireMainThread();
  if (!isCopying_ || !copyEngineRunning_ || copyPauseRequested_) return;
  {
    // A cancel already asked for stays.
    if (!copyControl_->stop()) copyControl_->setStop(CopyControl::StopKind::pause);
  }
  setCopyPauseRequested(true);
  setCopyStatusMessage(model_text::text("Pausing the copy at a safe point…"));
}

// Sets cancel even over a pending pause. copyPauseRequested keeps later status posts from
// overwriting the stopping line.
void AppModel::cancelProtectiveCopy() {
  requireMainThread();
  if (!isCopying_) return;
  copyControl_->setStop(CopyControl::StopKind::cancel);
  setCopyPauseRequested(true);
  if (!copyEngineRunning_) {
    // Still waiting for consent or checking: back at once, and whatever the run ends with is
    // stale. It notices through its own checks and the ended generation.
    activeCopyOperation_.reset();
    mediaIO_->invalidate(currentGeneration_);
    setIsCopying(false);
    setCopyPauseRequested(false);
    setCopyProgress(std::nullopt);
    setStage(Stage::picker);
    return;
  }
  setCopyStatusMessage(model_text::text("Stopping the copy at a safe point…"));
}

// Asks for a pause, keeping any cancel already asked for, and leaves the visible copy state
// untouched.
void AppModel::pauseProtectiveCopyForTermination() {
  requireMainThread();
  if (!copyControl_->stop()) copyControl_->setStop(CopyControl::StopKind::pause);
}

void AppModel::tearDownProtectiveCopy() { cancelProtectiveCopy(); }

// ---- The run ----

bool AppModel::copyStillCurrent(MediaGeneration generation) const {
  // Only a cancel or an ended generation ends the run's checks; a pause does not, so the
  // destination steps go on until the engine reaches its safe point.
  if (copyControl_->stop() == CopyControl::StopKind::cancel) return false;
  return mediaIO_->isCurrent(generation);
}

// Any stop kind, cancel included, or an ended generation makes the engine stop at its next safe
// point.
bool AppModel::copyShouldPause(MediaGeneration generation) const {
  if (copyControl_->stop()) return true;
  return !mediaIO_->isCurrent(generation);
}

// Requires isCopying_ as well, which a cancel during consent clears, so posts from that run are
// dropped.
bool AppModel::copyPublicationIsCurrent(MediaGeneration generation) const {
  return generation == currentGeneration_ && mediaIO_->isCurrent(generation) && isCopying_;
}

// engineRunning is set by the "Copying"/"Continuing" posts, and pauseProtectiveCopy requires it.
void AppModel::publishCopyStatus(std::string text, MediaGeneration generation, bool engineRunning) {
  postToMain([text = std::move(text), generation, engineRunning](AppModel& model) {
    if (!model.copyPublicationIsCurrent(generation)) return;
    if (engineRunning) model.setCopyEngineRunning(true);
    // A requested pause or stop keeps its own line.
    if (!model.copyPauseRequested_) model.setCopyStatusMessage(text);
  });
}

void AppModel::publishCopyProgress(const ProtectiveCopyEngine::Progress& progress, MediaGeneration generation) {
  postToMain([progress, generation](AppModel& model) {
    if (model.copyPublicationIsCurrent(generation)) model.setCopyProgress(progress);
  });
}

// Three outcomes: an open error, an empty optional (generation already ended, or
// recordAuthorization answered false) that the caller turns into Abandoned, or the opened device.
std::expected<std::optional<AuthorizedDevice::OpenedDevice>, SourceOpenError> AppModel::makeCopySourceReader(
    const RemovableDisk& card, MediaGeneration generation) const {
  if (!mediaIO_->isCurrent(generation)) return std::optional<AuthorizedDevice::OpenedDevice>();
  environment_.diagnostics->record({DiagnosticEvent::authorizationRequested, std::nullopt, std::nullopt});
  auto opened = environment_.deviceOpener->open(card);
  if (!opened) {
    recordAuthorization(DiagnosticEvent::authorizationFailed, diagnosticFailure(opened.error()), generation);
    return std::unexpected(std::move(opened.error()));
  }
  // When this answers false, the reader just opened is dropped rather than handed back.
  if (!recordAuthorization(DiagnosticEvent::authorizationSucceeded, std::nullopt, generation)) {
    opened->reader.reset();
    return std::optional<AuthorizedDevice::OpenedDevice>();
  }
  return std::optional<AuthorizedDevice::OpenedDevice>(std::move(*opened));
}

// An unknown free-space figure passes; only a known figure below the need fails, with the needed
// byte count carried in the error.
std::expected<void, AppModel::ProtectiveCopyFlowError> AppModel::requireFreeSpace(
    const DestinationDirectoryFD& directory, std::uint64_t bytes) const {
  const auto free = environment_.freeSpace(directory.fd());
  if (!free) return {};
  if (*free < bytes) return std::unexpected(ProtectiveCopyFlowError(ProtectiveCopyFlowError::NotEnoughSpace{bytes}));
  return {};
}

// Proves three things: the pinned folder descriptor still has its recorded identity, the package
// name inside it is a real directory (symlinks are not followed), and the package path reaches the
// same device and inode, so the path and the descriptor agree.
std::expected<void, AppModel::CopyRunError> AppModel::requirePackage(const ProtectiveCopyPackage& package,
                                                                     const DestinationDirectoryFD& directory) {
  const auto identity = directory.identityReader()(directory.fd());
  if (!identity || *identity != directory.identity()) {
    return std::unexpected(DestinationPreparationError(DestinationSafetyError::DirectoryIdentityChanged{}));
  }
  const auto changed = [] {
    return std::unexpected(
        CopyRunError(DestinationPreparationError(AuthorizedMediaIdentityError::FileSourceChanged{})));
  };
  // An empty name cannot be looked up relative to the folder, so it counts as a changed source.
  const std::string name = package.packageURL().filename().string();
  struct stat inside {};
  if (name.empty() || ::fstatat(directory.fd(), name.c_str(), &inside, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(inside.st_mode)) {
    return changed();
  }
  struct stat byPath {};
  if (::lstat(package.packageURL().c_str(), &byPath) != 0 || byPath.st_dev != inside.st_dev ||
      byPath.st_ino != inside.st_ino) {
    return changed();
  }
  return {};
}

// Picks a free name, confirms the pinned folder again, writes a schema-1 manifest with a fresh
// copy ID and the card's size and media UUID, then checks the new package with requirePackage
// before returning it.
std::expected<std::shared_ptr<ProtectiveCopyPackage>, AppModel::CopyRunError> AppModel::createCopyPackage(
    const ValidatedRecoveryDestination& destination, const RemovableDisk& card, const AuthorizedMediaIdentity& identity,
    std::chrono::system_clock::time_point now) {
  auto name = ProtectiveCopyPackage::availableName(destination, card.displayName(), now);
  if (!name) return std::unexpected(name.error());
  const auto& directory = *destination.directory();
  const auto pinned = directory.identityReader()(directory.fd());
  if (!pinned || *pinned != directory.identity()) {
    return std::unexpected(DestinationPreparationError(DestinationSafetyError::DirectoryIdentityChanged{}));
  }
  ProtectiveCopyManifest manifest;
  manifest.schemaVersion = 1;
  manifest.copyID = Uuid::random();
  manifest.createdAt = std::chrono::system_clock::now();
  manifest.sourceMediaName = card.displayName();
  manifest.sourceSizeBytes = identity.sizeBytes;
  manifest.sourceMediaUUID = identity.mediaUUID;
  manifest.chunkBytes = 1'048'576;
  manifest.retryBytes = 65'536;
  manifest.granularityBytes = 65'536;
  auto package = ProtectiveCopyPackage::create(destination, *name, std::move(manifest));
  if (!package) return std::unexpected(package.error());
  // Checked straight after creation, so a package that was swapped or moved between create and now
  // is refused.
  if (auto plain = requirePackage(**package, directory); !plain) return std::unexpected(plain.error());
  return *package;
}

// Runs the steps in order: open the card, find the folder, prepare it, check space, create or
// verify the package, then run the engine. Most steps stop when the generation ends or a cancel
// arrives.
AppModel::CopyTerminal AppModel::performProtectiveCopy(const RemovableDisk& card, const CopyPlan& plan,
                                                       MediaGeneration generation) {
  using T = CopyTerminal;
  const auto failed = [](CopyRunError error) { return T{T::FailedBeforeCopy{std::move(error)}}; };
  const auto stale = [&] {
    return failed(DestinationPreparationError(DestinationSafetyError::OperationInvalidated{}));
  };

  // Also reached when the generation ended while the run was waiting in the scan queue.
  if (!mediaIO_->isCurrent(generation)) return T{T::Abandoned{}};
  auto opened = makeCopySourceReader(card, generation);
  if (!opened) return failed(std::move(opened.error()));
  if (!*opened) return T{T::Abandoned{}};
  const std::shared_ptr<BlockReader> reader = (*opened)->reader;
  const AuthorizedMediaIdentity identity = (*opened)->identity;
  // Only the holder is emptied; the reader and identity were copied out just above.
  opened->reset();

  const auto* resume = std::get_if<CopyPlan::Resume>(&plan.value);
  publishCopyStatus(model_text::text(resume ? "Checking this is the same card…" : "Checking the destination…"),
                    generation, false);

  std::shared_ptr<ProtectiveCopyPackage> package;
  std::filesystem::path folder;
  if (resume) {
    const auto& source = resume->copy.fileSource;
    const auto* copy = source ? std::get_if<FileSourceDescriptor::ProtectiveCopy>(&source->kind) : nullptr;
    if (!copy) return failed(ProtectiveCopyError(ProtectiveCopyError::NotAPackage{}));
    auto existing = ProtectiveCopyPackage::open(source->url);
    if (!existing) return failed(std::move(existing.error()));
    // A package whose manifest copy ID differs from the listed source is treated as a changed
    // source.
    if ((*existing)->manifest().copyID != copy->copyID) {
      return failed(DestinationPreparationError(AuthorizedMediaIdentityError::FileSourceChanged{}));
    }
    package = std::move(*existing);
    // A resumed copy writes into the folder that holds its package.
    folder = package->packageURL().parent_path();
  } else {
    folder = std::get<CopyPlan::Fresh>(plan.value).folder;
  }

  // The folder is pinned, placed on its disks, kept off the card (or out of a copy), probed, and
  // the card proven the same medium again through its own descriptor.
  const auto stillCurrent = [this, generation] { return copyStillCurrent(generation); };
  // Resolves the card's identity again through the open reader's descriptor; a cancel or ended
  // generation after resolving still counts as invalidated.
  SourceRevalidation revalidate =
      [this, reader, card, generation]() -> std::expected<AuthorizedMediaIdentity, DestinationPreparationError> {
    const auto fd = reader->fileDescriptor();
    if (!fd) return std::unexpected(DestinationSafetyError(DestinationSafetyError::OperationInvalidated{}));
    auto now = environment_.sourceIdentityResolver->resolve(*fd, card);
    if (!now) return std::unexpected(now.error());
    if (!copyStillCurrent(generation)) {
      return std::unexpected(DestinationSafetyError(DestinationSafetyError::OperationInvalidated{}));
    }
    return *now;
  };
  // Before preparation a stale run ends as an OperationInvalidated failure; after the space check
  // it ends as Abandoned, which shows nothing.
  if (!stillCurrent()) return stale();
  auto destination = environment_.destinationPreparer->prepare(folder, identity, stillCurrent, revalidate);
  if (!destination) return failed(std::move(destination.error()));
  if (!stillCurrent()) return stale();
  const DestinationDirectoryFD& directory = *destination->directory();

  if (!resume) {
    // A fresh copy needs the whole card plus headroom: a card of 32,000,000,000 bytes needs
    // 32,016,777,216 bytes free.
    const std::uint64_t needed = saturatingAdd(identity.sizeBytes, kCopyHeadroomBytes);
    if (auto space = requireFreeSpace(directory, needed); !space) return failed(space.error());
    if (!stillCurrent()) return T{T::Abandoned{}};
    auto created = createCopyPackage(*destination, card, identity, std::chrono::system_clock::now());
    if (!created) return failed(std::move(created.error()));
    package = std::move(*created);
    publishCopyStatus(model_text::text("Copying the card…"), generation, true);
  } else {
    if (auto plain = requirePackage(*package, directory); !plain) return failed(plain.error());
    const auto check =
        ProtectiveCopyEngine::verifyResumable(*package, reader, identity.mediaUUID, identity.sizeBytes,
                                              kResumeSampleCount, environment_.protectiveCopyTuning.readTimeout);
    // Any answer other than matches ends the run with that answer, which resumeRefusalMessage
    // turns into text.
    if (check != ProtectiveCopyEngine::ResumeCheck::matches) return T{T::ResumeRefused{check}};
    const auto summary = package->currentMap().summary();
    // Only bytes not yet copied are counted: untried plus unreadable bytes, plus headroom.
    const std::uint64_t needed =
        saturatingAdd(saturatingAdd(summary.untriedBytes, summary.unreadableBytes), kCopyHeadroomBytes);
    if (auto space = requireFreeSpace(directory, needed); !space) return failed(space.error());
    if (!stillCurrent()) return T{T::Abandoned{}};
    publishCopyStatus(model_text::text("Continuing the copy…"), generation, true);
  }

  const ProtectiveCopyTuning& tuning = environment_.protectiveCopyTuning;
  ProtectiveCopyEngine engine(reader, package, tuning.readTimeout, tuning.maxStrandedReads, tuning.strandedWaitLimit,
                              tuning.consecutiveFailureBytes);
  // Progress is posted to the main thread as the engine reports it, and the engine asks
  // copyShouldPause between steps.
  auto outcome = engine.run(
      [this, generation](const ProtectiveCopyEngine::Progress& progress) { publishCopyProgress(progress, generation); },
      [this, generation] { return copyShouldPause(generation); });
  if (outcome) return T{T::Finished{*outcome, package}};
  // A stalled or vanished source keeps the package as a saved stop, shown as a notice; any other
  // engine error is shown as a possibly incomplete copy.
  if (outcome.error().is<ProtectiveCopyError::SourceStalled>() ||
      outcome.error().is<ProtectiveCopyError::SourceUnavailable>()) {
    return T{T::StoppedKeepingPackage{outcome.error(), package}};
  }
  return T{T::FailedWithPackage{outcome.error(), package}};
}

// ---- Outcomes ----

void AppModel::publishCopyTerminal(CopyTerminal terminal, MediaGeneration generation,
                                   std::shared_ptr<const CopyOperationToken> operation) {
  // The terminal is moved into the post so the main thread decides with the state it holds then.
  postToMain([terminal = std::move(terminal), generation, operation = std::move(operation)](AppModel& model) {
    model.applyCopyTerminal(terminal, generation, operation);
  });
}

void AppModel::applyCopyTerminal(const CopyTerminal& terminal, MediaGeneration generation,
                                 const std::shared_ptr<const CopyOperationToken>& operation) {
  requireMainThread();
  using T = CopyTerminal;
  const auto package = terminal.package();
  // A stale run (cancelled during consent, or superseded) lists its package unselected unless
  // quitting has begun, and touches nothing else.
  const bool current = operation && activeCopyOperation_ == operation;
  if (!current) {
    if (package && !terminationPreparationStarted_) listCopyPackage(*package, false);
    return;
  }

  // Read before it is cleared below: it decides whether a Paused outcome is worded as stopped or
  // as paused.
  const auto stopKind = copyControl_->stop();
  activeCopyOperation_.reset();
  copyControl_->setStop(std::nullopt);
  setIsCopying(false);
  setCopyEngineRunning(false);
  setCopyPauseRequested(false);
  setCopyProgress(std::nullopt);
  // During quitting the copy state is reset but no stage, notice or error changes.
  if (terminationPreparationStarted_) return;
  // The run's session was ended and another may have begun meanwhile: its package is kept in
  // the list, but no text or stage of the session now shown is touched.
  if (generation != currentGeneration_ || !mediaIO_->isCurrent(generation)) {
    if (package) listCopyPackage(*package, false);
    return;
  }
  // Ends the copy's session and returns to the picker before the outcome text is chosen.
  mediaIO_->invalidate(generation);
  setStage(Stage::picker);

  std::optional<std::string> notice;
  std::optional<std::string> error;
  std::visit(
      Overloaded{
          [&](const T::FailedBeforeCopy& failure) {
            // A cancelled authorization gets its own sentence; every other failure before copying
            // is prefixed with the not-started sentence.
            error =
                isAuthorizationCancelled(failure.error)
                    ? model_text::text("Administrator permission was not granted.")
                    : model_text::formatted("The protective copy was not started. %@", {failure.error.description()});
          },
          [&](const T::ResumeRefused& refused) { error = resumeRefusalMessage(refused.check); },
          [&](const T::Finished& finished) {
            std::visit(Overloaded{
                           [&](const ProtectiveCopyEngine::Completed& completed) {
                             notice = model_text::formatted(
                                 "The protective copy is finished. %@ Choose Scan for Photos to look for "
                                 "photos in the copy.",
                                 {CardConditionText::describe(completed.summary)});
                           },
                           [&](const ProtectiveCopyEngine::Paused& paused) {
                             const std::string condition = CardConditionText::describe(paused.summary);
                             // The engine reports a Paused outcome for both pause and cancel; the
                             // remembered stop kind picks the wording.
                             notice = stopKind == CopyControl::StopKind::cancel
                                          ? model_text::formatted(
                                                "The copy was stopped. Everything copied so far is kept. %@ "
                                                "Choose Continue Copy with the same card connected to finish it.",
                                                {condition})
                                          : model_text::formatted(
                                                "The protective copy is paused. %@ Choose Continue Copy with "
                                                "the same card connected to finish it.",
                                                {condition});
                           },
                       },
                       finished.outcome);
          },
          [&](const T::StoppedKeepingPackage& stopped) {
            // Shown as a notice rather than an error, since the package can still be continued.
            notice = model_text::formatted("Everything copied so far is saved. %@", {stopped.error.description()});
          },
          [&](const T::FailedWithPackage& failure) {
            // Shown as an error, with the package still listed and selected.
            error =
                model_text::formatted("The copy stopped, and it may be incomplete. %@", {failure.error.description()});
          },
          [&](const T::Abandoned&) {},
      },
      terminal.value);

  // Listing changes the selection, which clears the notice: the texts come after it.
  if (package) listCopyPackage(*package, true);
  setPickerNotice(std::move(notice));
  setErrorMessage(std::move(error));
}

void AppModel::listCopyPackage(const ProtectiveCopyPackage& package, bool select) {
  requireMainThread();
  // The listed URL is the resolved real path when realpath succeeds, otherwise the lexically
  // normalized path.
  const ProtectiveCopyMap map = package.currentMap();
  std::filesystem::path url = package.packageURL().lexically_normal();
  // realpath with a null buffer returns malloc'd memory, released with std::free.
  if (char* resolved = ::realpath(package.packageURL().c_str(), nullptr)) {
    url = resolved;
    std::free(resolved);
  }
  FileSourceDescriptor descriptor;
  descriptor.url = url;
  descriptor.kind = FileSourceDescriptor::ProtectiveCopy{package.manifest().copyID, package.manifest().sourceMediaName,
                                                         map.summary()};
  // The copy counts as finished once the map's copyPass is above 2; until then Continue Copy is
  // offered for it.
  descriptor.copyIsFinished = map.copyPass > 2;
  addFileSource(descriptor, select);
}

std::string AppModel::resumeRefusalMessage(ProtectiveCopyEngine::ResumeCheck check) {
  using C = ProtectiveCopyEngine::ResumeCheck;
  switch (check) {
    case C::matches:
      // Not a refusal, so no text; performProtectiveCopy never sends this value here.
      return {};
    case C::sizeMismatch:
      return model_text::text(
          "This card is not the same size as the card that was copied, so the copy was not continued.");
    case C::uuidMismatch:
      return model_text::text("This is not the card that was copied, so the copy was not continued.");
    case C::contentMismatch:
      return model_text::text("This card's contents do not match the copy, so the copy was not continued.");
    case C::unreadableSample:
      return model_text::text(
          "The card could not be read well enough to confirm it is the same card, so the copy was not continued. "
          "Check the connection and try again.");
  }
  return {};
}

}  // namespace kestrune
