/*
 * Turns update errors into text. description gives each engine code a fixed English sentence for
 * diagnostics. userText chooses what the user reads: a policy refusal's own text is passed
 * through, and engine codes map to a few translated sentences. userText reads the code as an
 * UpdaterErrorCode only after ruling out the updatePolicy domain, so a refusal's code is never
 * taken for an engine code.
 */
#include "shell/updater.hpp"

#include "platform/l10n.hpp"

namespace kestrune {

std::string description(UpdaterErrorCode code) {
  switch (code) {
    case UpdaterErrorCode::noUpdateFound:
      return "No update newer than the running build is offered.";
    case UpdaterErrorCode::insecureAddress:
      return "An update address is not https.";
    case UpdaterErrorCode::feedUnavailable:
      return "The update feed could not be fetched.";
    case UpdaterErrorCode::feedSignatureInvalid:
      return "The update feed does not carry a valid signature.";
    case UpdaterErrorCode::feedMalformed:
      return "The update feed could not be read.";
    case UpdaterErrorCode::notConfigured:
      return "Updates are not configured for this installation.";
    case UpdaterErrorCode::downloadFailed:
      return "The update could not be downloaded.";
    case UpdaterErrorCode::archiveLengthMismatch:
      return "The downloaded update does not have the announced size.";
    case UpdaterErrorCode::archiveSignatureInvalid:
      return "The downloaded update does not carry a valid signature.";
    case UpdaterErrorCode::downloadRefused:
      return "The update download was refused.";
    case UpdaterErrorCode::extractionFailed:
      return "The update could not be unpacked.";
    case UpdaterErrorCode::unsafeArchiveEntry:
      return "The update holds an entry that may not be unpacked.";
    case UpdaterErrorCode::installationFailed:
      return "The update could not be installed.";
    case UpdaterErrorCode::preparedUpdateUnavailable:
      return "The prepared update is no longer available.";
    case UpdaterErrorCode::relaunchFailed:
      return "The installed update could not be started.";
    case UpdaterErrorCode::installationCancelled:
      return "The update installation was cancelled.";
  }
  // Reached only for a value that names no enumerator, such as an int cast to UpdaterErrorCode;
  // the switch has no default, so a code without a case also ends here.
  return "Unknown update error.";
}

std::string userText(const UpdateError& error) {
  // A refusal's description is returned as it stands, without going through L10n.
  if (error.domain == UpdateErrorDomain::updatePolicy) return error.description;
  switch (static_cast<UpdaterErrorCode>(error.code)) {
    // Both network failures share the connection hint; every other engine code, including 1001 and
    // 4007, gets the generic retry sentence.
    case UpdaterErrorCode::feedUnavailable:
    case UpdaterErrorCode::downloadFailed:
      return L10n::string("The update server could not be reached. Check your internet connection and try again.");
    case UpdaterErrorCode::relaunchFailed:
      return L10n::string(
          "The update was installed, but The Kestrune could not be started again. Quit The Kestrune "
          "and open it again to use the new version.");
    default:
      return L10n::string("Please try again later.");
  }
}

}  // namespace kestrune
