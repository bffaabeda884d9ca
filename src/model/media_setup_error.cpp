/*
 * Turns setup failures into the user's sentences. Each safety error maps to a fixed text passed
 * through model_text::text. A MediaSetupError dispatches on the alternative it holds: a source
 * error gives its own description, and a safety error gives the text for that case.
 */
#include "model/media_setup_error.hpp"

#include "catalog/model_text.hpp"

namespace kestrune {

std::string description(ScanSafetyError error) {
  switch (error) {
    case ScanSafetyError::incompleteFingerprint:
      return model_text::text(
          "The card could not be read completely enough to establish a safe identity. No scan was started; "
          "reconnect the card and try again.");
    case ScanSafetyError::unreliableFingerprintRegion:
      return model_text::text(
          "The start of this card is not reading reliably, so its safety identity could not be established. The "
          "card may be failing. No scan was started. Try another card reader, and do not write anything to the "
          "card.");
    case ScanSafetyError::fingerprintFailed:
      return model_text::text(
          "The card's safety fingerprint could not be read. No scan was started; check the connection, reconnect "
          "the card, and try again.");
    case ScanSafetyError::decoderUnavailable:
      return model_text::text(
          "The photo decoding service is unavailable. No scan was started; quit and reopen The Kestrune, then try "
          "again.");
    case ScanSafetyError::invalidSessionCatalog:
      return model_text::text(
          "The saved scan catalog is invalid and cannot be opened safely. The saved scan was kept unchanged; start "
          "a fresh scan or retry after restoring a valid session.");
  }
  // Reached only for a value outside the enumeration, since the switch names every case; it gives
  // an empty string.
  return {};
}

// Only the three fingerprint cases count; an unavailable decoder or an invalid saved catalog is
// not a failure to identify the card.
bool isFingerprintFailure(ScanSafetyError error) {
  return error == ScanSafetyError::incompleteFingerprint || error == ScanSafetyError::unreliableFingerprintRegion ||
         error == ScanSafetyError::fingerprintFailed;
}

std::string MediaSetupError::description() const {
  // Qualified as kestrune::description because the unqualified name would find this member
  // function instead of the free one.
  return std::visit(Overloaded{
                        [](const SourceOpenError& error) { return error.description(); },
                        [](ScanSafetyError error) { return kestrune::description(error); },
                    },
                    value());
}

bool MediaSetupError::isFingerprintFailure() const {
  // Null when the error holds a SourceOpenError, which therefore never counts as a fingerprint
  // failure.
  const auto* safety = getIf<ScanSafetyError>();
  return safety != nullptr && kestrune::isFingerprintFailure(*safety);
}

}  // namespace kestrune
