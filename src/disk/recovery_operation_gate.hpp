#pragma once
// Keeps one recovery's validation, writing, cancellation and outcome in order. The
// application model drives it from the main thread and from its recovery queue; every step
// is decided under one lock, and a terminal phase never changes again.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shared/diagnostics.hpp"

namespace kestrune {

class RecoveryOperationGate {
 public:
  enum class Terminal { cancelled, failed, completed, completedWithFailures };

  class Phase {
   public:
    enum class Kind { requested, validating, writing, terminal };

    static constexpr Phase requested() { return Phase(Kind::requested, Terminal::cancelled); }
    static constexpr Phase validating() { return Phase(Kind::validating, Terminal::cancelled); }
    static constexpr Phase writing() { return Phase(Kind::writing, Terminal::cancelled); }
    static constexpr Phase terminal(Terminal outcome) { return Phase(Kind::terminal, outcome); }

    constexpr Kind kind() const noexcept { return kind_; }
    constexpr bool isTerminal() const noexcept { return kind_ == Kind::terminal; }
    constexpr std::optional<Terminal> outcome() const noexcept {
      return isTerminal() ? std::optional<Terminal>(outcome_) : std::nullopt;
    }

    friend constexpr bool operator==(const Phase& a, const Phase& b) noexcept {
      return a.kind_ == b.kind_ && (a.kind_ != Kind::terminal || a.outcome_ == b.outcome_);
    }

   private:
    constexpr Phase(Kind kind, Terminal outcome) : kind_(kind), outcome_(outcome) {}
    Kind kind_;
    Terminal outcome_;  // meaningful only when terminal
  };

  // What a user's cancel did.
  enum class CancelResult {
    ignored,              // already cancelling, or the recovery had already ended
    requested,            // the flag is set; the running step stops at its next check
    cancelledImmediately  // nothing had started: the recovery is now terminal(cancelled)
  };

  // Shown when a recovery ends as cancelled before any write ("Model" table).
  static constexpr std::string_view kCancelledBeforeWritingText = "Recovery cancelled before any files were written.";
  static std::string cancelledBeforeWritingDescription();

  explicit RecoveryOperationGate(std::shared_ptr<DiagnosticRecording> diagnostics);

  RecoveryOperationGate(const RecoveryOperationGate&) = delete;
  RecoveryOperationGate& operator=(const RecoveryOperationGate&) = delete;

  // requested → validating, unless a cancellation was requested. False: do not validate.
  bool beginValidation();
  // validating → writing, unless a cancellation was requested. False: do not write.
  bool beginWriting();

  // The user's cancel. Records recoveryCancelRequested when it is accepted.
  CancelResult requestCancel();

  // Leaving the results for the picker, or quitting: a recovery that has not started writing
  // ends as cancelled at once; a writing one is asked to stop. True when the phase became
  // terminal here.
  bool cancelForNavigation();

  // The destination checks failed. The outcome the phase took (failed, or cancelled when a
  // cancellation was requested meanwhile), or nothing when the phase did not change.
  std::optional<Terminal> validationFailed();

  // The writer's cancellation check.
  bool isCancellationRequested() const;

  // The recovery work ended with an outcome. True when the phase took it; the caller then
  // hands it to the main thread for publication.
  bool finish(Terminal outcome);

  // True exactly once, for the outcome the phase ended with: the caller may publish it.
  bool claimPublication(Terminal outcome);

  Phase phase() const;

 private:
  std::shared_ptr<DiagnosticRecording> diagnostics_;
  mutable std::mutex mutex_;
  Phase storedPhase_ = Phase::requested();
  bool cancellationRequested_ = false;
  bool terminalPublished_ = false;
};

}  // namespace kestrune
