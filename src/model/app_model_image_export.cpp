// Exporting a protective copy as one plain ".img" file, from the picker or from the results of
// the copy. The folder is validated against the source as a recovery's is, the first free name
// taken, the payload copied with progress and cancellation, and the outcome shown as a picker
// notice or a results message while the export is still the one in force.

#include <chrono>

#include "catalog/model_text.hpp"
#include "model/app_model.hpp"
#include "platform/path_component.hpp"

namespace kestrune {

namespace {

constexpr int kMaxImageNameNumber = 99;
// Progress goes to the main thread at most every 100 ms, and always at the end.
constexpr std::int64_t kImageExportReportNanoseconds = 99'999'999;

DestinationPreparationError invalidated() {
  return DestinationSafetyError(DestinationSafetyError::OperationInvalidated{});
}

}  // namespace

struct AppModel::ImageExportRun {
  RemovableDisk source;
  FileSourceDescriptor descriptor;
  Uuid copyID;
  std::filesystem::path destination;
  bool inResults = false;
  MediaGeneration generation;
  // In results: the open source and what was proven about it. At the picker the run opens the copy.
  std::shared_ptr<BlockReader> reader;
  std::optional<AuthorizedMediaIdentity> identity;
  std::shared_ptr<CancellationToken> cancellation;
  std::shared_ptr<const ImageExportPublicationToken> publication;

