/*
 * Maps each diagnostic event to its logged name, category and level, turns failure kinds,
 * categories and levels into the texts written to the log, and writes records through one journal
 * sink. The lookup tables are arrays indexed by an enumeration's value, each paired with an array
 * listing the members in the same order, so a text found at one position names the member at that
 * position in the other. JournalDiagnosticRecorder::record looks up the event's traits, asks the
 * sink whether their level is enabled, and only then builds the message and its private fields.
 */
#include "shared/diagnostics.hpp"

#include <cstddef>
#include <string>

#include "platform/journal_log.hpp"
#include "shared/build_profile.hpp"

namespace kestrune {

namespace {

// One row of the event table: the name written as event=<name>, the category whose text goes with
// the entry, and the level that decides whether the entry is written at all.
struct EventTraits {
  std::string_view name;
  DiagnosticCategory category;
  DiagnosticLevel level;
};

// Indexed by the event's value; the order is the enumeration's order.
constexpr std::array<EventTraits, kDiagnosticEventCount> kEventTable{{
    {"app_started", DiagnosticCategory::lifecycle, DiagnosticLevel::info},              // appStarted
    {"media_operation_started", DiagnosticCategory::lifecycle, DiagnosticLevel::info},  // mediaOperationStarted
    {"media_teardown_started", DiagnosticCategory::lifecycle, DiagnosticLevel::info},   // mediaTeardownStarted
    {"media_state_cleared", DiagnosticCategory::lifecycle, DiagnosticLevel::info},      // mediaStateCleared
    {"device_refresh_requested", DiagnosticCategory::authorizationDevice,
     DiagnosticLevel::debug},  // deviceRefreshRequested
    {"device_refresh_completed", DiagnosticCategory::authorizationDevice,
     DiagnosticLevel::info},  // deviceRefreshCompleted
    {"authorization_requested", DiagnosticCategory::authorizationDevice,
     DiagnosticLevel::info},  // authorizationRequested
    {"authorization_succeeded", DiagnosticCategory::authorizationDevice,
     DiagnosticLevel::info},  // authorizationSucceeded
    {"authorization_failed", DiagnosticCategory::authorizationDevice, DiagnosticLevel::error},  // authorizationFailed
    {"new_scan_requested", DiagnosticCategory::scan, DiagnosticLevel::info},                    // newScanRequested
    {"fingerprint_completed", DiagnosticCategory::scan, DiagnosticLevel::info},                 // fingerprintCompleted
    {"fingerprint_incomplete", DiagnosticCategory::scan, DiagnosticLevel::error},               // fingerprintIncomplete
    {"fingerprint_failed", DiagnosticCategory::scan, DiagnosticLevel::error},                   // fingerprintFailed
    {"scan_started", DiagnosticCategory::scan, DiagnosticLevel::info},                          // scanStarted
    {"scan_pause_requested", DiagnosticCategory::scan, DiagnosticLevel::info},                  // scanPauseRequested
    {"scan_resume_requested", DiagnosticCategory::scan, DiagnosticLevel::info},                 // scanResumeRequested
    {"scan_paused", DiagnosticCategory::scan, DiagnosticLevel::info},                           // scanPaused
    {"scan_completed", DiagnosticCategory::scan, DiagnosticLevel::info},                        // scanCompleted
    {"scan_interrupted_catalog_saved", DiagnosticCategory::scan,
     DiagnosticLevel::defaultLevel},                                                    // scanInterruptedCatalogSaved
    {"scan_failed_initial", DiagnosticCategory::scan, DiagnosticLevel::error},          // scanFailedInitial
    {"scan_failed_resume", DiagnosticCategory::scan, DiagnosticLevel::error},           // scanFailedResume
    {"scan_cancelled_by_navigation", DiagnosticCategory::scan, DiagnosticLevel::info},  // scanCancelledByNavigation
    {"recovery_requested", DiagnosticCategory::recovery, DiagnosticLevel::info},        // recoveryRequested
    {"destination_validation_started", DiagnosticCategory::recovery,
     DiagnosticLevel::info},  // destinationValidationStarted
    {"destination_validation_failed", DiagnosticCategory::recovery,
     DiagnosticLevel::error},  // destinationValidationFailed
    {"destination_validation_succeeded", DiagnosticCategory::recovery,
     DiagnosticLevel::info},                                                      // destinationValidationSucceeded
    {"recovery_started", DiagnosticCategory::recovery, DiagnosticLevel::info},    // recoveryStarted
    {"recovery_completed", DiagnosticCategory::recovery, DiagnosticLevel::info},  // recoveryCompleted
    {"recovery_completed_with_failures", DiagnosticCategory::recovery,
     DiagnosticLevel::error},                                                     // recoveryCompletedWithFailures
    {"recovery_cancelled", DiagnosticCategory::recovery, DiagnosticLevel::info},  // recoveryCancelled
    {"recovery_cancel_requested", DiagnosticCategory::recovery, DiagnosticLevel::info},  // recoveryCancelRequested
    {"session_lookup_completed", DiagnosticCategory::sessions, DiagnosticLevel::debug},  // sessionLookupCompleted
    {"session_resume_accepted", DiagnosticCategory::sessions, DiagnosticLevel::info},    // sessionResumeAccepted
    {"session_resume_failed", DiagnosticCategory::sessions, DiagnosticLevel::error},     // sessionResumeFailed
    {"session_resume_refused_preserved", DiagnosticCategory::sessions,
     DiagnosticLevel::info},  // sessionResumeRefusedPreserved
    {"session_resume_refused_deleted", DiagnosticCategory::sessions,
     DiagnosticLevel::info},  // sessionResumeRefusedDeleted
    {"session_resume_refused_delete_uncertain", DiagnosticCategory::sessions,
     DiagnosticLevel::info},  // sessionResumeRefusedDeleteUncertain
    {"session_save_succeeded", DiagnosticCategory::sessions, DiagnosticLevel::info},         // sessionSaveSucceeded
    {"session_save_failed", DiagnosticCategory::sessions, DiagnosticLevel::error},           // sessionSaveFailed
    {"session_load_missing", DiagnosticCategory::sessions, DiagnosticLevel::info},           // sessionLoadMissing
    {"session_load_succeeded", DiagnosticCategory::sessions, DiagnosticLevel::info},         // sessionLoadSucceeded
    {"session_load_failed", DiagnosticCategory::sessions, DiagnosticLevel::error},           // sessionLoadFailed
    {"session_delete_succeeded", DiagnosticCategory::sessions, DiagnosticLevel::info},       // sessionDeleteSucceeded
    {"session_delete_failed", DiagnosticCategory::sessions, DiagnosticLevel::error},         // sessionDeleteFailed
    {"session_pruned", DiagnosticCategory::sessions, DiagnosticLevel::info},                 // sessionPruned
    {"xpc_client_prepared", DiagnosticCategory::xpc, DiagnosticLevel::info},                 // xpcClientPrepared
    {"xpc_client_rejected", DiagnosticCategory::xpc, DiagnosticLevel::error},                // xpcClientRejected
    {"xpc_connection_created", DiagnosticCategory::xpc, DiagnosticLevel::info},              // xpcConnectionCreated
    {"xpc_connection_interrupted", DiagnosticCategory::xpc, DiagnosticLevel::defaultLevel},  // xpcConnectionInterrupted
    {"xpc_connection_invalidated", DiagnosticCategory::xpc, DiagnosticLevel::defaultLevel},  // xpcConnectionInvalidated
    {"xpc_device_handoff_succeeded", DiagnosticCategory::xpc, DiagnosticLevel::info},  // xpcDeviceHandoffSucceeded
    {"xpc_device_handoff_failed", DiagnosticCategory::xpc, DiagnosticLevel::error},    // xpcDeviceHandoffFailed
    {"xpc_client_reset", DiagnosticCategory::xpc, DiagnosticLevel::info},              // xpcClientReset
    {"xpc_thumbnail_failed", DiagnosticCategory::xpc, DiagnosticLevel::error},         // xpcThumbnailFailed
    {"xpc_metadata_failed", DiagnosticCategory::xpc, DiagnosticLevel::error},          // xpcMetadataFailed
    {"xpc_service_started", DiagnosticCategory::xpc, DiagnosticLevel::info},           // xpcServiceStarted
    {"xpc_connection_accepted", DiagnosticCategory::xpc, DiagnosticLevel::info},       // xpcConnectionAccepted
    {"xpc_connection_rejected", DiagnosticCategory::xpc, DiagnosticLevel::error},      // xpcConnectionRejected
    {"xpc_device_handoff_accepted", DiagnosticCategory::xpc, DiagnosticLevel::info},   // xpcDeviceHandoffAccepted
    {"xpc_device_handoff_rejected", DiagnosticCategory::xpc, DiagnosticLevel::error},  // xpcDeviceHandoffRejected
    {"about_opened", DiagnosticCategory::ui, DiagnosticLevel::info},                   // aboutOpened
    {"preview_cache_clear_requested", DiagnosticCategory::ui, DiagnosticLevel::info},  // previewCacheClearRequested
    {"preview_cache_clear_failed", DiagnosticCategory::ui, DiagnosticLevel::error},    // previewCacheClearFailed
    {"destination_picker_presented", DiagnosticCategory::ui, DiagnosticLevel::debug},  // destinationPickerPresented
    {"destination_picker_cancelled", DiagnosticCategory::ui, DiagnosticLevel::info},   // destinationPickerCancelled
    {"destination_picker_accepted", DiagnosticCategory::ui, DiagnosticLevel::info},    // destinationPickerAccepted
    {"quicklook_requested", DiagnosticCategory::ui, DiagnosticLevel::debug},           // quickLookRequested
    {"open_requested", DiagnosticCategory::ui, DiagnosticLevel::debug},                // openRequested
    {"finder_reveal_requested", DiagnosticCategory::ui, DiagnosticLevel::debug},       // finderRevealRequested
    {"back_requested", DiagnosticCategory::ui, DiagnosticLevel::info},                 // backRequested
    {"update_check_requested", DiagnosticCategory::updates, DiagnosticLevel::info},    // updateCheckRequested
    {"update_check_completed", DiagnosticCategory::updates, DiagnosticLevel::info},    // updateCheckCompleted
}};

// Every event in the same order as the rows of kEventTable, so the event at position i has its
// traits in row i; allDiagnosticEvents() hands this array out for walking over all events.
constexpr std::array<DiagnosticEvent, kDiagnosticEventCount> kAllEvents{{
    DiagnosticEvent::appStarted,
    DiagnosticEvent::mediaOperationStarted,
    DiagnosticEvent::mediaTeardownStarted,
    DiagnosticEvent::mediaStateCleared,
    DiagnosticEvent::deviceRefreshRequested,
    DiagnosticEvent::deviceRefreshCompleted,
    DiagnosticEvent::authorizationRequested,
    DiagnosticEvent::authorizationSucceeded,
    DiagnosticEvent::authorizationFailed,
    DiagnosticEvent::newScanRequested,
    DiagnosticEvent::fingerprintCompleted,
    DiagnosticEvent::fingerprintIncomplete,
    DiagnosticEvent::fingerprintFailed,
    DiagnosticEvent::scanStarted,
    DiagnosticEvent::scanPauseRequested,
    DiagnosticEvent::scanResumeRequested,
    DiagnosticEvent::scanPaused,
    DiagnosticEvent::scanCompleted,
    DiagnosticEvent::scanInterruptedCatalogSaved,
    DiagnosticEvent::scanFailedInitial,
    DiagnosticEvent::scanFailedResume,
    DiagnosticEvent::scanCancelledByNavigation,
    DiagnosticEvent::recoveryRequested,
    DiagnosticEvent::destinationValidationStarted,
    DiagnosticEvent::destinationValidationFailed,
    DiagnosticEvent::destinationValidationSucceeded,
    DiagnosticEvent::recoveryStarted,
    DiagnosticEvent::recoveryCompleted,
    DiagnosticEvent::recoveryCompletedWithFailures,
    DiagnosticEvent::recoveryCancelled,
    DiagnosticEvent::recoveryCancelRequested,
    DiagnosticEvent::sessionLookupCompleted,
    DiagnosticEvent::sessionResumeAccepted,
    DiagnosticEvent::sessionResumeFailed,
    DiagnosticEvent::sessionResumeRefusedPreserved,
    DiagnosticEvent::sessionResumeRefusedDeleted,
    DiagnosticEvent::sessionResumeRefusedDeleteUncertain,
    DiagnosticEvent::sessionSaveSucceeded,
    DiagnosticEvent::sessionSaveFailed,
    DiagnosticEvent::sessionLoadMissing,
    DiagnosticEvent::sessionLoadSucceeded,
    DiagnosticEvent::sessionLoadFailed,
    DiagnosticEvent::sessionDeleteSucceeded,
    DiagnosticEvent::sessionDeleteFailed,
    DiagnosticEvent::sessionPruned,
    DiagnosticEvent::xpcClientPrepared,
    DiagnosticEvent::xpcClientRejected,
    DiagnosticEvent::xpcConnectionCreated,
    DiagnosticEvent::xpcConnectionInterrupted,
    DiagnosticEvent::xpcConnectionInvalidated,
    DiagnosticEvent::xpcDeviceHandoffSucceeded,
    DiagnosticEvent::xpcDeviceHandoffFailed,
    DiagnosticEvent::xpcClientReset,
    DiagnosticEvent::xpcThumbnailFailed,
    DiagnosticEvent::xpcMetadataFailed,
    DiagnosticEvent::xpcServiceStarted,
    DiagnosticEvent::xpcConnectionAccepted,
    DiagnosticEvent::xpcConnectionRejected,
    DiagnosticEvent::xpcDeviceHandoffAccepted,
    DiagnosticEvent::xpcDeviceHandoffRejected,
    DiagnosticEvent::aboutOpened,
    DiagnosticEvent::previewCacheClearRequested,
    DiagnosticEvent::previewCacheClearFailed,
    DiagnosticEvent::destinationPickerPresented,
    DiagnosticEvent::destinationPickerCancelled,
    DiagnosticEvent::destinationPickerAccepted,
    DiagnosticEvent::quickLookRequested,
    DiagnosticEvent::openRequested,
    DiagnosticEvent::finderRevealRequested,
    DiagnosticEvent::backRequested,
    DiagnosticEvent::updateCheckRequested,
    DiagnosticEvent::updateCheckCompleted,
}};

// text(DiagnosticFailureKind) indexes this array by the kind's value and failureKindFromText
// returns the kind at the same position in kAllFailureKinds, so both arrays must keep the
// enumeration's order; a text out of step would be written for one kind and read back as another.
constexpr std::array<std::string_view, kDiagnosticFailureKindCount> kFailureTexts{{
    "cancelled",
    "authorization",
    "open",
    "descriptor",
    "identity",
    "topology",
    "incomplete_fingerprint",
    "source_read",
    "destination_validation",
    "destination_write",
    "timeout",
    "interruption",
    "invalidation",
    "malformed_reply",
    "unavailable",
    "persistence",
    "unknown",
}};

// Same order as kFailureTexts: position i holds the kind whose text is kFailureTexts[i], e.g.
// position 7 pairs sourceRead with source_read.
constexpr std::array<DiagnosticFailureKind, kDiagnosticFailureKindCount> kAllFailureKinds{{
    DiagnosticFailureKind::cancelled,
    DiagnosticFailureKind::authorization,
    DiagnosticFailureKind::open,
    DiagnosticFailureKind::descriptor,
    DiagnosticFailureKind::identity,
    DiagnosticFailureKind::topology,
    DiagnosticFailureKind::incompleteFingerprint,
    DiagnosticFailureKind::sourceRead,
    DiagnosticFailureKind::destinationValidation,
    DiagnosticFailureKind::destinationWrite,
    DiagnosticFailureKind::timeout,
    DiagnosticFailureKind::interruption,
    DiagnosticFailureKind::invalidation,
    DiagnosticFailureKind::malformedReply,
    DiagnosticFailureKind::unavailable,
    DiagnosticFailureKind::persistence,
    DiagnosticFailureKind::unknown,
}};

// Indexed by a category's value; the string is what the sink receives as the category of each
// entry, e.g. authorizationDevice is written as authorization-device.
constexpr std::array<std::string_view, kDiagnosticCategoryCount> kCategoryTexts{{
    "lifecycle",
    "authorization-device",
    "scan",
    "recovery",
    "sessions",
    "xpc",
    "ui",
    "updates",
}};

// Same order as kCategoryTexts, handed out by allDiagnosticCategories().
constexpr std::array<DiagnosticCategory, kDiagnosticCategoryCount> kAllCategories{{
    DiagnosticCategory::lifecycle,
    DiagnosticCategory::authorizationDevice,
    DiagnosticCategory::scan,
    DiagnosticCategory::recovery,
    DiagnosticCategory::sessions,
    DiagnosticCategory::xpc,
    DiagnosticCategory::ui,
    DiagnosticCategory::updates,
}};

// Every per-event lookup in this file goes through here, so name, category and level always come
// from the same row, even for a value outside the table.
const EventTraits& traits(DiagnosticEvent event) noexcept {
  auto index = static_cast<std::size_t>(event);
  // An out-of-range value can only come from a cast; log it under a fixed, harmless entry
  // rather than read past the table.
  if (index >= kEventTable.size()) index = 0;
  // For an out-of-range value this is the app_started row: category lifecycle, level info.
  return kEventTable[index];
}

// record() passes the result both to the sink's enabled check and to its write, so the two always
// use the same level.
JournalLevel journalLevel(DiagnosticLevel value) noexcept {
  switch (value) {
    case DiagnosticLevel::debug:
      return JournalLevel::debug;
    case DiagnosticLevel::info:
      return JournalLevel::info;
    case DiagnosticLevel::defaultLevel:
      return JournalLevel::defaultLevel;
    case DiagnosticLevel::error:
      return JournalLevel::error;
  }
  // Reached only for a value outside the enumeration, which is then treated as the default level.
  return JournalLevel::defaultLevel;
}

}  // namespace

// Read from the event's row; e.g. scanFailedInitial gives scan_failed_initial, with category scan
// and level error.
std::string_view loggedName(DiagnosticEvent event) noexcept { return traits(event).name; }

// The category whose text record() passes to the sink with this event.
DiagnosticCategory category(DiagnosticEvent event) noexcept { return traits(event).category; }

// The level record() checks against the sink before formatting anything.
DiagnosticLevel level(DiagnosticEvent event) noexcept { return traits(event).level; }

// Returns the static array itself, valid for the whole program and in the table's order.
const std::array<DiagnosticEvent, kDiagnosticEventCount>& allDiagnosticEvents() noexcept { return kAllEvents; }

std::string_view text(DiagnosticFailureKind kind) noexcept {
  auto index = static_cast<std::size_t>(kind);
  // A value outside the array, possible only through a cast, is written as the text of the unknown
  // kind, so failureKindFromText reads it back as unknown.
  if (index >= kFailureTexts.size()) return "unknown";
  return kFailureTexts[index];
}

// Inverse of text(DiagnosticFailureKind) by linear, exact, case-sensitive search: "source_read"
// gives sourceRead, while "Source_Read" or "none", which record() writes for an absent failure,
// give no value.
std::optional<DiagnosticFailureKind> failureKindFromText(std::string_view value) noexcept {
  for (std::size_t i = 0; i < kFailureTexts.size(); ++i) {
    if (kFailureTexts[i] == value) return kAllFailureKinds[i];
  }
  return std::nullopt;
}

// Returns the static array, valid for the whole program, in the enumeration's order.
const std::array<DiagnosticFailureKind, kDiagnosticFailureKindCount>& allFailureKinds() noexcept {
  return kAllFailureKinds;
}

std::string_view text(DiagnosticCategory value) noexcept {
  auto index = static_cast<std::size_t>(value);
  // A value outside the array falls back to lifecycle, the first category, in step with traits()
  // sending an out-of-range event to the first row, whose category is also lifecycle.
  if (index >= kCategoryTexts.size()) return "lifecycle";
  return kCategoryTexts[index];
}

const std::array<DiagnosticCategory, kDiagnosticCategoryCount>& allDiagnosticCategories() noexcept {
  return kAllCategories;
}

// Level texts come from a switch rather than a table, so they do not depend on the enumeration's
// numeric values.
std::string_view text(DiagnosticLevel value) noexcept {
  switch (value) {
    case DiagnosticLevel::debug:
      return "debug";
    case DiagnosticLevel::info:
      return "info";
    case DiagnosticLevel::defaultLevel:
      return "default";
    case DiagnosticLevel::error:
      return "error";
  }
  // Reached only for a value outside the enumeration; it reads as default, matching what
  // journalLevel() picks for the same value.
  return "default";
}

// Every call returns the same recorder holding the same sink, created on the first call; debug
// entries are enabled in the sink only when the build is not a release build.
std::shared_ptr<JournalDiagnosticRecorder> JournalDiagnosticRecorder::shared() {
  // Function-local statics are initialised once even when many threads ask at once.
  static const std::shared_ptr<JournalDiagnosticRecorder> instance = std::make_shared<JournalDiagnosticRecorder>(
      std::make_shared<LiveJournalSink>(LiveJournalSink::programIdentifier(), "com.ambervale.thekestrune",
                                        /*debugEnabled=*/!isReleaseBuild()));
  return instance;
}

// Any JournalSink can be handed in; shared() passes the live journal sink.
JournalDiagnosticRecorder::JournalDiagnosticRecorder(std::shared_ptr<JournalSink> sink) : sink_(std::move(sink)) {}

// Every category goes to the one sink held here; the category is accepted but does not choose
// among sinks.
JournalSink& JournalDiagnosticRecorder::logger(DiagnosticCategory) const noexcept { return *sink_; }

// Example: event scanFailedInitial with failure sourceRead and no count is written at error level
// under category scan as event=scan_failed_initial, with private fields failure=source_read and
// count=-1.
void JournalDiagnosticRecorder::record(const DiagnosticRecord& record) {
  const EventTraits& entry = traits(record.event);
  JournalSink& sink = logger(entry.category);
  const JournalLevel journal = journalLevel(entry.level);
  // Checking before formatting means a level the sink has disabled costs no string building and
  // writes nothing.
  if (!sink.isEnabled(journal)) return;

  // An absent failure is written as none and an absent count as -1, so every entry carries both
  // fields.
  const std::string_view failure = record.failure ? text(*record.failure) : "none";
  const std::int64_t count = record.count.value_or(-1);
  // The try covers allocation while building the message and anything the sink's write throws.
  try {
    std::string message = "event=";
    message.append(entry.name);
    // The failure text and the count travel as named private fields, apart from the message, which
    // holds only the event name.
    const JournalPrivateField privateFields[] = {
        {"failure", failure},
        {"count", count},
    };
    // The category reaches the sink as its text, e.g. authorization-device rather than the
    // enumeration value.
    sink.write(text(entry.category), journal, message, privateFields);
  } catch (...) {
    // Recording never fails; an entry that cannot be formatted is dropped.
  }
}

}  // namespace kestrune
