// Media generations and opening a source. Every session on a source (a scan, a reopened saved
// scan, a protective copy) begins a new generation that the coordinator, the decode service and
// the thumbnailer all switch to, so that whatever still runs for the previous source is
// recognised as stale.

#include <variant>

#include "model/app_model.hpp"

namespace kestrune {

std::optional<MediaGeneration> AppModel::beginMediaGeneration() {
  requireMainThread();
  // A recovery gate that still exists holds the medium even when the flag was already cleared.
  if (!canStartMediaWork() || activeRecoveryOperation_ || isRecovering_) return std::nullopt;

  const auto generation = environment_.nextGeneration ? environment_.nextGeneration() : MediaGenerationSource::next();
  if (!generation) {
    setErrorMessage(MediaGenerationSource::exhaustedDescription());
    return std::nullopt;
  }
  // Refused while an update installation holds the medium; the number is simply skipped.
  if (!mediaIO_->begin(*generation)) return std::nullopt;

  currentGeneration_ = *generation;
  filterPublicationGeneration_ = *generation;
  activeCatalogSummaryPublication_->cancel();
  activeCatalogSummaryPublication_ = std::make_shared<CatalogSummaryPublicationToken>();
  setCatalogSummary(CatalogSummary{});
  environment_.decode.reset(generation->rawValue);
  environment_.thumbnailer->configure(mediaIO_, *generation);
  environment_.diagnostics->record({DiagnosticEvent::mediaOperationStarted, std::nullopt, std::nullopt});

  // What ran above may have published; only a generation that is still the one in force counts.
  if (isUpdateInstallationReserved_ || currentGeneration_ != *generation || !mediaIO_->isCurrent(*generation)) {
    return std::nullopt;
  }
  return generation;
}

std::expected<std::optional<AppModel::OpenedMedia>, SourceOpenError> AppModel::makeReader(
    const RemovableDisk& disk, MediaGeneration generation) const {
  if (!mediaIO_->isCurrent(generation)) return std::optional<OpenedMedia>();
  environment_.diagnostics->record({DiagnosticEvent::authorizationRequested, std::nullopt, std::nullopt});

  // Blocks this queue for as long as the consent prompt is up.
  auto opened = environment_.deviceOpener->open(disk);
  if (!opened) {
    recordAuthorization(DiagnosticEvent::authorizationFailed, diagnosticFailure(opened.error()), generation);
    return std::unexpected(std::move(opened.error()));
  }
  // The session may have moved on while the user was consenting. Then the device is closed here
  // and now (nothing else holds its reader) and never counted as authorised.
  if (!recordAuthorization(DiagnosticEvent::authorizationSucceeded, std::nullopt, generation)) {
    opened->reader.reset();
    return std::optional<OpenedMedia>();
  }
  auto reader =
      std::make_shared<WatchdogReader>(std::move(opened->reader), kReadWatchdogTimeoutSeconds, makeReadWatchdogQueue());
  return std::optional<OpenedMedia>(OpenedMedia{std::move(reader), std::move(opened->identity)});
}

bool AppModel::recordWhileCurrent(const DiagnosticRecord& record, MediaGeneration generation) const {
  // Checked before recording, so that an event of an ended session is never logged.
  if (generation != currentGeneration_ || !mediaIO_->isCurrent(generation)) return false;
  environment_.diagnostics->record(record);
  return generation == currentGeneration_ && mediaIO_->isCurrent(generation);
}

bool AppModel::recordAuthorization(DiagnosticEvent event, std::optional<DiagnosticFailureKind> failure,
                                   MediaGeneration generation) const {
  const DiagnosticRecord record{event, failure, std::nullopt};
  return bridge_->sync([this, record, generation] { return recordWhileCurrent(record, generation); }).value_or(false);
}

bool AppModel::recordMediaEvent(DiagnosticEvent event, std::optional<DiagnosticFailureKind> failure,
                                std::optional<std::int64_t> privateCount, MediaGeneration generation) const {
  const DiagnosticRecord record{event, failure, privateCount};
  return bridge_->sync([this, record, generation] { return recordWhileCurrent(record, generation); }).value_or(false);
}

DiagnosticFailureKind AppModel::diagnosticFailure(const SourceOpenError& error) {
  using Kind = DiagnosticFailureKind;
  if (const auto* reading = error.getIf<BlockReaderError>()) {
    return std::visit(
        [](const auto& value) {
          using Case = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<Case, BlockReaderError::OpenFailed>) return Kind::open;
          if constexpr (std::is_same_v<Case, BlockReaderError::ReadFailed> ||
                        std::is_same_v<Case, BlockReaderError::UnexpectedReadCount>) {
            return Kind::sourceRead;
          }
          if constexpr (std::is_same_v<Case, BlockReaderError::AuthorizationCancelled>) return Kind::cancelled;
          if constexpr (std::is_same_v<Case, BlockReaderError::ReadTimedOut>) return Kind::timeout;
          return Kind::unknown;
        },
        reading->value());
  }
  if (const auto* identity = error.getIf<AuthorizedMediaIdentityError>()) {
    using E = AuthorizedMediaIdentityError;
    const auto& value = identity->value();
    if (std::holds_alternative<E::DescriptorInspectionFailed>(value) ||
        std::holds_alternative<E::DescriptorPathChanged>(value) ||
        std::holds_alternative<E::DescriptorNotReadOnly>(value) ||
        std::holds_alternative<E::CloseOnExecUnavailable>(value) || std::holds_alternative<E::NotBlockDevice>(value) ||
        std::holds_alternative<E::DescriptorPathUnavailable>(value) ||
        std::holds_alternative<E::DescriptorDeviceChanged>(value)) {
      return Kind::descriptor;
    }
    if (std::holds_alternative<E::SourceSizeChanged>(value) || std::holds_alternative<E::SourceUUIDChanged>(value) ||
        std::holds_alternative<E::FileSourceChanged>(value)) {
      return Kind::identity;
    }
    if (std::holds_alternative<E::TopologyUnavailable>(value) ||
        std::holds_alternative<E::SourceNotSinglePhysicalWholeDisk>(value) ||
        std::holds_alternative<E::FileSourceDriveUnidentified>(value)) {
      return Kind::topology;
    }
  }
  return Kind::unknown;
}

}  // namespace kestrune
