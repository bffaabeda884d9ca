// The texts of the results screens, word for word.

#include <gtest/gtest.h>

#include <limits>

#include "catalog/byte_count_text.hpp"
#include "catalog/card_condition_text.hpp"
#include "catalog/recovery_outcome_summary.hpp"
#include "catalog/results_inspector_details.hpp"
#include "catalog/results_listing_summary.hpp"
#include "catalog/results_selection_summary.hpp"
#include "catalog_fixtures.hpp"

namespace kestrune {
namespace {

using testing::at;
using testing::file;
using testing::idFor;
using testing::listed;
using testing::meta;

// Decimal units of 1000. KB and MB round to whole units and one decimal, and GB to two: 1,250,000
// gives 1.3 MB, 3,456,000,000 gives 3.46 GB. Rounding carries into the next unit, so 999,500 gives
// 1 MB, not 1000 KB. Zero::word and Zero::number choose only how zero reads.
TEST(ByteCountText, FileStyleInDecimalUnits) {
  using Zero = ByteCountText::Zero;
  struct Case {
    std::uint64_t bytes;
    Zero zero;
    std::string expected;
  };
  const Case cases[] = {
      {0, Zero::word, "Zero bytes"},
      {0, Zero::number, "0 bytes"},
      {1, Zero::word, "1 byte"},
      {999, Zero::word, "999 bytes"},
      {1000, Zero::word, "1 KB"},
      {1499, Zero::word, "1 KB"},
      {999'499, Zero::word, "999 KB"},
      {999'500, Zero::word, "1 MB"},
      {1'250'000, Zero::word, "1.3 MB"},
      {3'456'000'000, Zero::word, "3.46 GB"},
      {2'000'000'000'000, Zero::word, "2 TB"},
      {std::numeric_limits<std::uint64_t>::max(), Zero::word, "9.22 EB"},  // held at the signed maximum
  };
  for (const auto& c : cases) EXPECT_EQ(ByteCountText::file(c.bytes, c.zero), c.expected) << c.bytes;
}

TEST(RecoveryOutcomeSummary, Titles) {
  RecoveryOutcomeSummary s;
  s.saved = 3;
  s.cancelled = true;
  // Cancellation decides the title before the saved count does. Otherwise the count picks
  // singular, plural or the nothing-recovered title.
  EXPECT_EQ(s.title(), "Recovery stopped");
  s.cancelled = false;
  EXPECT_EQ(s.title(), "Recovered 3 photos");
  s.saved = 1;
  EXPECT_EQ(s.title(), "Recovered 1 photo");
  s.saved = 0;
  EXPECT_EQ(s.title(), "No photos were recovered");
}

TEST(RecoveryOutcomeSummary, EverySentenceInOrderForOneAndForMany) {
  RecoveryOutcomeSummary one;
  one.saved = 1;
  one.savedAsIs = 1;
  one.duplicatesSkipped = 1;
  one.failed = 1;
  one.hiddenBySystem = 1;
  one.notAttempted = 1;
  one.cancelled = true;
  one.cloudSynced = true;
  one.folderName = "Card photos";
  // Sentences come in a fixed order: saved, saved as-is, duplicates, failures, hidden files, files
  // not attempted, then cloud. Each uses the singular form when its count is 1.
  EXPECT_EQ(one.message(),
            "Saved 1 photo to Card photos. "
            "1 of them is partial or could not be read, so it was saved as it is. "
            "1 exact duplicate was skipped. "
            "1 photo could not be saved. "
            "1 photo was saved but is hidden because its name starts with a dot. In most file managers, press "
            "Ctrl+H to show it. "
            "1 photo was not saved because you stopped recovery. "
            "This folder syncs to the cloud, so the photos will be uploaded.");

  RecoveryOutcomeSummary many = one;
  many.saved = 5;
  many.savedAsIs = 2;
  many.duplicatesSkipped = 3;
  many.failed = 4;
  many.hiddenBySystem = 6;
  many.notAttempted = 7;
  // With cancelled false, files not attempted are described as not tried after an error, not as
  // stopped by the user.
  many.cancelled = false;
  EXPECT_EQ(many.message(),
            "Saved 5 photos to Card photos. "
            "2 of them are partial or could not be read, so they were saved as they are. "
            "3 exact duplicates were skipped. "
            "4 photos could not be saved. "
            "6 photos were saved but are hidden because their names start with a dot. In most file managers, "
            "press Ctrl+H to show them. "
            "7 photos were not tried after an error. "
            "This folder syncs to the cloud, so the photos will be uploaded.");
}

TEST(RecoveryOutcomeSummary, NothingSavedLeavesOutTheCloudSentence) {
  RecoveryOutcomeSummary s;
  s.failed = 2;
  s.cloudSynced = true;
  s.requested = 2;
  s.folderName = "Out";
  EXPECT_EQ(s.title(), "No photos were recovered");
  // With nothing saved, the first sentence becomes "Nothing was saved to", and the cloud sentence
  // is dropped even though cloudSynced is set.
  EXPECT_EQ(s.message(), "Nothing was saved to Out. 2 photos could not be saved.");

  RecoveryOutcomeSummary stopped;
  stopped.saved = 3;
  stopped.cancelled = true;
  stopped.notAttempted = 4;
  stopped.folderName = "Out";
  EXPECT_EQ(stopped.title(), "Recovery stopped");
  // A stop with files saved gives the stopped title but a normal saved sentence.
  EXPECT_EQ(stopped.message(), "Saved 3 photos to Out. 4 photos were not saved because you stopped recovery.");
}

TEST(ResultsSelectionSummary, CountsOnlySelectedVisibleFiles) {
  const std::vector<RecoveredFile> visible = {file(1, "jpg", 1000), file(2, "jpg", 2000), file(3, "jpg", 500),
                                              file(4, "jpg", 250), file(5, "jpg", 250)};
  MetaMap metadata;
  metadata[idFor(1)] = meta("A", {}, Integrity::intact);
  metadata[idFor(2)] = meta("A", {}, Integrity::partial);
  metadata[idFor(3)] = meta("A", {}, Integrity::failed);
  metadata[idFor(4)] = meta("A", {}, Integrity::unknown);

  EXPECT_EQ(ResultsSelectionSummary::make(visible, {}, metadata), ResultsSelectionSummary{});
  const auto s =
      ResultsSelectionSummary::make(visible, {idFor(1), idFor(2), idFor(3), idFor(4), idFor(5), idFor(9)}, metadata);
  // The fields in order are count, total bytes, looks intact, partial, could not be read, not
  // checked.
  EXPECT_EQ(s, (ResultsSelectionSummary{5, 4000, 1, 1, 1, 2}));
  EXPECT_EQ(s.title(), "5 selected \u00B7 4 KB");
  EXPECT_EQ(s.breakdown(), "1 looks intact \u00B7 1 partial \u00B7 1 could not be read \u00B7 2 not checked");

  // The byte total stops at the largest value instead of wrapping past it.
  std::vector<RecoveredFile> huge = {file(1, "jpg", std::numeric_limits<std::uint64_t>::max()), file(2, "jpg", 5)};
  EXPECT_EQ(ResultsSelectionSummary::make(huge, {idFor(1), idFor(2)}, {}).totalBytes,
            std::numeric_limits<std::uint64_t>::max());
}

TEST(ResultsSelectionSummary, TitlesAndBreakdowns) {
  // The title uses the word form for zero, so an empty selection reads "Zero bytes".
  EXPECT_EQ((ResultsSelectionSummary{1, 1, 1, 0, 0, 0}).title(), "1 selected \u00B7 1 byte");
  EXPECT_EQ((ResultsSelectionSummary{0, 0, 0, 0, 0, 0}).title(), "0 selected \u00B7 Zero bytes");
  // Parts with a zero count are left out. "looks" becomes "look" for counts above one, and all
  // zeros give an empty breakdown.
  EXPECT_EQ((ResultsSelectionSummary{2, 0, 1, 0, 0, 1}).breakdown(), "1 looks intact \u00B7 1 not checked");
  EXPECT_EQ((ResultsSelectionSummary{9, 0, 3, 2, 4, 0}).breakdown(),
            "3 look intact \u00B7 2 partial \u00B7 4 could not be read");
  EXPECT_EQ((ResultsSelectionSummary{0, 0, 0, 0, 0, 0}).breakdown(), "");
}

TEST(ResultsInspectorDetails, RowsOfACarvedFileFromACard) {
  RecoveredFile f = file(7, "heic", 2'500'000);
  f.deviceOffset = 1'048'576;
  // With no metadata, every metadata row reads Unknown. A carved file reads "Not listed" for its
  // folder, and its origin row carries the origin detail as a fourth field.
  const auto rows = ResultsInspectorDetails::rows(f, nullptr, false, false, "en_US", "UTC");
  const std::vector<ResultsDetailRow> expected = {
      {"Type", "HEIC", false, std::nullopt},
      {"Size", "2.5 MB", false, std::nullopt},
      {"Taken", "Unknown", false, std::nullopt},
      {"Camera", "Unknown", false, std::nullopt},
      {"Serial", "Unknown", false, std::nullopt},
      {"Folder", "Not listed", false, std::nullopt},
      {"Listed as", "Found by scan only", false,
       "The card's directory does not list this photo. The scan found it by its contents, so it has a generated "
       "name."},
      {"Stored as", "One piece", false, std::nullopt},
      {"Found at", "0x100000", true, std::nullopt},
  };
  EXPECT_EQ(rows, expected);
}

TEST(ResultsInspectorDetails, RowsOfAListedFragmentedFileFromACopy) {
  RecoveredFile f = listed(3, "DSC_1.JPG", "", RecoveredFileOrigin::listedDeleted);
  f.size = 0;
  f.deviceOffset = 0;
  f.listedDate = at(1709647629);
  f.extents = std::vector<FileExtent>{{0, 1}, {10, 1}, {20, 1}};
  const FileMeta m = meta("EOS R5", "", Integrity::intact, 1709647629);
  // The third and fourth arguments set to true add two rows, Listed date and Bytes missing, for 11
  // in all. The fourth argument alone decides Yes or No, as the check just after shows.
  const auto rows = ResultsInspectorDetails::rows(f, &m, true, true, "en_US", "Europe/Berlin");
  ASSERT_EQ(rows.size(), 11U);
  // ICU writes a narrow no-break space before the day period in English.
  EXPECT_EQ(rows[2], (ResultsDetailRow{"Taken", "Mar 5, 2024, 3:07\u202FPM", false, std::nullopt}));
  EXPECT_EQ(rows[1].value, "Zero bytes");
  EXPECT_EQ(rows[3], (ResultsDetailRow{"Listed date", "Mar 5, 2024, 3:07\u202FPM", false, std::nullopt}));
  EXPECT_EQ(rows[4].value, "EOS R5");
  EXPECT_EQ(rows[5].value, "Unknown");  // an empty serial is not shown
  // An empty folder string on a listed file reads as the card's top level, unlike a missing
  // folder, which reads "Not listed".
  EXPECT_EQ(rows[6].value, "Top level of the card");
  EXPECT_EQ(rows[7].value, "Deleted but listed");
  // Three extents read as "3 pieces".
  EXPECT_EQ(rows[8].value, "3 pieces");
  EXPECT_EQ(rows[9].value, "0x0");
  EXPECT_EQ(rows[10], (ResultsDetailRow{"Bytes missing", "Yes", false, std::nullopt}));
  EXPECT_EQ(ResultsInspectorDetails::rows(f, &m, true, false, "en_US", "UTC")[10].value, "No");
  // takenText writes the locale's own medium date and short time. For German, that is
  // day.month.year with a 24-hour clock.
  EXPECT_EQ(ResultsInspectorDetails::takenText(at(1709647629), "de_DE", "UTC"), "05.03.2024, 14:07");
}

TEST(ResultsInspectorDetails, FolderAndStorageTexts) {
  RecoveredFile carvedWithFolder = file(1);
  carvedWithFolder.originalFolder = "DCIM";  // a carved file is never listed, whatever it carries
  EXPECT_EQ(ResultsInspectorDetails::folderText(carvedWithFolder), "Not listed");
  RecoveredFile listedNoFolder = listed(2, "a.jpg");
  listedNoFolder.originalFolder.reset();
  EXPECT_EQ(ResultsInspectorDetails::folderText(listedNoFolder), "Not listed");
  EXPECT_EQ(ResultsInspectorDetails::folderText(listed(3, "a.jpg", "DCIM/100CANON")), "DCIM/100CANON");

  RecoveredFile oneExtent = file(4);
  oneExtent.extents = std::vector<FileExtent>{{0, 1000}};
  // One extent and no extents both read "One piece".
  EXPECT_EQ(ResultsInspectorDetails::storedAsText(oneExtent), "One piece");
  EXPECT_EQ(ResultsInspectorDetails::storedAsText(file(5)), "One piece");
}

TEST(ResultsListingSummary, StatusLineAndOriginFilter) {
  // Truncation switches "read" to "partly read" in the status line.
  EXPECT_EQ(ResultsListingSummary::text(ListingSummary{.liveCount = 12, .deletedCount = 3, .truncated = false}, false),
            "Directory read: 12 listed, 3 deleted");
  EXPECT_EQ(ResultsListingSummary::text(ListingSummary{.liveCount = 12, .deletedCount = 3, .truncated = true}, true),
            "Directory partly read: 12 listed, 3 deleted");
  // With no listing, the second argument decides between the not-readable line and no line at all.
  EXPECT_EQ(ResultsListingSummary::text(std::nullopt, true), "Directory not readable: results come from the scan only");
  EXPECT_EQ(ResultsListingSummary::text(std::nullopt, false), std::nullopt);

  // The filter shows only when some listed origin has at least one file. Carved files alone, or a
  // listed origin with a count of zero, hide it.
  EXPECT_FALSE(ResultsListingSummary::showsFilter({{RecoveredFileOrigin::carved, 5}}));
  EXPECT_FALSE(
      ResultsListingSummary::showsFilter({{RecoveredFileOrigin::carved, 5}, {RecoveredFileOrigin::listedLive, 0}}));
  EXPECT_TRUE(
      ResultsListingSummary::showsFilter({{RecoveredFileOrigin::carved, 5}, {RecoveredFileOrigin::listedLive, 1}}));
}

TEST(CardConditionText, SentencesThatApply) {
  ProtectiveCopyConditionSummary clean;
  clean.totalBytes = 32'000'000'000;
  clean.readableBytes = 32'000'000'000;
  // With nothing unreadable or untried, only the first sentence is written.
  EXPECT_EQ(CardConditionText::describe(clean), "32 GB of 32 GB read cleanly.");

  ProtectiveCopyConditionSummary untried;
  untried.totalBytes = 2'000'000;
  untried.readableBytes = 0;
  untried.untriedBytes = 2'000'000;
  // Zero readable bytes is written as "0 bytes", not as the word form.
  EXPECT_EQ(CardConditionText::describe(untried), "0 bytes of 2 MB read cleanly. 2 MB not tried yet.");

  ProtectiveCopyConditionSummary damaged;
  damaged.totalBytes = 8'000'000;
  damaged.readableBytes = 7'000'000;
  damaged.unreadableBytes = 500'000;
  damaged.untriedBytes = 500'000;
  damaged.firstUnreadableOffset = 1'000'000;
  // The range runs from the first unreadable offset to the last unreadable end. With no end given,
  // it runs to the total of 8 MB.
  EXPECT_EQ(CardConditionText::describe(damaged),
            "7 MB of 8 MB read cleanly. 500 KB could not be read, between 1 MB and 8 MB from the start of the "
            "card. 500 KB not tried yet.");
  // Without a first offset, the range starts at 0 bytes, and the set end of 3 MB closes it.
  damaged.firstUnreadableOffset.reset();
  damaged.lastUnreadableEnd = 3'000'000;
  EXPECT_EQ(CardConditionText::describe(damaged),
            "7 MB of 8 MB read cleanly. 500 KB could not be read, between 0 bytes and 3 MB from the start of the "
            "card. 500 KB not tried yet.");
}

}  // namespace
}  // namespace kestrune
