/*
 * Moves one recovery from requested through validating and writing to a terminal outcome, with a
 * separate cancellation flag that each later step consults. Every method takes the mutex, inspects
 * the stored phase and the flag, then either advances or refuses. No method moves a terminal phase
 * anywhere else, and claimPublication lets that outcome be published once.
 */
#include "disk/recovery_operation_gate.hpp"

#include <utility>

#include "platform/l10n.hpp"

namespace kestrune {

using Kind = RecoveryOperationGate::Phase::Kind;

std::string RecoveryOperationGate::cancelledBeforeWritingDescription() {
  return L10n::string(kCancelledBeforeWritingText, L10n::Table::model);
}

RecoveryOperationGate::RecoveryOperationGate(std::shared_ptr<DiagnosticRecording> diagnostics)
    : diagnostics_(std::move(diagnostics)) {}

bool RecoveryOperationGate::beginValidation() {
  std::lock_guard lock(mutex_);
  if (storedPhase_.kind() != Kind::requested || cancellationRequested_) return false;
  storedPhase_ = Phase::validating();
  return true;
}

bool RecoveryOperationGate::beginWriting() {
  std::lock_guard lock(mutex_);
  if (storedPhase_.kind() != Kind::validating || cancellationRequested_) return false;
  storedPhase_ = Phase::writing();
  return true;
}

// The phase changes under the lock, but the diagnostic is recorded after the lock is released; an
// ignored cancel records nothing.
RecoveryOperationGate::CancelResult RecoveryOperationGate::requestCancel() {
  CancelResult result;
  {
    std::lock_guard lock(mutex_);
    if (storedPhase_.isTerminal() || cancellationRequested_) return CancelResult::ignored;
    cancellationRequested_ = true;
    if (storedPhase_.kind() == Kind::requested) {
      storedPhase_ = Phase::terminal(Terminal::cancelled);
      result = CancelResult::cancelledImmediately;
    } else {
      result = CancelResult::requested;
    }
  }
  if (diagnostics_) diagnostics_->record({DiagnosticEvent::recoveryCancelRequested, std::nullopt, std::nullopt});
  return result;
}

// Unlike requestCancel, this also ends a validating recovery at once. It sets the flag without
// recording a diagnostic.
bool RecoveryOperationGate::cancelForNavigation() {
  std::lock_guard lock(mutex_);
  switch (storedPhase_.kind()) {
    case Kind::requested:
    case Kind::validating:
      cancellationRequested_ = true;
      storedPhase_ = Phase::terminal(Terminal::cancelled);
      return true;
    case Kind::writing:
      cancellationRequested_ = true;
      return false;
    case Kind::terminal:
      return false;
  }
  return false;
}

// A pending cancellation outranks the failure. Without one, a call outside the validating phase
// leaves the phase unchanged.
std::optional<RecoveryOperationGate::Terminal> RecoveryOperationGate::validationFailed() {
  std::lock_guard lock(mutex_);
  if (storedPhase_.isTerminal()) return std::nullopt;
  if (cancellationRequested_) {
    storedPhase_ = Phase::terminal(Terminal::cancelled);
    return Terminal::cancelled;
  }
  if (storedPhase_.kind() != Kind::validating) return std::nullopt;
  storedPhase_ = Phase::terminal(Terminal::failed);
  return Terminal::failed;
}

bool RecoveryOperationGate::isCancellationRequested() const {
  std::lock_guard lock(mutex_);
  return cancellationRequested_;
}

// From writing any outcome is taken; from validating only cancelled or failed; from requested only
// cancelled.
bool RecoveryOperationGate::finish(Terminal outcome) {
  std::lock_guard lock(mutex_);
  bool accepted = false;
  switch (storedPhase_.kind()) {
    case Kind::writing:
      accepted = true;
      break;
    case Kind::validating:
      accepted = outcome == Terminal::cancelled || outcome == Terminal::failed;
      break;
    case Kind::requested:
      accepted = outcome == Terminal::cancelled;
      break;
    case Kind::terminal:
      accepted = false;
      break;
  }
  if (accepted) storedPhase_ = Phase::terminal(outcome);
  return accepted;
}

// Refuses an outcome that differs from the stored one, so a caller holding a stale outcome cannot
// publish it.
bool RecoveryOperationGate::claimPublication(Terminal outcome) {
  std::lock_guard lock(mutex_);
  if (!storedPhase_.isTerminal() || terminalPublished_ || storedPhase_ != Phase::terminal(outcome)) return false;
  terminalPublished_ = true;
  return true;
}

RecoveryOperationGate::Phase RecoveryOperationGate::phase() const {
  std::lock_guard lock(mutex_);
  return storedPhase_;
}

}  // namespace kestrune
