/*
 * Checks the diagnostic event table and the journal recorder that writes it. The table tests
 * compare the implementation's events, categories, levels and failure-kind texts against lists
 * written out here by table index. The recorder tests send records through
 * JournalDiagnosticRecorder into a recording sink, or into a live journal sink whose send callback
 * captures the fields. They then check each entry's category, level, public message and private
 * fields. The last tests cover the process-wide shared recorder and the in-memory
 * RecordingDiagnostics double used through the DiagnosticRecording interface.
 */
#include "shared/diagnostics.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "platform/journal_log.hpp"
#include "support/recording_diagnostics.hpp"

namespace kestrune {
namespace {

using testing::RecordingDiagnosticSink;

// The case names in declaration order, written out independently of the implementation's table
// so that a reordered enumeration or a mistyped name shows up here.
const std::vector<std::string> kCaseNames = {"appStarted",
                                             "mediaOperationStarted",
                                             "mediaTeardownStarted",
                                             "mediaStateCleared",
                                             "deviceRefreshRequested",
                                             "deviceRefreshCompleted",
                                             "authorizationRequested",
                                             "authorizationSucceeded",
                                             "authorizationFailed",
                                             "newScanRequested",
                                             "fingerprintCompleted",
                                             "fingerprintIncomplete",
                                             "fingerprintFailed",
                                             "scanStarted",
                                             "scanPauseRequested",
                                             "scanResumeRequested",
                                             "scanPaused",
                                             "scanCompleted",
                                             "scanInterruptedCatalogSaved",
                                             "scanFailedInitial",
                                             "scanFailedResume",
                                             "scanCancelledByNavigation",
                                             "recoveryRequested",
                                             "destinationValidationStarted",
                                             "destinationValidationFailed",
                                             "destinationValidationSucceeded",
                                             "recoveryStarted",
                                             "recoveryCompleted",
                                             "recoveryCompletedWithFailures",
                                             "recoveryCancelled",
                                             "recoveryCancelRequested",
                                             "sessionLookupCompleted",
                                             "sessionResumeAccepted",
                                             "sessionResumeFailed",
                                             "sessionResumeRefusedPreserved",
                                             "sessionResumeRefusedDeleted",
                                             "sessionResumeRefusedDeleteUncertain",
                                             "sessionSaveSucceeded",
                                             "sessionSaveFailed",
                                             "sessionLoadMissing",
                                             "sessionLoadSucceeded",
                                             "sessionLoadFailed",
                                             "sessionDeleteSucceeded",
                                             "sessionDeleteFailed",
                                             "sessionPruned",
                                             "xpcClientPrepared",
                                             "xpcClientRejected",
                                             "xpcConnectionCreated",
                                             "xpcConnectionInterrupted",
                                             "xpcConnectionInvalidated",
                                             "xpcDeviceHandoffSucceeded",
                                             "xpcDeviceHandoffFailed",
                                             "xpcClientReset",
                                             "xpcThumbnailFailed",
                                             "xpcMetadataFailed",
                                             "xpcServiceStarted",
                                             "xpcConnectionAccepted",
                                             "xpcConnectionRejected",
                                             "xpcDeviceHandoffAccepted",
                                             "xpcDeviceHandoffRejected",
                                             "aboutOpened",
                                             "previewCacheClearRequested",
                                             "previewCacheClearFailed",
                                             "destinationPickerPresented",
                                             "destinationPickerCancelled",
                                             "destinationPickerAccepted",
                                             "quickLookRequested",
                                             "openRequested",
                                             "finderRevealRequested",
                                             "backRequested",
                                             "updateCheckRequested",
                                             "updateCheckCompleted"};

// Builds the expected logged name by putting an underscore before each uppercase letter and
// lowering it, so "scanFailedResume" becomes "scan_failed_resume". A name starting with an
// uppercase letter would get a leading underscore; every entry in kCaseNames starts lowercase. The
// casts to unsigned char keep std::isupper and std::tolower defined for bytes above 127.
std::string lowerSnakeCase(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (std::isupper(static_cast<unsigned char>(c))) {
      out.push_back('_');
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Both lists must hold 72 names. Each event's numeric value must equal its position, so the table
// follows declaration order. Each logged name must be unique.
TEST(DiagnosticEventTable, LoggedNamesAreTheLowerSnakeCaseOfTheCaseNames) {
  ASSERT_EQ(kCaseNames.size(), 72u);
  ASSERT_EQ(allDiagnosticEvents().size(), 72u);
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < kCaseNames.size(); ++i) {
    const DiagnosticEvent event = allDiagnosticEvents()[i];
    // A mismatch here means allDiagnosticEvents() is not in enumeration order, which the category
    // and level tests below rely on when they address events by index.
    EXPECT_EQ(static_cast<std::size_t>(event), i);
    const std::string expected =
        kCaseNames[i] == "quickLookRequested" ? "quicklook_requested" : lowerSnakeCase(kCaseNames[i]);
    EXPECT_EQ(loggedName(event), expected) << "event " << i;
    // insert reports false in .second when the name is already in the set, so a second event
    // logging the same name fails here.
    EXPECT_TRUE(seen.insert(loggedName(event)).second) << "duplicate name " << loggedName(event);
  }
  // Pins the exception by enumerator, so it holds even if the name list above were edited.
  EXPECT_EQ(loggedName(DiagnosticEvent::quickLookRequested), "quicklook_requested");
}

// The runs tile indexes 0 to 71 with no gaps: 4 + 5 + 13 + 9 + 14 + 15 + 10 + 2 = 72 events. The
// test also checks the order of allDiagnosticCategories() and each category's text, including the
// hyphen in "authorization-device".
TEST(DiagnosticEventTable, CategoriesFollowTheTableInContiguousRuns) {
  // Each category owns one run of events: [first, last] by table index.
  const std::vector<std::tuple<DiagnosticCategory, std::size_t, std::size_t, std::string_view>> runs = {
      {DiagnosticCategory::lifecycle, 0, 3, "lifecycle"},
      {DiagnosticCategory::authorizationDevice, 4, 8, "authorization-device"},
      {DiagnosticCategory::scan, 9, 21, "scan"},
      {DiagnosticCategory::recovery, 22, 30, "recovery"},
      {DiagnosticCategory::sessions, 31, 44, "sessions"},
      {DiagnosticCategory::xpc, 45, 59, "xpc"},
      {DiagnosticCategory::ui, 60, 69, "ui"},
      {DiagnosticCategory::updates, 70, 71, "updates"},
  };
  ASSERT_EQ(allDiagnosticCategories().size(), runs.size());
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const auto& [expected, first, last, name] = runs[r];
    EXPECT_EQ(allDiagnosticCategories()[r], expected);
    EXPECT_EQ(text(expected), name);
    // Both bounds are inclusive, so the lifecycle run {0, 3} covers appStarted through
    // mediaStateCleared.
    for (std::size_t i = first; i <= last; ++i) {
      EXPECT_EQ(category(allDiagnosticEvents()[i]), expected) << "event " << i;
    }
  }
}

// Levels are listed by table index. Index 4 (deviceRefreshRequested) is debug, 18
// (scanInterruptedCatalogSaved) is defaultLevel, and 8 (authorizationFailed) is error. Every index
// not listed is info.
TEST(DiagnosticEventTable, LevelsAreInfoExceptTheListedEvents) {
  const std::set<std::size_t> debug = {4, 31, 63, 66, 67, 68};
  const std::set<std::size_t> defaultLevel = {18, 48, 49};
  const std::set<std::size_t> error = {8, 11, 12, 19, 20, 24, 28, 33, 38, 41, 43, 46, 51, 53, 54, 57, 59, 62};
  for (std::size_t i = 0; i < 72; ++i) {
    DiagnosticLevel expected = DiagnosticLevel::info;
    // The three sets share no index, so the order of these overrides does not change the result.
    if (debug.contains(i)) expected = DiagnosticLevel::debug;
    if (defaultLevel.contains(i)) expected = DiagnosticLevel::defaultLevel;
    if (error.contains(i)) expected = DiagnosticLevel::error;
    EXPECT_EQ(level(allDiagnosticEvents()[i]), expected) << "event " << i;
  }
}

// texts is indexed by the kind's numeric value. Each text must also parse back to the same kind,
// so text and failureKindFromText stay inverse.
TEST(DiagnosticFailureKind, EveryKindRoundTripsThroughItsText) {
  const std::vector<std::string_view> texts = {"cancelled",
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
                                               "unknown"};
  ASSERT_EQ(allFailureKinds().size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const DiagnosticFailureKind kind = allFailureKinds()[i];
    EXPECT_EQ(static_cast<std::size_t>(kind), i);
    EXPECT_EQ(text(kind), texts[i]);
    EXPECT_EQ(failureKindFromText(text(kind)), kind);
  }
}

// Only the exact text parses. Camel case, upper case, a trailing space, the empty string and
// "none" all give nullopt. "none" is what the recorder writes for an absent failure, so it must
// never read back as a kind.
TEST(DiagnosticFailureKind, OnlyTheExactTextConstructsAKind) {
  EXPECT_EQ(failureKindFromText("source_read"), DiagnosticFailureKind::sourceRead);
  for (std::string_view unknown : {"sourceRead", "SOURCE_READ", "source_read ", "", "none"}) {
    EXPECT_EQ(failureKindFromText(unknown), std::nullopt) << unknown;
  }
}

// sink is declared before recorder, so it is built first and the recorder receives a live pointer.
// The test keeps its own handle to read back what was written.
class RecorderTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingDiagnosticSink> sink = std::make_shared<RecordingDiagnosticSink>();
  JournalDiagnosticRecorder recorder{sink};
};

// With neither failure nor count, the entry still carries both private fields, filled with the
// placeholders "none" and "-1". Event 67 is debug in the level table, which gives the debug
// journal level here.
TEST_F(RecorderTest, QuickLookWithoutDetailsWritesOneDebugEntryInUi) {
  recorder.record({DiagnosticEvent::quickLookRequested, std::nullopt, std::nullopt});

  const auto entries = sink->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].category, "ui");
  EXPECT_EQ(entries[0].level, JournalLevel::debug);
  EXPECT_EQ(entries[0].publicMessage, "event=quicklook_requested");
  EXPECT_EQ(entries[0].privateField("failure"), "none");
  EXPECT_EQ(entries[0].privateField("count"), "-1");
}

