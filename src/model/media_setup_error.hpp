#pragma once
// Why a way into a scan could not set the source up: the source would not open, or the scan
// refused it because continuing would not be safe. The texts are the model's own; a failure
// never starts a scan, so it always ends the media session it belongs to.

#include <string>

#include "disk/source_open_error.hpp"
#include "platform/variant_error.hpp"

namespace kestrune {

enum class ScanSafetyError {
  incompleteFingerprint,
  unreliableFingerprintRegion,
  fingerprintFailed,
  decoderUnavailable,
  invalidSessionCatalog,
};

// The user's sentence (table "Model").
std::string description(ScanSafetyError error);
// The first three: the card could not be identified.
bool isFingerprintFailure(ScanSafetyError error);

// Which way into a scan failed: a new scan (and its worker), a reopened saved scan (and the
// carving that continues it), or a paused scan continued.
enum class MediaSetupFailureContext { initialScan, savedSession, resumedScan };

class MediaSetupError : public VariantError<SourceOpenError, ScanSafetyError> {
 public:
  using VariantError::VariantError;

  // The error's own text.
  std::string description() const;
  bool isFingerprintFailure() const;
};

}  // namespace kestrune
