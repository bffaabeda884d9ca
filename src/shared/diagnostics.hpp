#pragma once
// Privacy-safe diagnostics. An event carries no free text: only its fixed name, optionally one
// of seventeen fixed failure kinds, and optionally a count. Both programs (the application and
// the decode service) compile this same table, so an event has the same name, category and level
// whichever process logs it.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace kestrune {

class JournalSink;  // src/platform/journal_log.hpp

enum class DiagnosticEvent {
  appStarted,
  mediaOperationStarted,
  mediaTeardownStarted,
  mediaStateCleared,
  deviceRefreshRequested,
  deviceRefreshCompleted,
  authorizationRequested,
  authorizationSucceeded,
  authorizationFailed,
  newScanRequested,
  fingerprintCompleted,
  fingerprintIncomplete,
  fingerprintFailed,
  scanStarted,
  scanPauseRequested,
  scanResumeRequested,
  scanPaused,
  scanCompleted,
  scanInterruptedCatalogSaved,
  scanFailedInitial,
  scanFailedResume,
  scanCancelledByNavigation,
  recoveryRequested,
  destinationValidationStarted,
  destinationValidationFailed,
  destinationValidationSucceeded,
  recoveryStarted,
  recoveryCompleted,
  recoveryCompletedWithFailures,
  recoveryCancelled,
  recoveryCancelRequested,
  sessionLookupCompleted,
  sessionResumeAccepted,
  sessionResumeFailed,
  sessionResumeRefusedPreserved,
  sessionResumeRefusedDeleted,
  sessionResumeRefusedDeleteUncertain,
  sessionSaveSucceeded,
  sessionSaveFailed,
  sessionLoadMissing,
  sessionLoadSucceeded,
  sessionLoadFailed,
  sessionDeleteSucceeded,
  sessionDeleteFailed,
  sessionPruned,
  // "xpc": the connection to the decode service (a socket pair to its own process here).
  xpcClientPrepared,
  xpcClientRejected,
  xpcConnectionCreated,
  xpcConnectionInterrupted,
  xpcConnectionInvalidated,
  xpcDeviceHandoffSucceeded,
  xpcDeviceHandoffFailed,
  xpcClientReset,
  xpcThumbnailFailed,
  xpcMetadataFailed,
  xpcServiceStarted,
  xpcConnectionAccepted,
  xpcConnectionRejected,
  xpcDeviceHandoffAccepted,
  xpcDeviceHandoffRejected,
  aboutOpened,
  previewCacheClearRequested,
  previewCacheClearFailed,
  destinationPickerPresented,
  destinationPickerCancelled,
  destinationPickerAccepted,
  // "quickLook": the in-application preview; "finder": the file manager.
  quickLookRequested,
  openRequested,
  finderRevealRequested,
  backRequested,
  updateCheckRequested,
  updateCheckCompleted,
};

inline constexpr std::size_t kDiagnosticEventCount = 72;

enum class DiagnosticFailureKind {
  cancelled,
  authorization,
  open,
  descriptor,
  identity,
  topology,
  incompleteFingerprint,
  sourceRead,
  destinationValidation,
  destinationWrite,
  timeout,
  interruption,
  invalidation,
  malformedReply,
  unavailable,
  persistence,
  unknown,
};

inline constexpr std::size_t kDiagnosticFailureKindCount = 17;

enum class DiagnosticCategory {
  lifecycle,
  authorizationDevice,
  scan,
  recovery,
  sessions,
  xpc,  // the decode-service connection
  ui,
  updates,
};

inline constexpr std::size_t kDiagnosticCategoryCount = 8;

enum class DiagnosticLevel { debug, info, defaultLevel, error };

struct DiagnosticRecord {
  DiagnosticEvent event;
  std::optional<DiagnosticFailureKind> failure;
  std::optional<std::int64_t> count;

  friend bool operator==(const DiagnosticRecord&, const DiagnosticRecord&) = default;
};

// Every collaborator that records events receives one at construction. Implementations must
// accept record() from any thread at once and never fail.
class DiagnosticRecording {
 public:
  virtual ~DiagnosticRecording() = default;
  virtual void record(const DiagnosticRecord&) = 0;
};

// The event table.
std::string_view loggedName(DiagnosticEvent event) noexcept;
DiagnosticCategory category(DiagnosticEvent event) noexcept;
DiagnosticLevel level(DiagnosticEvent event) noexcept;
// Every event, in table order.
const std::array<DiagnosticEvent, kDiagnosticEventCount>& allDiagnosticEvents() noexcept;

// Failure kinds: text value, construction from text (unknown text → no value), listing in order.
std::string_view text(DiagnosticFailureKind kind) noexcept;
std::optional<DiagnosticFailureKind> failureKindFromText(std::string_view text) noexcept;
const std::array<DiagnosticFailureKind, kDiagnosticFailureKindCount>& allFailureKinds() noexcept;

// Category text: "lifecycle", "authorization-device", "scan", ...
std::string_view text(DiagnosticCategory category) noexcept;
const std::array<DiagnosticCategory, kDiagnosticCategoryCount>& allDiagnosticCategories() noexcept;

// Level text as the journal sink names it: "debug", "info", "default", "error".
std::string_view text(DiagnosticLevel level) noexcept;

// The production recorder. No mutable state; writes each record through a JournalSink:
// the event name as the public part, the failure text ("none" when absent) and the count
// (−1 when absent) as private values. Nothing is formatted for a disabled level.
class JournalDiagnosticRecorder final : public DiagnosticRecording {
 public:
  // The process-wide instance, writing to the live systemd-journal sink.
  static std::shared_ptr<JournalDiagnosticRecorder> shared();

  // A recorder over another sink (tests). The sink must not be null.
  explicit JournalDiagnosticRecorder(std::shared_ptr<JournalSink> sink);

  void record(const DiagnosticRecord& record) override;

  // The "log handle" of a category: here the sink shared by every category, since the
  // journal takes the category as a field of each entry.
  JournalSink& logger(DiagnosticCategory category) const noexcept;

 private:
  std::shared_ptr<JournalSink> sink_;
};

}  // namespace kestrune