// scanFailedResume is index 20, which the level table maps to error. The private fields keep a
// fixed order: failure first, then count.
TEST_F(RecorderTest, ScanFailedResumeCarriesItsFailureAndCountAsPrivateValues) {
  recorder.record({DiagnosticEvent::scanFailedResume, DiagnosticFailureKind::sourceRead, 3});

  const auto entries = sink->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].category, "scan");
  EXPECT_EQ(entries[0].level, JournalLevel::error);
  EXPECT_EQ(entries[0].publicMessage, "event=scan_failed_resume");
  // The failure and the count never go into the public message.
  ASSERT_EQ(entries[0].privateFields.size(), 2u);
  EXPECT_EQ(entries[0].privateFields[0], (std::pair<std::string, std::string>{"failure", "source_read"}));
  EXPECT_EQ(entries[0].privateFields[1], (std::pair<std::string, std::string>{"count", "3"}));
}

// Records every event with count 0. journalLevels is indexed by the DiagnosticLevel value, so it
// assumes the enumeration order debug, info, defaultLevel, error.
TEST_F(RecorderTest, EveryEventIsWrittenWithItsTableCategoryAndLevel) {
  for (DiagnosticEvent event : allDiagnosticEvents()) recorder.record({event, std::nullopt, 0});
  const auto entries = sink->entries();
  ASSERT_EQ(entries.size(), 72u);
  const std::vector<JournalLevel> journalLevels = {JournalLevel::debug, JournalLevel::info, JournalLevel::defaultLevel,
                                                   JournalLevel::error};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const DiagnosticEvent event = allDiagnosticEvents()[i];
    EXPECT_EQ(entries[i].publicMessage, "event=" + std::string(loggedName(event)));
    EXPECT_EQ(entries[i].category, text(category(event)));
    EXPECT_EQ(entries[i].level, journalLevels[static_cast<std::size_t>(level(event))]);
  }
}

