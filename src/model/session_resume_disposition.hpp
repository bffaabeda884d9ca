#pragma once
// Why reopening a saved scan was refused, and whether the saved session goes with the refusal.
// Only a fingerprint difference on a card whose media UUID equals the saved one discards it:
// then the same card demonstrably holds other data. Every other doubt keeps the session so the
// user can reconnect the original card.

#include <string>
#include <variant>

#include "catalog/card_fingerprint.hpp"
#include "shared/diagnostics.hpp"

namespace kestrune {

struct SessionResumeDisposition {
  enum class Action { keep, discard };
  struct OneSidedMediaUUID {};
  struct MediaUUIDMismatch {};
  struct PartialFingerprint {
    SessionStore::FingerprintInterruption interruption;
  };
  struct UnreadableFingerprint {
    SessionStore::FingerprintFailure failure;
  };
  struct FingerprintMismatch {};
  using Reason = std::variant<OneSidedMediaUUID, MediaUUIDMismatch, PartialFingerprint, UnreadableFingerprint,
                              FingerprintMismatch>;

  Action action = Action::keep;
  Reason reason;

  // The text shown for a refusal that deleted nothing.
  std::string preservedMessage() const;
  // The failure kind of a refusal that kept the session for this reason.
  DiagnosticFailureKind failureKind() const;
};

}  // namespace kestrune
