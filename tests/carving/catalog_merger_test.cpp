/*
 * Unit tests for CatalogMerger, which takes a filesystem catalog and enriches each carved hit: it
 * drops hits lying in later pieces of live chained files, and otherwise may attach a live or
 * deleted listing's name, folder, date, size and extents. Where a listed size or set of pieces is
 * taken, the merger reads the image to see whether the family's structure ends where the listing
 * says, and only then marks the record clean. Each test builds a zero-filled image with place or
 * scatter, a FAT32 catalog with mergerOf and a hit with hit, then compares Outcome, the fields
 * enrich may change. Reads are paid from an EnrichmentBudget through BudgetedReader, and
 * ScriptedReader lets tests fail reads or assert that none happened.
 */
#include "carving/catalog_merger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <tuple>

#include "carving/budgeted_reader.hpp"
#include "carving/carving_fixtures.hpp"
#include "carving/enrichment_budget.hpp"
#include "support/memory_reader.hpp"
#include "support/scripted_reader.hpp"

namespace kestrune {
namespace {

using Family = CatalogMerger::Family;
using Listing = FilesystemRecord::Listing;
using Resolution = FilesystemExtentResolution;
using testing::jpegFile;
using testing::MemoryReader;
using testing::place;
using testing::ScriptedReader;

// 1 MiB, used for the 256 MiB size limit and for sources that claim far more bytes than they hold.
constexpr std::uint64_t kMiB = 1'048'576;

FilesystemClock::Instant at(double seconds) { return FilesystemClock::instant(seconds); }

// A listing with chained resolution, a fixed modified date and folder DCIM/100CANON unless the
// caller gives others; extents are stored as passed, even when they disagree with size.
FilesystemRecord listing(std::string name, std::uint64_t size, Listing kind, std::vector<FileExtent> extents,
                         Resolution resolution = Resolution::chain,
                         std::optional<FilesystemClock::Instant> modified = at(1'600'000'000),
                         std::vector<std::string> folder = {"DCIM", "100CANON"}) {
  FilesystemRecord record;
  record.name = std::move(name);
  record.folder = std::move(folder);
  record.size = size;
  record.listing = kind;
  record.modified = modified;
  record.extents = std::move(extents);
  record.resolution = resolution;
  return record;
}

// A listing held in a single extent of exactly its size, at offset, marked assumedContiguous.
FilesystemRecord contiguous(std::string name, std::uint64_t offset, std::uint64_t size, Listing kind,
                            std::optional<FilesystemClock::Instant> modified = at(1'600'000'000)) {
  return listing(std::move(name), size, kind, {{offset, size}}, Resolution::assumedContiguous, modified);
}

// A merger over a FAT32 catalog holding just these records, in the given order, which some tests
// rely on.
CatalogMerger mergerOf(std::vector<FilesystemRecord> records) {
  return CatalogMerger(
      FilesystemCatalog(FilesystemCatalog::Kind::fat32, std::nullopt, 0, 512, std::move(records), false));
}

// A carved hit with a fresh random id and no listing data, so any name, folder, date or extents on
// the result came from the merger.
RecoveredFile hit(std::string ext, std::uint64_t offset, std::uint64_t size, bool clean) {
  RecoveredFile file;
  file.id = Uuid::random();
  file.index = 1;
  file.label = "photo";
  file.ext = std::move(ext);
  file.deviceOffset = offset;
  file.size = size;
  file.structuralClean = clean;
  return file;
}

// Every field the merger may change; the id alone decides RecoveredFile equality.
struct Outcome {
  // The default matches a record the merger left as carved.
  RecoveredFileOrigin origin = RecoveredFileOrigin::carved;
  std::uint64_t size = 0;
  bool clean = false;
  std::optional<std::string> name;
  std::optional<std::string> folder;
  std::optional<RecoveredFile::Date> date;
  std::optional<std::vector<FileExtent>> extents;
  // Defaulted equality compares every field, so a test sees any change enrich made, unlike
  // RecoveredFile's id-only equality.
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome outcomeOf(const RecoveredFile& file) {
  return Outcome{file.origin,         file.size,       file.structuralClean, file.originalName,
                 file.originalFolder, file.listedDate, file.extents};
}

// Only a name for outcomeOf, so an expectation reads as "enrich changed nothing".
Outcome unchanged(const RecoveredFile& file) { return outcomeOf(file); }

// Printer used by gtest in failure messages; missing name, folder or extents print as "-".
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "{" << rawValue(o.origin) << " +" << o.size << (o.clean ? " clean" : "") << " name=" << o.name.value_or("-")
     << " folder=" << o.folder.value_or("-") << " extents=";
  if (o.extents) {
    for (const auto& e : *o.extents) os << "(" << e.offset << "," << e.length << ")";
  } else {
    os << "-";
  }
  return os << "}";
}

// Splits `file` into pieces of the given lengths (the last takes the rest), placed at the
// given offsets of `image`; gives the extents.
std::vector<FileExtent> scatter(Bytes& image, const Bytes& file, const std::vector<std::uint64_t>& offsets,
                                const std::vector<std::uint64_t>& lengths) {
  // Example: a 3,000-byte file with offsets {4096, 20480, 40960} and lengths {1024, 1024} gives
  // pieces (4096,1024), (20480,1024), (40960,952). lengths needs one entry fewer than offsets;
  // place grows the image when a piece runs past its end.
  std::vector<FileExtent> extents;
  std::uint64_t taken = 0;
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    // The last piece takes whatever is left, so the pieces always add up to the file's size.
    const std::uint64_t length = i + 1 < offsets.size() ? lengths[i] : file.size() - taken;
    place(image, offsets[i],
          Bytes(file.begin() + static_cast<std::ptrdiff_t>(taken),
                file.begin() + static_cast<std::ptrdiff_t>(taken + length)));
    extents.push_back({offsets[i], length});
    taken += length;
  }
  return extents;
}

// A camera-style JPEG: a complete first image, then a second one after its end of image.
Bytes jpegWithTrailer(std::size_t first, std::size_t second) {
  // The first image's end-of-image marker sits at first - 2, and the whole file is first + second
  // bytes long.
  Bytes out = jpegFile(first);
  const Bytes preview = jpegFile(second);
  out.insert(out.end(), preview.begin(), preview.end());
  return out;
}

// ---------------------------------------------------------------------------------------
// Rules that need no reads.

TEST(CatalogMergerTest, WithoutACatalogEveryHitComesBackUnchanged) {
  // With no catalog there is nothing to match or drop, so each hit, clean or not, comes back with
  // the same id and fields, without a read or a charge.
  const CatalogMerger merger(std::nullopt);
  auto reader = ScriptedReader::make(MemoryReader::make(Bytes(4096, 0)));
  auto budget = EnrichmentBudget::make();
  for (const bool clean : {true, false}) {
    const RecoveredFile file = hit("jpg", 512, 1000, clean);
    const auto result = merger.enrich(file, reader, budget);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->id, file.id);
    EXPECT_EQ(outcomeOf(*result), unchanged(file));
  }
  EXPECT_TRUE(merger.liveDataRanges().empty());
  EXPECT_EQ(reader->callCount(), 0u);
  EXPECT_EQ(budget->spent(), 0u);
}

// First pieces never count, nor deleted listings, listings resolved by contiguousFlag,
// single-piece files, empty pieces or pieces whose end overflows. A's (5000,100) and (5100,100)
// touch and merge into [5000,5200); B's [5150,5350) overlaps that and stretches it to 5350; C
// keeps only [9500,9600).
TEST(CatalogMergerTest, LiveDataRangesCoverOnlyLaterPiecesOfChainedLiveFiles) {
  const auto merger = mergerOf({
      listing("A.JPG", 300, Listing::live, {{1000, 100}, {5000, 100}, {5100, 100}}),  // touching pieces merge
      listing("B.JPG", 200, Listing::live, {{2000, 100}, {5150, 200}}),               // overlaps A's last piece
      listing("C.JPG", 200, Listing::live, {{3000, 100}, {9000, 0}, {9500, 100}}),    // empty piece skipped
      listing("D.JPG", 200, Listing::deleted, {{4000, 100}, {7000, 100}}),            // deleted
      listing("E.JPG", 200, Listing::live, {{4500, 100}, {8000, 100}}, Resolution::contiguousFlag),
      listing("F.JPG", 100, Listing::live, {{6000, 100}}),                         // one piece
      listing("G.JPG", 200, Listing::live, {{100, 100}, {UINT64_MAX - 10, 100}}),  // end overflows
  });
  EXPECT_THAT(merger.liveDataRanges(), ::testing::ElementsAre(CatalogMerger::LiveDataRange{5000, 5350},
                                                              CatalogMerger::LiveDataRange{9500, 9600}));

  // Ranges are half-open: 5349 is inside and 5350 is not, and 9599 is inside while 9600 is not.
  const std::vector<std::pair<std::uint64_t, bool>> cases = {
      {0, false},   {1000, false}, {1099, false}, {4999, false},       {5000, true},  {5200, true},
      {5349, true}, {5350, false}, {6000, false}, {7000, false},       {8000, false}, {9499, false},
      {9500, true}, {9599, true},  {9600, false}, {UINT64_MAX, false},
  };
  for (const auto& [offset, expected] : cases) EXPECT_EQ(merger.isLiveFileData(offset), expected) << offset;
}

// OWN starts at 0 and owns [0,1024) and [3072,4096); CROSS starts at 3584, inside OWN's second
// piece.
TEST(CatalogMergerTest, TheFirstLiveListedStartInsideASpanEndsIt) {
  // A file at 0 listed live in two pieces, with another live file's start inside its second
  // piece; a deleted listing and an empty live file; two live files further on.
  const CatalogMerger merger = mergerOf({
      listing("OWN.HEIC", 2048, Listing::live, {{0, 1024}, {3072, 1024}}),
      contiguous("CROSS.JPG", 3584, 512, Listing::live),
      contiguous("OLD.JPG", 1024, 512, Listing::deleted),
      listing("EMPTY.TXT", 0, Listing::live, {{1536, 512}}),
      contiguous("NOTE.TXT", 5120, 1024, Listing::live),
      contiguous("NEXT.JPG", 8192, 4096, Listing::live),
  });
  // liveStartWithin(from, to) must give the first live listing start found in the span, or
  // nullopt.
  struct Case {
    const char* name;
    std::uint64_t from;
    std::uint64_t to;
    std::optional<std::uint64_t> expected;
  };
  // From 0 the hit is OWN's own start, so CROSS at 3584 lies in its own clusters and NOTE at 5120
  // is first. Starting at 1024, no listing begins there, so CROSS counts. The span's end is
  // excluded (0..3584 and 5120..8192 give nothing), and so is its start (from 5120 gives 8192).
  // EMPTY has size 0 and OLD is deleted, so neither counts.
  const Case cases[] = {
      {"a start inside the hit's own listed clusters is passed over", 0, 16384, 5120},
      {"deleted and empty listings say nothing", 0, 3584, std::nullopt},
      {"a start inside another file's clusters counts", 1024, 16384, 3584},
      {"the hit's own start is never its end", 5120, 16384, 8192},
      {"a span that ends where a file starts", 5120, 8192, std::nullopt},
      {"past every listed start", 8192, 1'000'000, std::nullopt},
      {"an empty span", 4096, 4096, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(merger.liveStartWithin(c.from, c.to), c.expected) << c.name;
  }
  // Without a catalog no listing can start anywhere.
  EXPECT_EQ(CatalogMerger(std::nullopt).liveStartWithin(0, 16384), std::nullopt);
}

// Extensions match without regard to case but with no trimming, so "jpg " has no family, nor does
// an empty string.
TEST(CatalogMergerTest, FamiliesAndSavableFolders) {
  const std::vector<std::pair<std::string, std::optional<Family>>> families = {
      {"jpg", Family::jpeg},    {"JPG", Family::jpeg},    {"Jpeg", Family::jpeg},    {"jpe", Family::jpeg},
      {"png", Family::png},     {"hif", Family::isoBmff}, {"HEIC", Family::isoBmff}, {"cr3", Family::isoBmff},
      {"nef", Family::tiffRaw}, {"RAF", Family::tiffRaw}, {"tif", Family::tiffRaw},  {"mov", std::nullopt},
      {"", std::nullopt},       {"jpg ", std::nullopt},   {"gif", std::nullopt},
  };
  for (const auto& [ext, expected] : families) EXPECT_EQ(CatalogMerger::family(ext), expected) << ext;

  // Each folder segment may have at most 255 bytes and must not be empty, "." or "..", or hold '/'
  // or NUL. Joined with '/', the whole path may have at most 1023 bytes: four 255-byte segments
  // give 4 × 255 + 3 = 1023. An empty folder list gives "".
  const std::string longest(255, 'a');
  const std::vector<std::pair<std::vector<std::string>, std::optional<std::string>>> folders = {
      {{"DCIM", "100CANON"}, "DCIM/100CANON"},
      {{}, ""},
      {{"DCIM", ".."}, std::nullopt},
      {{"."}, std::nullopt},
      {{"DCIM", ""}, std::nullopt},
      {{"a/b"}, std::nullopt},
      {{std::string("a\0b", 3)}, std::nullopt},
      {{longest}, longest},
      {{longest + "a"}, std::nullopt},
      {{longest, longest, longest, longest}, longest + "/" + longest + "/" + longest + "/" + longest},  // 1023
      {{longest, longest, longest, longest + "a"}, std::nullopt},                                       // 1024 + 1
      {{longest, longest, longest, longest, "b"}, std::nullopt},
  };
  for (std::size_t i = 0; i < folders.size(); ++i) {
    EXPECT_EQ(CatalogMerger::savableFolder(folders[i].first), folders[i].second) << i;
  }
}

// Against a hit of 1,000,000 bytes. Clean: a listing must be no smaller than the hit and at most
// 65,536 bytes larger; one of equal size comes before the rest, then the latest date wins, and any
// date beats none. Not clean: listings no larger than the hit are taken if there are any,
// otherwise all of them, and the latest date wins. A tie at the top, or no listing, gives no pick.
TEST(CatalogMergerTest, ChoosingADeletedListing) {
  const auto named = [](std::string name, std::uint64_t size, std::optional<double> date) {
    return contiguous(std::move(name), 0, size, Listing::deleted,
                      date ? std::optional(at(*date)) : std::optional<FilesystemClock::Instant>());
  };
  struct Case {
    const char* what;
    bool clean;
    std::vector<FilesystemRecord> records;
    std::optional<std::string> picked;
  };
  const std::vector<Case> cases = {
      {"clean: equal size first", true, {named("A", 1'000'000, 1), named("B", 1'040'000, 2)}, "A"},
      {"clean: within 64 KiB", true, {named("A", 1'040'000, 1), named("B", 1'070'000, 2)}, "A"},
      {"clean: exactly 64 KiB larger", true, {named("A", 1'065'536, 1)}, "A"},
      {"clean: one byte past 64 KiB", true, {named("A", 1'065'537, 1)}, std::nullopt},
      {"clean: smaller never", true, {named("A", 999'999, 1)}, std::nullopt},
      {"clean: same size and date", true, {named("A", 1'040'000, 5), named("B", 1'040'000, 5)}, std::nullopt},
      {"clean: latest date wins", true, {named("A", 1'040'000, 5), named("B", 1'050'000, 6)}, "B"},
      {"clean: any date beats none", true, {named("A", 1'000'000, std::nullopt), named("B", 1'000'000, -1e10)}, "B"},
      {"clean: two without dates",
       true,
       {named("A", 1'000'000, std::nullopt), named("B", 1'000'000, std::nullopt)},
       std::nullopt},
      {"not clean: at most carved", false, {named("A", 900'000, 1), named("B", 1'100'000, 2)}, "A"},
      {"not clean: else all", false, {named("A", 1'100'000, 1), named("B", 1'200'000, 2)}, "B"},
      {"not clean: tie among all", false, {named("A", 1'100'000, 2), named("B", 1'200'000, 2)}, std::nullopt},
      {"empty", true, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto picked = CatalogMerger::chooseDeleted(c.records, hit("jpg", 0, 1'000'000, c.clean));
    EXPECT_EQ(picked ? std::optional(picked->name) : std::nullopt, c.picked) << c.what;
  }
}

// The limit is 1 GiB; each charge counts at least 4096 bytes (10 → 4096, -5 → 4096, 10,000 →
// 10,000), and a charge that would pass the limit is refused and not recorded.
TEST(CatalogMergerTest, BudgetChargesAtLeastFourKibibytesAndNeverPassesItsLimit) {
  EnrichmentBudget budget;
  EXPECT_EQ(budget.limit(), 1'073'741'824u);
  EXPECT_TRUE(budget.charge(10));
  EXPECT_EQ(budget.spent(), 4096u);
  EXPECT_TRUE(budget.charge(-5));
  EXPECT_EQ(budget.spent(), 8192u);
  EXPECT_TRUE(budget.charge(10'000));
  EXPECT_EQ(budget.spent(), 18'192u);
  EXPECT_FALSE(budget.charge(INT64_MAX));
  EXPECT_EQ(budget.spent(), 18'192u);

  // With exactly 4096 left, charge(4097) is refused, but charge(1) counts as 4096 and fills the
  // budget exactly; after that even charge(0) is refused.
  EnrichmentBudget nearlySpent;
  ASSERT_TRUE(nearlySpent.charge(1'073'741'824 - 4096));
  EXPECT_FALSE(nearlySpent.isSpent());
  EXPECT_FALSE(nearlySpent.charge(4097));
  EXPECT_EQ(nearlySpent.spent(), 1'073'741'824u - 4096);
  EXPECT_TRUE(nearlySpent.charge(1));
  EXPECT_TRUE(nearlySpent.isSpent());
  EXPECT_FALSE(nearlySpent.charge(0));
  EXPECT_EQ(nearlySpent.spent(), 1'073'741'824u);
}

// BudgetedReader reports the inner reader's length, no descriptor and an alignment of 1.
TEST(CatalogMergerTest, BudgetedReaderChargesBeforeReadingAndPassesResultsThrough) {
  auto inner = ScriptedReader::make(MemoryReader::make(testing::patternedBytes(10'000)));
  // Any read touching bytes 8000 to 9000 fails with a timeout.
  inner->onRange(8000, 9000, ScriptedReader::Fail{BlockReaderError::readTimedOut()});
  auto budget = EnrichmentBudget::make();
  auto reader = BudgetedReader::make(inner, budget);
  EXPECT_EQ(reader->length(), 10'000u);
  EXPECT_EQ(reader->fileDescriptor(), std::nullopt);
  EXPECT_EQ(reader->readAlignment(), 1);

  const Bytes pattern = testing::patternedBytes(10'000);
  const auto bytes = reader->read(100, 16);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, Bytes(pattern.begin() + 100, pattern.begin() + 116));
  // A failing read is charged too, and its error comes back unchanged.
  const auto failed = reader->read(8500, 5000);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), BlockReaderError::readTimedOut());
  EXPECT_EQ(budget->spent(), 4096u + 5000u);

  // Spends exactly what is left, so the next read cannot be paid for.
  ASSERT_TRUE(budget->charge(static_cast<std::int64_t>(budget->limit() - budget->spent())));
  const std::uint64_t callsBefore = inner->callCount();
  // A refused read never reaches the inner reader, and its error is recognisable as exhaustion,
  // unlike any other read error.
  const auto refused = reader->read(0, 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(BudgetedReader::isExhausted(refused.error()));
  EXPECT_EQ(inner->callCount(), callsBefore);
  EXPECT_FALSE(BudgetedReader::isExhausted(BlockReaderError::readFailed("disk on fire")));
}

// ---------------------------------------------------------------------------------------
// Dropping stray hits and attaching live listings.

class FragmentedLiveJpeg : public ::testing::Test {
 protected:
  // A 3,000-byte JPEG in three pieces, the middle one after a foreign file.
  void SetUp() override {
    // scatter gives the pieces (4096,1024), (20480,1024) and (40960,952); the zeros between them
    // stand in for the foreign file.
    photo = jpegFile(3000);
    image = Bytes(64 * 1024, 0);
    extents = scatter(image, photo, {4096, 20480, 40960}, {1024, 1024});
  }
  std::shared_ptr<MemoryReader> reader() const { return MemoryReader::make(image); }

  Bytes photo;
  Bytes image;
  std::vector<FileExtent> extents;
  // One budget is shared by every enrich call in a test, so later calls see what earlier ones
  // spent.
  std::shared_ptr<EnrichmentBudget> budget = EnrichmentBudget::make();
};

// The listing is attached with its three pieces and size 3000, and the record becomes clean
// because the listed pieces end the JPEG; reading the pieces to check this charges the budget.
TEST_F(FragmentedLiveJpeg, BecomesListedLiveWithItsPiecesAndIsClean) {
  const auto merger = mergerOf({listing("IMG_0001.JPG", 3000, Listing::live, extents)});
  // The carver saw only the first piece's bytes and the foreign data after them.
  const RecoveredFile file = hit("jpg", 4096, 16'384, false);
  const auto result = merger.enrich(file, reader(), budget);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(outcomeOf(*result), (Outcome{RecoveredFileOrigin::listedLive, 3000, true, "IMG_0001.JPG", "DCIM/100CANON",
                                         at(1'600'000'000), extents}));
  EXPECT_GT(budget->spent(), 0u);

  // The same listing when its pieces no longer hold the photo's end.
  image[40960 + 951] = 0x00;
  const auto damaged = merger.enrich(file, reader(), budget);
  ASSERT_TRUE(damaged.has_value());
  EXPECT_EQ(damaged->extents, extents);
  EXPECT_EQ(damaged->size, 3000u);
  EXPECT_FALSE(damaged->structuralClean);
}

// A second listing, deleted, starts inside the JPEG's second piece.
TEST_F(FragmentedLiveJpeg, AStrayHitInsideItsSecondPieceIsDropped) {
  const auto merger = mergerOf({listing("IMG_0001.JPG", 3000, Listing::live, extents),
                                contiguous("_MG_0009.JPG", 20480 + 512, 4000, Listing::deleted)});
  // 20480 lies in a later piece of a live chained file, so this hit is dropped.
  EXPECT_EQ(merger.enrich(hit("jpg", 20480, 1000, true), reader(), budget), std::nullopt);
  // A deleted listing starting there does not save the hit either.
  EXPECT_EQ(merger.enrich(hit("jpg", 20480 + 512, 4000, true), reader(), budget), std::nullopt);
  // Inside the first piece the hit is no one's later data.
  const RecoveredFile early = hit("jpg", 4096 + 512, 500, true);
  // No listing starts at 4608 and it lies in a first piece, so the hit comes back untouched.
  const auto kept = merger.enrich(early, reader(), budget);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(outcomeOf(*kept), unchanged(early));
}

// A live listing starting exactly at the hit keeps it from being dropped as another file's later
// data, but its family differs from the hit's, so nothing of it is attached.
TEST_F(FragmentedLiveJpeg, ALiveListingStartingInsideAnotherFilesPieceKeepsTheHit) {
  // A live PNG listing that starts in the JPEG's second piece: not a JPEG listing, but live.
  const auto merger = mergerOf(
      {listing("IMG_0001.JPG", 3000, Listing::live, extents), contiguous("SCREEN.PNG", 20480, 1000, Listing::live)});
  const RecoveredFile file = hit("jpg", 20480, 1000, true);
  const auto result = merger.enrich(file, reader(), budget);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(outcomeOf(*result), unchanged(file));
}

// The file is 3,500 bytes with its first end of image at 1998; scatter gives (4096,1536) and
// (20480,1964). The whole listing is taken as clean even though a structural walk would stop at
// the first image's end.
TEST_F(FragmentedLiveJpeg, ACameraFileWithATrailerPassesTheFastPath) {
  // The walk of the compressed data would stop at the first end of image; the listing is
  // the whole file.
  const Bytes camera = jpegWithTrailer(2000, 1500);
  Bytes disk(64 * 1024, 0);
  const auto pieces = scatter(disk, camera, {4096, 20480}, {1536});
  const auto merger = mergerOf({listing("DSC_0001.JPG", camera.size(), Listing::live, pieces)});
  const auto result = merger.enrich(hit("jpg", 4096, 2000, true), MemoryReader::make(disk), budget);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->size, camera.size());
  EXPECT_EQ(result->extents, pieces);
  EXPECT_TRUE(result->structuralClean);
}

// withHeader pads to 2000 bytes with filler and puts an end of image at 1500 and another at 1998,
// so the walk stops early and never makes the file clean by itself.
TEST(CatalogMergerTest, JpegFastPathFollowsTheMarkerChainToTheScan) {
  // Built header first, then compressed filler and the end of image.
  const auto withHeader = [](Bytes header) {
    Bytes out = std::move(header);
    out.resize(2000, 0x11);
    // An early end of image, as a trailer would give: the structural walk stops there.
    out[1500] = 0xFF;
    out[1501] = 0xD9;
    out[1998] = 0xFF;
    out[1999] = 0xD9;
    return out;
  };
  // A start-of-scan marker with its segment, as jpegFile writes it.
  const Bytes sos{0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00};
  const auto join = [&](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  // SOI, then 1030 fill bytes before the scan: more steps than the fast path's limit of 1024.
  Bytes manyFills{0xFF, 0xD8};
  for (int i = 0; i < 1030; ++i) manyFills.push_back(0xFF);
  manyFills.insert(manyFills.end(), sos.begin(), sos.end());
  struct Case {
    const char* what;
    Bytes file;
    bool clean;
  };
  // None of these files is a clean walk for the structural sizer either, so cleanliness
  // below can only come from the fast path.
  const std::vector<Case> cases = {
      {"fill bytes and a restart marker", withHeader(join({{0xFF, 0xD8, 0xFF, 0xFF, 0xD0}, sos, {0xFF, 0xD9}})), true},
      {"end of image before the scan", withHeader(join({{0xFF, 0xD8, 0xFF, 0xD9}, sos})), false},
      {"stuffed zero before the scan", withHeader(join({{0xFF, 0xD8, 0xFF, 0x00}, sos})), false},
      {"segment length 1", withHeader(join({{0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x01}, sos})), false},
      {"segment runs past the file", withHeader(join({{0xFF, 0xD8, 0xFF, 0xE1, 0xFF, 0xF0}, sos})), false},
      {"no marker after a segment", withHeader(join({{0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x04, 0x00, 0x00, 0x12}, sos})),
       false},
      {"more than 1024 steps", withHeader(manyFills), false},
  };
  // Each file is split into (512,1000) and (4096,1000) and the hit is not clean, so the extents
  // are always attached, and cleanliness can only come from the fast path.
  for (const Case& c : cases) {
    Bytes disk(8192, 0);
    const auto pieces = scatter(disk, c.file, {512, 4096}, {1000});
    const auto merger = mergerOf({listing("A.JPG", c.file.size(), Listing::live, pieces)});
    const auto result = merger.enrich(hit("jpg", 512, 1000, false), MemoryReader::make(disk), EnrichmentBudget::make());
    ASSERT_TRUE(result.has_value()) << c.what;
    EXPECT_EQ(result->extents, pieces) << c.what;
    EXPECT_EQ(result->structuralClean, c.clean) << c.what;
  }
}

// Pieces that are empty, run past the source, overflow, have a total that differs from the listed
// size, or are longer than the source are never stored as extents.
TEST(CatalogMergerTest, UnsafeListedPiecesAreNeitherReadNorStored) {
  const std::uint64_t deviceLength = 64 * 1024;
  struct Case {
    const char* what;
    std::uint64_t size;
    std::vector<FileExtent> extents;
  };
  std::vector<FileExtent> tooMany;
  // 1025 one-byte pieces, 16 bytes apart: one more than the merger accepts.
  for (std::uint64_t i = 0; i < 1025; ++i) tooMany.push_back({4096 + i * 16, 1});
  const std::vector<Case> cases = {
      {"an empty piece", 2000, {{4096, 1000}, {8192, 0}, {12288, 1000}}},
      {"a piece past the source", 2000, {{4096, 1000}, {deviceLength - 500, 1000}}},
      {"a piece whose end overflows", 2000, {{4096, 1000}, {UINT64_MAX - 100, 1000}}},
      {"pieces longer than the listing", 1500, {{4096, 1000}, {8192, 1000}}},
      {"pieces shorter than the listing", 2500, {{4096, 1000}, {8192, 1000}}},
      {"a piece longer than the source", 2000, {{4096, 1000}, {0, UINT64_MAX}}},
      {"more than 1024 pieces", 1025, tooMany},
  };
  for (const Case& c : cases) {
    auto reader = ScriptedReader::make(MemoryReader::make(Bytes(deviceLength, 0)));
    const auto merger = mergerOf({listing("A.JPG", c.size, Listing::live, c.extents)});
    const auto result = merger.enrich(hit("jpg", 4096, 3000, true), reader, EnrichmentBudget::make());
    ASSERT_TRUE(result.has_value()) << c.what;
    EXPECT_EQ(result->extents, std::nullopt) << c.what;
    // More than 1024 pieces make the listing unusable for this hit, so it stays carved.
    if (c.extents.size() > 1024) {
      // Not a listing that can describe a hit at all.
      EXPECT_EQ(result->origin, RecoveredFileOrigin::carved) << c.what;
      continue;
    }
    // With the unsafe pieces dropped, the listing still gives its name and its size, read as one
    // contiguous run from the hit; every read stays below the source's length.
    EXPECT_EQ(result->origin, RecoveredFileOrigin::listedLive) << c.what;
    // Taken as one run from the hit, which the source holds.
    EXPECT_EQ(result->size, c.size) << c.what;
    for (const auto& call : reader->calls()) EXPECT_LT(call.at, deviceLength) << c.what;
  }
}

// Image: a 5,000-byte JPEG at 4096; every result is live and has no extents, since a single-extent
// listing adds none.
TEST(CatalogMergerTest, ContiguousLiveListingsTakeTheListedSizeWhereTheSourceHoldsIt) {
  Bytes image(64 * 1024, 0);
  place(image, 4096, jpegFile(5000));
  auto reader = MemoryReader::make(image);
  struct Case {
    const char* what;
    std::uint64_t listed;
    Resolution resolution;
    RecoveredFile carved;
    std::uint64_t size;
    bool clean;
  };
  // A clean hit takes a longer listed size and stays clean. A hit that is not clean takes a listed
  // size of 5000 and turns clean because the JPEG ends there. A shorter listed size is taken but
  // loses cleanliness. A listing running past the source keeps the carved 5000, which the end of
  // image makes clean.
  const std::vector<Case> cases = {
      // A clean hit keeps its cleanliness when the listing is not shorter.
      {"clean, listing longer", 6000, Resolution::assumedContiguous, hit("jpg", 4096, 5000, true), 6000, true},
      // Otherwise the listed end must close the structure.
      {"not clean, listing ends the JPEG", 5000, Resolution::contiguousFlag, hit("jpg", 4096, 9000, false), 5000, true},
      {"clean, listing shorter", 4000, Resolution::assumedContiguous, hit("jpg", 4096, 5000, true), 4000, false},
      {"listing past the source", 70'000, Resolution::assumedContiguous, hit("jpg", 4096, 5000, false), 5000, true},
  };
  for (const Case& c : cases) {
    const auto merger = mergerOf({listing("A.JPG", c.listed, Listing::live, {{4096, c.listed}}, c.resolution)});
    const auto result = merger.enrich(c.carved, reader, EnrichmentBudget::make());
    ASSERT_TRUE(result.has_value()) << c.what;
    EXPECT_EQ(result->origin, RecoveredFileOrigin::listedLive) << c.what;
    EXPECT_EQ(result->size, c.size) << c.what;
    EXPECT_EQ(result->structuralClean, c.clean) << c.what;
    EXPECT_EQ(result->extents, std::nullopt) << c.what;
  }
}

// The listing is 300 MiB, over the 256 MiB limit, so only the name, folder and date are attached.
TEST(CatalogMergerTest, ALiveListingAbove256MiBKeepsTheCarvedSize) {
  // The source claims 1 GiB but holds only the first bytes: nothing past them may be read.
  Bytes image(64 * 1024, 0);
  place(image, 4096, jpegFile(5000));
  auto reader = ScriptedReader::make(MemoryReader::make(image, 1024 * kMiB));
  const std::uint64_t listed = 300 * kMiB;
  const auto merger =
      mergerOf({listing("BIG.JPG", listed, Listing::live, {{4096, 200 * kMiB}, {300 * kMiB, 100 * kMiB}})});

  const RecoveredFile clean = hit("jpg", 4096, 5000, true);
  const auto kept = merger.enrich(clean, reader, EnrichmentBudget::make());
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(outcomeOf(*kept), (Outcome{RecoveredFileOrigin::listedLive, 5000, true, "BIG.JPG", "DCIM/100CANON",
                                       at(1'600'000'000), std::nullopt}));
  // The clean hit needs no check at its own size, so nothing was read.
  EXPECT_EQ(reader->callCount(), 0u);

  // A hit that is not clean is checked at its carved size: 5000 ends the JPEG and turns clean,
  // 4000 does not.
  for (const auto& [carvedSize, expectClean] : {std::pair{5000ull, true}, std::pair{4000ull, false}}) {
    const auto checked = merger.enrich(hit("jpg", 4096, carvedSize, false), reader, EnrichmentBudget::make());
    ASSERT_TRUE(checked.has_value());
    EXPECT_EQ(checked->size, carvedSize);
    EXPECT_EQ(checked->extents, std::nullopt);
    EXPECT_EQ(checked->structuralClean, expectClean) << carvedSize;
  }
}

// Each listing starts exactly at the hit and matches it in offset and size, yet none may be
// attached.
TEST(CatalogMergerTest, ListingsThatCannotDescribeTheHitAreNotAttached) {
  Bytes image(16 * 1024, 0);
  place(image, 4096, jpegFile(5000));
  auto reader = MemoryReader::make(image);
  // Family mismatch, no extension, a slash or NUL in the name, a 256-byte name (252 + ".jpg"),
  // size 0, or a deleted listing of another family.
  const std::vector<std::pair<const char*, FilesystemRecord>> cases = {
      {"a PNG listing at a JPEG hit", contiguous("SCREEN.PNG", 4096, 5000, Listing::live)},
      {"a listing without extension", contiguous("README", 4096, 5000, Listing::live)},
      {"a name with a slash", contiguous("a/b.jpg", 4096, 5000, Listing::live)},
      {"a name with a NUL", contiguous(std::string("a\0b.jpg", 7), 4096, 5000, Listing::live)},
      {"a name of 256 bytes", contiguous(std::string(252, 'n') + ".jpg", 4096, 5000, Listing::live)},
      {"an empty listing", contiguous("EMPTY.JPG", 4096, 0, Listing::live)},
      {"a deleted PNG", contiguous("OLD.PNG", 4096, 5000, Listing::deleted)},
  };
  for (const auto& [what, record] : cases) {
    const RecoveredFile file = hit("jpg", 4096, 5000, true);
    const auto result = mergerOf({record}).enrich(file, reader, EnrichmentBudget::make());
    ASSERT_TRUE(result.has_value()) << what;
    EXPECT_EQ(outcomeOf(*result), unchanged(file)) << what;
  }
  // A hit of no family is never attached.
  const RecoveredFile movie = hit("mov", 4096, 5000, true);
  const auto result = mergerOf({contiguous("CLIP.MOV", 4096, 5000, Listing::live)}).enrich(movie, reader, nullptr);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(outcomeOf(*result), unchanged(movie));
}

// The ".." segment makes the folder unsavable; the listing is still attached with its name and no
// folder.
TEST(CatalogMergerTest, AnUnsafeFolderIsLeftOutAndTheNameKept) {
  Bytes image(16 * 1024, 0);
  place(image, 4096, jpegFile(5000));
  auto record = contiguous("IMG_0001.JPG", 4096, 5000, Listing::live);
  record.folder = {"DCIM", ".."};
  const auto result =
      mergerOf({record}).enrich(hit("jpg", 4096, 5000, true), MemoryReader::make(image), EnrichmentBudget::make());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->origin, RecoveredFileOrigin::listedLive);
  EXPECT_EQ(result->originalName, "IMG_0001.JPG");
  EXPECT_EQ(result->originalFolder, std::nullopt);
}

// Listings are tried in catalog order: OLD.JPG is deleted and NOTES.TXT has the wrong family, so
// NEW.JPG, the first live JPEG, wins and NEWER.JPG is never looked at.
TEST(CatalogMergerTest, TheFirstFittingLiveListingWinsOverDeletedOnes) {
  Bytes image(16 * 1024, 0);
  place(image, 4096, jpegFile(5000));
  const auto merger = mergerOf({
      contiguous("OLD.JPG", 4096, 5000, Listing::deleted),
      contiguous("NOTES.TXT", 4096, 5000, Listing::live),
      contiguous("NEW.JPG", 4096, 5000, Listing::live),
      contiguous("NEWER.JPG", 4096, 5000, Listing::live),
  });
  const auto result = merger.enrich(hit("jpg", 4096, 5000, true), MemoryReader::make(image), EnrichmentBudget::make());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->origin, RecoveredFileOrigin::listedLive);
  EXPECT_EQ(result->originalName, "NEW.JPG");
}

// ---------------------------------------------------------------------------------------
// Deleted listings.

TEST(CatalogMergerTest, ADeletedJpegKeepsItsLongName) {
  // A deleted listing of equal size for a clean hit is chosen; its long name and date are
  // attached, and the suggested name becomes the listed name.
  Bytes image(16 * 1024, 0);
  place(image, 4096, jpegFile(5000));
  const auto merger =
      mergerOf({contiguous("Holiday at the lake.jpg", 4096, 5000, Listing::deleted, at(1'620'000'000))});
  const auto result = merger.enrich(hit("jpg", 4096, 5000, true), MemoryReader::make(image), EnrichmentBudget::make());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(outcomeOf(*result), (Outcome{RecoveredFileOrigin::listedDeleted, 5000, true, "Holiday at the lake.jpg",
                                         "DCIM/100CANON", at(1'620'000'000), std::nullopt}));
  EXPECT_EQ(result->suggestedName(), "Holiday at the lake.jpg");
}

// Two deleted listings of equal size and date tie, so neither is attached.
TEST(CatalogMergerTest, ATieBetweenDeletedListingsGivesNoPick) {
  Bytes image(16 * 1024, 0);
  place(image, 4096, jpegFile(5000));
  const auto merger = mergerOf({contiguous("_MG_0001.JPG", 4096, 5000, Listing::deleted, at(1'620'000'000)),
                                contiguous("_MG_0002.JPG", 4096, 5000, Listing::deleted, at(1'620'000'000))});
  const RecoveredFile file = hit("jpg", 4096, 5000, true);
  const auto result = merger.enrich(file, MemoryReader::make(image), EnrichmentBudget::make());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(outcomeOf(*result), unchanged(file));
}

// Image: a 5,000-byte JPEG at 4096 and a 3,000-byte PNG at 20480, inside a 128 KiB source.
TEST(CatalogMergerTest, DeletedContiguousListingsAdjustTheSize) {
  const std::uint64_t end = 128 * 1024;
  Bytes image(end, 0);
  place(image, 4096, jpegFile(5000));
  place(image, 20480, testing::pngFile(3000));
  // The IEND chunk with a real CRC, which the terminator check insists on.
  const Bytes crc{0xAE, 0x42, 0x60, 0x82};
  place(image, 20480 + 3000 - 4, crc);
  auto reader = MemoryReader::make(image);
  struct Case {
    const char* what;
    FilesystemRecord record;
    RecoveredFile carved;
    std::uint64_t size;
    bool clean;
  };
  // A listing 60,000 bytes larger than a clean hit is within the 65,536-byte slack and is taken,
  // clean. For hits that are not clean, a shorter listing is taken and is clean only when it ends
  // the structure. When no listing is at most the carved size, the longer one is chosen but the
  // carved size is kept. A listing past the source keeps the carved 1000.
  const std::vector<Case> cases = {
      {"clean hit, listing a little longer", contiguous("A.JPG", 4096, 5000 + 60'000, Listing::deleted),
       hit("jpg", 4096, 5000, true), 65'000, true},
      {"not clean, listing shorter and ending the JPEG", contiguous("A.JPG", 4096, 5000, Listing::deleted),
       hit("jpg", 4096, 12'000, false), 5000, true},
      {"not clean, listing shorter but not ending the JPEG", contiguous("A.JPG", 4096, 4000, Listing::deleted),
       hit("jpg", 4096, 12'000, false), 4000, false},
      {"not clean, listing longer", contiguous("A.JPG", 4096, 13'000, Listing::deleted),
       hit("jpg", 4096, 12'000, false), 12'000, false},
      {"not clean PNG, listing ends in IEND", contiguous("A.PNG", 20480, 3000, Listing::deleted),
       hit("png", 20480, 8000, false), 3000, true},
      {"clean hit, listing past the source", contiguous("A.JPG", end - 1000, 1100, Listing::deleted),
       hit("jpg", end - 1000, 1000, true), 1000, true},
  };
  for (const Case& c : cases) {
    const auto result = mergerOf({c.record}).enrich(c.carved, reader, EnrichmentBudget::make());
    ASSERT_TRUE(result.has_value()) << c.what;
    EXPECT_EQ(result->origin, RecoveredFileOrigin::listedDeleted) << c.what;
    EXPECT_EQ(result->size, c.size) << c.what;
    EXPECT_EQ(result->structuralClean, c.clean) << c.what;
  }
}

// Both listed sizes lie within the slack of the clean hit; 256 MiB is taken, 256 MiB + 100 is not,
// and the record stays clean either way.
TEST(CatalogMergerTest, AListedSizeNeverGrowsARecordPast256MiB) {
  // No read is needed to take a size within the slack of a clean hit; the source claims
  // 1 GiB so that only the size limit can refuse it.
  auto reader = ScriptedReader::make(MemoryReader::make(Bytes(4096, 0), 1024 * kMiB));
  const std::uint64_t carved = 256 * kMiB - 100;
  for (const std::uint64_t listed : {256 * kMiB, 256 * kMiB + 100}) {
    const auto merger = mergerOf({contiguous("PANORAMA.JPG", 4096, listed, Listing::deleted)});
    const auto result = merger.enrich(hit("jpg", 4096, carved, true), reader, EnrichmentBudget::make());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->origin, RecoveredFileOrigin::listedDeleted);
    EXPECT_EQ(result->originalName, "PANORAMA.JPG");
    EXPECT_EQ(result->size, listed <= 256 * kMiB ? listed : carved) << listed;
    EXPECT_TRUE(result->structuralClean);
  }
  // Taking a size inside the slack of a clean hit needs no read at all.
  EXPECT_EQ(reader->callCount(), 0u);
}

// The file is 110,000 bytes, far more than the 65,536-byte slack beyond the 20,000-byte hit, so
// only a rule for JPEG trailers can take its listed size.
TEST(CatalogMergerTest, ADeletedCameraJpegWithATrailerTakesItsListedSize) {
  const Bytes camera = jpegWithTrailer(20'000, 90'000);  // far more than 64 KiB after the first image
  Bytes image(256 * 1024, 0);
  place(image, 4096, camera);
  // Another end of image a little further on, as an unrelated file's bytes might give.
  place(image, 4096 + camera.size() + 998, Bytes{0xFF, 0xD9});
  auto reader = MemoryReader::make(image);
  const RecoveredFile file = hit("jpg", 4096, 20'000, true);  // where the walk stopped
  const std::uint64_t listed = camera.size();

  // The only listing ends exactly in the trailer's end of image, so its full size is taken and the
  // record stays clean.
  const auto merger = mergerOf({contiguous("PXL_0001.MP.jpg", 4096, listed, Listing::deleted, at(5))});
  const auto result = merger.enrich(file, reader, EnrichmentBudget::make());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(outcomeOf(*result), (Outcome{RecoveredFileOrigin::listedDeleted, listed, true, "PXL_0001.MP.jpg",
                                         "DCIM/100CANON", at(5), std::nullopt}));

  struct Case {
    const char* what;
    std::vector<FilesystemRecord> records;
    std::optional<std::string> picked;
    std::uint64_t size;
  };
  // A listing not ending in an end of image is passed over. A listing within the slack comes
  // before any trailer listing. A tie within the slack gives no pick, and the trailer rule does
  // not break it. Any smaller listing rules the trailer out. Among listings that end right, the
  // later date wins, and equal dates give no pick.
  const std::vector<Case> cases = {
      {"listing not ending in an end of image",
       {contiguous("A.JPG", 4096, listed - 1, Listing::deleted)},
       std::nullopt,
       20'000},
      {"a listing of about the carved size comes first",
       {contiguous("A.JPG", 4096, listed, Listing::deleted, at(9)),
        contiguous("B.JPG", 4096, 20'000 + 1000, Listing::deleted, at(1))},
       "B.JPG",
       21'000},
      {"a tie within the slack is not broken by the trailer rule",
       {contiguous("A.JPG", 4096, listed, Listing::deleted, at(9)),
        contiguous("B.JPG", 4096, 21'000, Listing::deleted, at(1)),
        contiguous("C.JPG", 4096, 21'000, Listing::deleted, at(1))},
       std::nullopt,
       20'000},
      {"a smaller listing rules the trailer out",
       {contiguous("A.JPG", 4096, listed, Listing::deleted), contiguous("B.JPG", 4096, 10'000, Listing::deleted)},
       std::nullopt,
       20'000},
      {"only those that end right compete",
       {contiguous("A.JPG", 4096, listed, Listing::deleted, at(1)),
        contiguous("B.JPG", 4096, listed + 512, Listing::deleted, at(9))},
       "A.JPG",
       listed},
      {"two that end right: the later wins",
       {contiguous("A.JPG", 4096, listed, Listing::deleted, at(1)),
        contiguous("B.JPG", 4096, listed + 1000, Listing::deleted, at(9))},
       "B.JPG",
       listed + 1000},
      {"two that end right on the same date: no pick",
       {contiguous("A.JPG", 4096, listed, Listing::deleted, at(9)),
        contiguous("B.JPG", 4096, listed + 1000, Listing::deleted, at(9))},
       std::nullopt,
       20'000},
  };
  for (const Case& c : cases) {
    const auto got = mergerOf(c.records).enrich(file, reader, EnrichmentBudget::make());
    ASSERT_TRUE(got.has_value()) << c.what;
    EXPECT_EQ(got->originalName, c.picked) << c.what;
    EXPECT_EQ(got->size, c.size) << c.what;
    EXPECT_TRUE(got->structuralClean) << c.what;
  }

  // Not for other families: a clean PNG hit takes no listing that much larger.
  const RecoveredFile png = hit("png", 4096, 20'000, true);
  const auto other =
      mergerOf({contiguous("A.PNG", 4096, listed, Listing::deleted)}).enrich(png, reader, EnrichmentBudget::make());
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(outcomeOf(*other), unchanged(png));
}

TEST(CatalogMergerTest, AFragmentedDeletedCameraJpegIsCheckedWhereItsPiecesLie) {
  // A 72,000-byte file split into (4096,4096) and (131072,67904).
  const Bytes camera = jpegWithTrailer(2000, 70'000);
  Bytes image(256 * 1024, 0);
  const auto pieces = scatter(image, camera, {4096, 131'072}, {4096});
  // Contiguous bytes from the hit end in an end of image too, but not where the listing says.
  place(image, 4096 + camera.size() - 2, Bytes{0x00, 0x00});
  auto reader = MemoryReader::make(image);
  const RecoveredFile file = hit("jpg", 4096, 2000, true);

  // The end of image is looked for where the listed pieces put it, so the listing is taken with
  // both pieces and the full size, and the record is clean.
  const auto result = mergerOf({listing("PXL_0002.MP.jpg", camera.size(), Listing::deleted, pieces)})
                          .enrich(file, reader, EnrichmentBudget::make());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(outcomeOf(*result), (Outcome{RecoveredFileOrigin::listedDeleted, camera.size(), true, "PXL_0002.MP.jpg",
                                         "DCIM/100CANON", at(1'600'000'000), pieces}));

  // The same pieces listed one cluster off: the end is not there, so nothing is chosen.
  const auto wrong = mergerOf({listing("PXL_0002.MP.jpg", camera.size(), Listing::deleted,
                                       {pieces[0], {pieces[1].offset + 512, pieces[1].length}})})
                         .enrich(file, reader, EnrichmentBudget::make());
  ASSERT_TRUE(wrong.has_value());
  EXPECT_EQ(outcomeOf(*wrong), unchanged(file));
}

// A listing of 256 MiB + 2 bytes is past the size limit, so it is refused before any read is made.
TEST(CatalogMergerTest, ATrailerListingAbove256MiBIsNotTaken) {
  Bytes image(64 * 1024, 0);
  place(image, 4096, jpegFile(20'000));
  auto reader = ScriptedReader::make(MemoryReader::make(image, 1024 * kMiB));
  const auto merger = mergerOf({contiguous("A.JPG", 4096, 256 * kMiB + 2, Listing::deleted)});
  const RecoveredFile file = hit("jpg", 4096, 20'000, true);
  const auto result = merger.enrich(file, reader, EnrichmentBudget::make());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(outcomeOf(*result), unchanged(file));
  EXPECT_EQ(reader->callCount(), 0u);
}

// The 3,000-byte JPEG lies in (4096,1024) and (20480,1976); the hit saw only the first piece.
TEST(CatalogMergerTest, AFragmentedDeletedListingIsTakenOnlyWhenItsStructureAgrees) {
  const Bytes photo = jpegFile(3000);
  Bytes image(64 * 1024, 0);
  const auto extents = scatter(image, photo, {4096, 20480}, {1024});
  auto reader = MemoryReader::make(image);
  const RecoveredFile file = hit("jpg", 4096, 1024, false);

  // The listed pieces end the JPEG, so the size, pieces and cleanliness are all taken.
  const auto taken =
      mergerOf({listing("Beach.jpg", 3000, Listing::deleted, extents)}).enrich(file, reader, EnrichmentBudget::make());
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(outcomeOf(*taken), (Outcome{RecoveredFileOrigin::listedDeleted, 3000, true, "Beach.jpg", "DCIM/100CANON",
                                        at(1'600'000'000), extents}));

  // Pieces that miss the end: the name stays, size and cleanliness stay as carved.
  const auto wrong = mergerOf({listing("Beach.jpg", 3000, Listing::deleted, {{4096, 1024}, {30'000, 1976}})})
                         .enrich(file, reader, EnrichmentBudget::make());
  ASSERT_TRUE(wrong.has_value());
  EXPECT_EQ(outcomeOf(*wrong), (Outcome{RecoveredFileOrigin::listedDeleted, 1024, false, "Beach.jpg", "DCIM/100CANON",
                                        at(1'600'000'000), std::nullopt}));
}

// ---------------------------------------------------------------------------------------
// Failed reads and the budget.

TEST_F(FragmentedLiveJpeg, FailedReadsAndASpentBudgetOnlyFailTheCheck) {
  // When the check cannot finish, the listing is still attached with its size and pieces, but the
  // record is not clean.
  const auto merger = mergerOf({listing("IMG_0001.JPG", 3000, Listing::live, extents)});
  const RecoveredFile file = hit("jpg", 4096, 16'384, false);
  const Outcome attachedUnchecked{
      RecoveredFileOrigin::listedLive, 3000, false, "IMG_0001.JPG", "DCIM/100CANON", at(1'600'000'000), extents};

  auto failing = ScriptedReader::make(reader());
  // Each read fails, yet enrich still gives a record; the reads were attempted.
  failing->onEveryCall(ScriptedReader::Fail{BlockReaderError::readTimedOut()});
  const auto timedOut = merger.enrich(file, failing, budget);
  ASSERT_TRUE(timedOut.has_value());
  EXPECT_EQ(outcomeOf(*timedOut), attachedUnchecked);
  EXPECT_GT(failing->callCount(), 0u);

  auto counting = ScriptedReader::make(reader());
  auto spent = EnrichmentBudget::make();
  // A budget already spent refuses every read, so the inner reader is never called.
  ASSERT_TRUE(spent->charge(static_cast<std::int64_t>(spent->limit())));
  const auto unread = merger.enrich(file, counting, spent);
  ASSERT_TRUE(unread.has_value());
  EXPECT_EQ(outcomeOf(*unread), attachedUnchecked);
  EXPECT_EQ(counting->callCount(), 0u);

  // A budget that runs out in the middle of a check refuses the rest of its reads.
  auto nearlySpent = EnrichmentBudget::make();
  // With 4096 left, the first read is charged and fills the budget exactly; every later read is
  // refused, so the inner reader sees one call.
  ASSERT_TRUE(nearlySpent->charge(static_cast<std::int64_t>(nearlySpent->limit() - 4096)));
  auto partly = ScriptedReader::make(reader());
  const auto cut = merger.enrich(file, partly, nearlySpent);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(outcomeOf(*cut), attachedUnchecked);
  EXPECT_EQ(partly->callCount(), 1u);
  EXPECT_EQ(nearlySpent->spent(), nearlySpent->limit());
}

// The ISO-BMFF file's mdat box ends at 3000; split into (4096,1024) and (20480,1976), the pieces
// match the boxes and the record is clean.
TEST(CatalogMergerTest, OtherFamiliesAreCheckedByTheirOwnStructure) {
  const Bytes heic = testing::heicFile(3000);
  Bytes image(64 * 1024, 0);
  const auto heicPieces = scatter(image, heic, {4096, 20480}, {1024});
  auto reader = MemoryReader::make(image);
  const auto merger = mergerOf({listing("IMG_0001.HEIC", 3000, Listing::live, heicPieces)});
  const auto result = merger.enrich(hit("heic", 4096, 1024, false), reader, EnrichmentBudget::make());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->extents, heicPieces);
  EXPECT_TRUE(result->structuralClean);

  // A listing one byte longer than the boxes: the pieces are kept, the size is not confirmed.
  const auto longerPieces = std::vector<FileExtent>{{4096, 1024}, {20480, 1977}};
  const auto unconfirmed = mergerOf({listing("IMG_0001.HEIC", 3001, Listing::live, longerPieces)})
                               .enrich(hit("heic", 4096, 1024, false), reader, EnrichmentBudget::make());
  ASSERT_TRUE(unconfirmed.has_value());
  EXPECT_EQ(unconfirmed->extents, longerPieces);
  EXPECT_FALSE(unconfirmed->structuralClean);
}

}  // namespace
}  // namespace kestrune