// This sink enables every level except debug. The recorder asks the sink once whether the level is
// enabled, and it writes no entry for openRequested, a debug event.
TEST(Recorder, WritesNothingForALevelTheSinkHasDisabled) {
  auto sink = std::make_shared<RecordingDiagnosticSink>(
      std::set<JournalLevel>{JournalLevel::info, JournalLevel::defaultLevel, JournalLevel::error});
  JournalDiagnosticRecorder recorder(sink);

  recorder.record({DiagnosticEvent::openRequested, std::nullopt, std::nullopt});  // debug
  EXPECT_TRUE(sink->entries().empty());
  EXPECT_EQ(sink->enabledChecks(), 1);

  recorder.record({DiagnosticEvent::appStarted, std::nullopt, std::nullopt});  // info
  EXPECT_EQ(sink->entries().size(), 1u);
}

// The live sink hands its journal fields to the callback, and the callback's return value of 0 is
// passed back as the send result. The message names the event and shows "<private>" in place of
// the failure and count. PRIORITY=3 is the syslog error priority. The loop checks that neither
// value appears in any field; 987654 is distinctive enough not to occur by chance.
TEST(Recorder, LiveSinkSendsOnlyTheEventNameAndPlaceholders) {
  std::vector<std::vector<std::string>> sent;
  auto sink = std::make_shared<LiveJournalSink>("thekestrune", "com.ambervale.thekestrune", /*debugEnabled=*/true,
                                                [&](const std::vector<std::string>& fields) {
                                                  sent.push_back(fields);
                                                  return 0;
                                                });
  JournalDiagnosticRecorder recorder(sink);
  recorder.record({DiagnosticEvent::scanFailedResume, DiagnosticFailureKind::sourceRead, 987654});

  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (std::vector<std::string>{"MESSAGE=event=scan_failed_resume failure=<private> count=<private>",
                                               "PRIORITY=3", "SYSLOG_IDENTIFIER=thekestrune",
                                               "SUBSYSTEM=com.ambervale.thekestrune", "CATEGORY=scan"}));
  for (const auto& field : sent[0]) {
    EXPECT_EQ(field.find("source_read"), std::string::npos);
    EXPECT_EQ(field.find("987654"), std::string::npos);
  }
}