  bool isValid(const MediaIOCoordinator& mediaIO) const {
    if (cancellation->isCancelled()) return false;
    return !inResults || mediaIO.isCurrent(generation);
  }
};

std::optional<RemovableDisk> AppModel::rawImageExportSource() const {
  requireMainThread();
  const auto isCopy = [](const std::optional<RemovableDisk>& disk) {
    return disk && disk->fileSource &&
           std::holds_alternative<FileSourceDescriptor::ProtectiveCopy>(disk->fileSource->kind);
  };
  if (stage_ == Stage::picker) {
    auto selected = selectedDisk();
    return isCopy(selected) ? selected : std::nullopt;
  }
  if (stage_ == Stage::results) return isCopy(currentDisk_) && reader_ ? currentDisk_ : std::nullopt;
  return std::nullopt;
}

bool AppModel::rawImageExportIsIdle() const {
  requireMainThread();
  return !isExportingImage_ && !isScanning_ && !isRecovering_ && !isCopying_ && !isRefreshingPreviews_ &&
         !isExportingReport_ && !isStorageMaintenanceActive_;
}

bool AppModel::canExportRawImage() const {
  requireMainThread();
  return rawImageExportSource() && rawImageExportIsIdle() && canStartMediaWork();
}

std::optional<DestinationFolderSafety> AppModel::rawImageExportFolderSafety() const {
  requireMainThread();
  if (!canExportRawImage()) return std::nullopt;
  // In results the source is the open session's copy, checked as for a recovery folder.
  if (stage_ == Stage::results) return makeDestinationFolderSafety();

  const RemovableDisk source = *rawImageExportSource();
  const auto refused = [] { return std::unexpected(invalidated()); };
  // At the picker nothing is open: the copy is opened (a local package, no consent asked) each
  // time the panel asks, exactly as the export will, on the thread that checks the folder. What
  // it is comes from the first of those openings.
  SourceRevalidation revalidate = [opener = environment_.deviceOpener, source,
                                   resolver = environment_.sourceIdentityResolver,
                                   refused]() -> std::expected<AuthorizedMediaIdentity, DestinationPreparationError> {
    auto again = opener->open(source);
    if (!again) return refused();
    const auto fd = again->reader->fileDescriptor();
    if (!fd) return refused();
    auto now = resolver->resolve(*fd, source);
    if (!now) return std::unexpected(now.error());
    return *now;
  };
  return DestinationFolderSafety{std::nullopt, [] { return true; }, std::move(revalidate),
                                 std::make_shared<LearnedSourceIdentity>()};
}

void AppModel::exportRawImage(const std::filesystem::path& destination) {
  requireMainThread();
  if (!canExportRawImage()) return;
  const auto source = rawImageExportSource();
  if (!source || !source->fileSource) return;
  const auto* copy = std::get_if<FileSourceDescriptor::ProtectiveCopy>(&source->fileSource->kind);
  if (!copy) return;

  auto run = std::make_shared<ImageExportRun>();
  run->source = *source;
  run->descriptor = *source->fileSource;
  run->copyID = copy->copyID;
  run->destination = destination;
  run->inResults = stage_ == Stage::results;
  run->generation = currentGeneration_;
  if (run->inResults) {
    if (!reader_ || !currentMediaIdentity_) return;
    run->reader = reader_;
    run->identity = currentMediaIdentity_;
  }
  run->cancellation = std::make_shared<CancellationToken>();
  run->publication = std::make_shared<const ImageExportPublicationToken>();
  imageExportCancellation_ = run->cancellation;
  activeImageExport_ = run->publication;

  setIsExportingImage(true);
  setImageExportFraction(0);
  setImageExportMessage(std::nullopt);
  setImageExportIsError(false);
  if (!run->inResults) {
    setPickerNotice(std::nullopt);
    setErrorMessage(std::nullopt);
  }

  queues_->recover.async([this, run] {
    const ImageExportOutcome outcome = runImageExport(*run);
    postToMain([outcome, run](AppModel& model) {
      model.finishImageExport(outcome, run->publication, run->inResults, run->generation);
    });
  });
}

AppModel::ImageExportOutcome AppModel::runImageExport(const ImageExportRun& run) {
  const auto fail = [](const auto& error) { return ImageExportOutcome(std::unexpect, error.description()); };
  const auto isValid = [this, &run] { return run.isValid(*mediaIO_); };

  std::shared_ptr<BlockReader> reader = run.reader;
  std::optional<AuthorizedMediaIdentity> opened = run.identity;
  if (!run.inResults) {
    auto device = environment_.deviceOpener->open(run.source);
    if (!device) return fail(device.error());
    reader = std::move(device->reader);
    opened = std::move(device->identity);
  }
  const AuthorizedMediaIdentity& identity = *opened;

  auto package = ProtectiveCopyPackage::open(run.descriptor.url);
  if (!package) return fail(package.error());
  if ((*package)->manifest().copyID != run.copyID) {
    return fail(AuthorizedMediaIdentityError(AuthorizedMediaIdentityError::FileSourceChanged{}));
  }

  // The same validation as every other folder a source is written out to: pinned, off the
  // source's disk and out of the copy, the source proven unchanged, the folder probed.
  SourceRevalidation revalidate = [this, reader, &run,
                                   isValid]() -> std::expected<AuthorizedMediaIdentity, DestinationPreparationError> {
    const auto fd = reader ? reader->fileDescriptor() : std::nullopt;
    if (!fd) return std::unexpected(invalidated());
    auto now = environment_.sourceIdentityResolver->resolve(*fd, run.source);
    if (!isValid()) return std::unexpected(invalidated());
    if (!now) return std::unexpected(now.error());
    return *now;
  };
  if (!isValid()) return fail(invalidated());
  auto destination = environment_.destinationPreparer->prepare(run.destination, identity, isValid, revalidate);
  if (!destination) return fail(destination.error());
  const DestinationDirectoryFD& directory = *destination->directory();

  if (auto space = requireFreeSpace(directory, (*package)->manifest().sourceSizeBytes); !space) {
    return fail(space.error());
  }

  const std::string stem(deletingPathExtension(run.descriptor.url.filename().string()));
  const std::string base = PathSanitizer::component(stem, "Protective-copy", 64);

  std::int64_t lastReport = 0;
  const auto progress = [&](std::uint64_t written, std::uint64_t total) {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    if (written != total && now - lastReport <= kImageExportReportNanoseconds) return;
    lastReport = now;
    const double fraction = total == 0 ? 1.0 : static_cast<double>(written) / static_cast<double>(total);
    postToMain([fraction, publication = run.publication](AppModel& model) {
      if (model.activeImageExport_ == publication) model.setImageExportFraction(fraction);
    });
  };
  const auto cancelled = [&] { return !isValid(); };

  for (int n = 1; n <= kMaxImageNameNumber; ++n) {
    const std::string name = n == 1 ? base + ".img" : base + "-" + std::to_string(n) + ".img";
    const auto pinned = directory.identityReader()(directory.fd());
    if (!pinned || *pinned != directory.identity()) {
      return fail(DestinationSafetyError(DestinationSafetyError::DirectoryIdentityChanged{}));
    }
    auto written = ProtectiveCopyEngine::exportRawImage(**package, *destination, name, progress, cancelled);
    if (written) {
      if (!*written) return ImageExportOutcome(std::nullopt);
      return ImageExportOutcome((*written)->filename().string());
    }
    if (!written.error().is<ProtectiveCopyError::ExportDestinationExists>() || n == kMaxImageNameNumber) {
      return fail(written.error());
    }
  }
  return ImageExportOutcome(std::nullopt);  // not reached: the last name returns above
}

void AppModel::finishImageExport(const ImageExportOutcome& outcome,
                                 const std::shared_ptr<const ImageExportPublicationToken>& publication, bool inResults,
                                 MediaGeneration generation) {
  requireMainThread();
  if (activeImageExport_ != publication) return;
  activeImageExport_.reset();
  imageExportCancellation_.reset();
  setIsExportingImage(false);

  const bool isError = !outcome.has_value();
  const std::string message = isError ? model_text::formatted("The raw image could not be saved. %@", {outcome.error()})
                              : !*outcome ? model_text::text("The image export was cancelled. Nothing was saved.")
                                          : model_text::formatted("Saved the raw image as %@.", {**outcome});

  if (!inResults) {
    if (stage_ != Stage::picker || terminationPreparationStarted_) return;
    if (isError) {
      setErrorMessage(message);
    } else {
      setPickerNotice(message);
    }
    return;
  }
  if (stage_ != Stage::results || generation != currentGeneration_) return;
  setImageExportMessage(message);
  setImageExportIsError(isError);
}

void AppModel::cancelImageExportRun() {
  requireMainThread();
  if (imageExportCancellation_) imageExportCancellation_->cancel();
}

}  // namespace kestrune
