#include "decode_service/decode_service_program.hpp"

#include <time.h>
#include <unistd.h>

#include "decode_service/decode_service_peer_acceptance.hpp"
#include "decode_service/live_photo_decoders.hpp"
#include "shared/decode_launcher.hpp"

namespace kestrune {

namespace {

DecodeSandboxReport sandboxReport;

}  // namespace

const DecodeSandboxReport& currentDecodeSandboxReport() { return sandboxReport; }

int runDecodeService(const DecodeServiceProgramOptions& options) {
  // Before anything opens a descriptor of its own (the journal does on first use).
  const std::vector<int> inherited = DecodeServiceSandbox::inheritedDescriptors();

  std::shared_ptr<DiagnosticRecording> diagnostics = options.diagnostics;
  if (!diagnostics) diagnostics = JournalDiagnosticRecorder::shared();
  diagnostics->record({DiagnosticEvent::xpcServiceStarted, std::nullopt, std::nullopt});

  const int socket = kDecodeServiceSocketDescriptor;
  if (DecodeServiceSandbox::dieWithParent() < 0) {
    // The parent is gone or could not be tied to us: nobody to serve.
    diagnostics->record({DiagnosticEvent::xpcConnectionRejected, DiagnosticFailureKind::identity, std::nullopt});
    return kDecodeServiceExitRefused;
  }
  if (!DecodeServicePeerAcceptance::accept(socket, DecodePeerAcceptanceOperations::live(), *diagnostics)) {
    return kDecodeServiceExitRefused;
  }

  DecodeServiceSandbox::closeStrayDescriptors(inherited, socket);
  if (!DecodeServiceSandbox::redirectStandardStreamsToNull()) return kDecodeServiceExitSandboxFailed;
  // Refused inside many containers; the other layers still confine the process.
  sandboxReport.namespacesUnshared = DecodeServiceSandbox::unshareNamespaces();
  sandboxReport.noNewPrivileges = DecodeServiceSandbox::setNoNewPrivileges();
  if (!sandboxReport.noNewPrivileges) return kDecodeServiceExitSandboxFailed;

  // Capture dates depend on the time zone, whose file cannot be read once the filesystem is
  // closed.
  ::tzset();
  const time_t now = ::time(nullptr);
  struct tm local {};
  (void)::localtime_r(&now, &local);

  if (!options.landlock) {
    sandboxReport.landlockAbi = DecodeServiceSandbox::landlockAbi();
  } else if (!DecodeServiceSandbox::restrictFilesystem(DecodeServiceSandbox::libraryPaths(), sandboxReport)) {
    return kDecodeServiceExitSandboxFailed;
  }

  auto thumbnails = options.thumbnailDecoder
                        ? options.thumbnailDecoder
                        : std::static_pointer_cast<ThumbnailDecoding>(std::make_shared<LiveThumbnailDecoder>());
  auto metadata = options.metadataReader
                      ? options.metadataReader
                      : std::static_pointer_cast<MetadataReading>(std::make_shared<LiveMetadataReader>());
  // Every lazy load happens now, while libraries may still be opened.
  thumbnails->warmUp();
  metadata->warmUp();

  sandboxReport.resourceLimitsSet = DecodeServiceSandbox::setResourceLimits();
  if (!sandboxReport.resourceLimitsSet) return kDecodeServiceExitSandboxFailed;
  // Where Landlock does not confine opening files, the filter refuses it: the decoders have
  // loaded everything they need by now.
  const bool denyOpening = !sandboxReport.landlockApplied;
  if (!DecodeServiceSandbox::applySystemCallFilter(options.seccompLogOnly, denyOpening, sandboxReport)) {
    return kDecodeServiceExitSandboxFailed;
  }

  DecodeServiceImpl::Collaborators collaborators;
  collaborators.diagnostics = diagnostics;
  collaborators.thumbnailDecoder = thumbnails;
  collaborators.metadataReader = metadata;
  collaborators.executor = DecodeServiceExecutor::shared();
  collaborators.stagingBudget = DecodeStagingBudget::shared();
  auto service = DecodeServiceImpl::make(std::move(collaborators));
  auto channel = std::make_shared<DecodeChannel>(UniqueFd(socket));
  DecodeServiceConnection connection(channel, service, options.probeHandler);
  return connection.serve();
}

}  // namespace kestrune