// Two calls must return the same pointer. Recording through it must not throw, whatever journal
// the machine has.
TEST(Recorder, SharedIsOneProcessWideInstance) {
  auto first = JournalDiagnosticRecorder::shared();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, JournalDiagnosticRecorder::shared());
  // Works whether or not a journal is running on this machine.
  first->record({DiagnosticEvent::appStarted, std::nullopt, std::nullopt});
}

// Records are kept in call order with their counts: the second record's count reads back as 12.
// contains reports only events that were actually recorded.
TEST(Recorder, RecordingDiagnosticsKeepsRecordsInOrder) {
  testing::RecordingDiagnostics recording;
  DiagnosticRecording& interface = recording;
  interface.record({DiagnosticEvent::scanStarted, std::nullopt, std::nullopt});
  interface.record({DiagnosticEvent::scanCompleted, std::nullopt, 12});
  EXPECT_EQ(recording.events(),
            (std::vector<DiagnosticEvent>{DiagnosticEvent::scanStarted, DiagnosticEvent::scanCompleted}));
  EXPECT_EQ(recording.records()[1].count, 12);
  EXPECT_TRUE(recording.contains(DiagnosticEvent::scanCompleted));
  EXPECT_FALSE(recording.contains(DiagnosticEvent::appStarted));
}

}  // namespace
}  // namespace kestrune
