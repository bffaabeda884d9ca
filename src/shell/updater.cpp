#include "shell/updater.hpp"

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
    case UpdaterErrorCode::installationCancelled:
      return "The update installation was cancelled.";
  }
  return "Unknown update error.";
}

}  // namespace kestrune
