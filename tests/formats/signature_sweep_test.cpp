/*
 * Tests SignatureSweep::find, which reports the first sector start inside the watched ranges that
 * holds a file signature. It passes over the file's own start, whole JPEGs that end inside a
 * holder range, and named photos that are whole and fill their place with their own length, with
 * zero or 0xFF padding, or with other bytes the vouch callback accepts. Excused ranges are not
 * read. A watched range that reaches past the bytes the source holds makes the outcome unreadable.
 * The last test checks the range helpers joined and without.
 */
#include "formats/signature_sweep.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "photo_builders.hpp"
#include "support/memory_reader.hpp"

namespace kestrune {
namespace {

using Range = SignatureSweep::Range;
using testing::MemoryReader;

// Taken from the sweep itself so every offset below lands on its sector starts.
constexpr std::uint64_t kSector = SignatureSweep::kSector;
// Four bytes of a JPEG start: enough to be a signature, but never a whole photo.
constexpr std::uint8_t kJpegStart[] = {0xFF, 0xD8, 0xFF, 0xE0};

// Bytes that hold no signature anywhere, with a whole JPEG at each of `whole` and the first
// bytes of one, cut short, at each of `cut`.
Bytes withPhotosAt(std::size_t size, const std::vector<std::uint64_t>& whole, const std::vector<std::uint64_t>& cut) {
  // Callers must keep each offset plus the photo's length inside size; the 0x5A filler holds no
  // signature, so only planted photos can be hit.
  Bytes bytes(size, 0x5A);
  const Bytes jpeg = testing::simpleJpeg();
  for (const std::uint64_t offset : whole) {
    std::copy(jpeg.begin(), jpeg.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  for (const std::uint64_t offset : cut) {
    std::copy(std::begin(kJpegStart), std::end(kJpegStart), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  return bytes;
}

TEST(SignatureSweepTest, FindsTheFirstSignatureOnASectorStartThatIsNotAPhotoOfTheFilesOwn) {
  // The window cases check that a signature at or just after the sweep's reading-window edge is
  // still found.
  const std::uint64_t window = SignatureSweep::kWindow;
  const std::uint64_t jpeg = testing::simpleJpeg().size();
  struct Case {
    const char* name;
    std::vector<std::uint64_t> whole;
    std::vector<std::uint64_t> cut;
    std::uint64_t fileStart;
    std::vector<Range> watched;
    std::vector<Range> holders;
    std::vector<Range> photos;
    std::optional<std::uint64_t> expected;
  };
  // A holder excuses only a whole photo that ends inside it, never a cut one; a holder ending one
  // byte short reports 2 sectors. A named place excuses a whole photo only when the place matches
  // its length, so a 3-sector place with filler after the photo is reported. A range starting at 3
  // sectors + 1 still examines 4 sectors. An end of 4 sectors + 1 includes that sector start,
  // while an end of 4 sectors excludes it.
  const Case cases[] = {
      {"none", {}, {}, 0, {{0, 8 * kSector}}, {}, {}, std::nullopt},
      {"on a sector start", {}, {3 * kSector}, 0, {{0, 8 * kSector}}, {}, {}, 3 * kSector},
      {"a whole photo outside any holder", {3 * kSector}, {}, 0, {{0, 8 * kSector}}, {}, {}, 3 * kSector},
      {"off a sector start", {}, {3 * kSector + 7}, 0, {{0, 8 * kSector}}, {}, {}, std::nullopt},
      {"the file's own start", {}, {kSector}, kSector, {{0, 8 * kSector}}, {}, {}, std::nullopt},
      {"a thumbnail that ends inside its holder",
       {2 * kSector},
       {5 * kSector},
       0,
       {{0, 8 * kSector}},
       {{2 * kSector - 10, 2 * kSector + jpeg}},
       {},
       5 * kSector},
      {"a photo that runs past its holder's end",
       {2 * kSector},
       {},
       0,
       {{0, 8 * kSector}},
       {{2 * kSector - 10, 2 * kSector + jpeg - 1}},
       {},
       2 * kSector},
      {"a photo cut short inside a holder",
       {},
       {2 * kSector},
       0,
       {{0, 8 * kSector}},
       {{kSector, 4 * kSector}},
       {},
       2 * kSector},
      {"a whole named photo",
       {2 * kSector},
       {5 * kSector},
       0,
       {{0, 8 * kSector}},
       {},
       {{2 * kSector, 2 * kSector + jpeg}},
       5 * kSector},
      {"a whole photo shorter than the place named for it",
       {2 * kSector},
       {5 * kSector},
       0,
       {{0, 8 * kSector}},
       {},
       {{2 * kSector, 3 * kSector}},
       2 * kSector},
      {"another photo inside a named one that is not whole",
       {},
       {3 * kSector},
       0,
       {{0, 8 * kSector}},
       {},
       {{2 * kSector, 5 * kSector}},
       3 * kSector},
      {"outside the watched ranges",
       {},
       {2 * kSector, 6 * kSector},
       0,
       {{3 * kSector, 5 * kSector}},
       {},
       {},
       std::nullopt},
      {"a range starting mid-sector", {}, {4 * kSector}, 0, {{3 * kSector + 1, 5 * kSector}}, {}, {}, 4 * kSector},
      {"the last sector start of a range", {}, {4 * kSector}, 0, {{0, 4 * kSector + 1}}, {}, {}, 4 * kSector},
      {"past the end of a range", {}, {4 * kSector}, 0, {{0, 4 * kSector}}, {}, {}, std::nullopt},
      {"overlapping ranges", {}, {6 * kSector}, 0, {{0, 5 * kSector}, {kSector, 7 * kSector}}, {}, {}, 6 * kSector},
      {"at a window boundary", {}, {window}, 0, {{0, 2 * window}}, {}, {}, window},
      {"after a window boundary", {}, {window + kSector}, 0, {{0, 2 * window}}, {}, {}, window + kSector},
  };
  for (const Case& c : cases) {
    // The source is two windows plus four sectors long, so every watched range lies inside the
    // held bytes and readable stays true.
    MemoryReader reader(withPhotosAt(static_cast<std::size_t>(2 * window + 4 * kSector), c.whole, c.cut));
    // The arguments are the source, the file's own start, the watched ranges, the holder ranges
    // and the named photo places.
    const auto outcome = SignatureSweep::find(reader, c.fileStart, c.watched, c.holders, c.photos);
    EXPECT_TRUE(outcome.readable) << c.name;
    EXPECT_EQ(outcome.hit, c.expected) << c.name;
  }
}

TEST(SignatureSweepTest, ANamedPhotoIsPassedOverOnlyWhenItIsWhatTheFileNamesThere) {
  const Bytes jpeg = testing::simpleJpeg();
  const std::uint64_t length = jpeg.size();
  struct Case {
    const char* name;
    std::uint8_t fill;
    std::vector<Range> photos;
    std::optional<std::uint64_t> expected;
  };
  // Whole photos at 2 and 4 sectors, a cut one at 7; between them `fill`.
  const Case cases[] = {
      {"its named length",
       0x5A,
       {{2 * kSector, 2 * kSector + length}, {4 * kSector, 4 * kSector + length}},
       7 * kSector},
      {"padded with zeros to the named end",
       0x00,
       {{2 * kSector, 4 * kSector}, {4 * kSector, 6 * kSector}},
       7 * kSector},
      {"padded with 0xFF to the named end",
       0xFF,
       {{2 * kSector, 4 * kSector}, {4 * kSector, 6 * kSector}},
       7 * kSector},
      {"followed by other bytes inside the named place", 0x5A, {{2 * kSector, 4 * kSector}}, 2 * kSector},
      {"a place named twice, once at the photo's length",
       0x5A,
       {{2 * kSector, 6 * kSector}, {2 * kSector, 2 * kSector + length}},
       4 * kSector},
      {"the named place runs past the source", 0x00, {{2 * kSector, 12 * kSector}}, 2 * kSector},
  };
  for (const Case& c : cases) {
    // The filler covers everything the photos do not, so the bytes between each whole photo's end
    // and its named end are fill.
    Bytes bytes(8 * kSector, c.fill);
    for (const std::uint64_t at : {2 * kSector, 4 * kSector}) {
      std::copy(jpeg.begin(), jpeg.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    }
    std::copy(std::begin(kJpegStart), std::end(kJpegStart), bytes.begin() + static_cast<std::ptrdiff_t>(7 * kSector));
    MemoryReader reader(bytes);
    // The cut start at 7 sectors is hit only when both whole photos are passed over. Where a place
    // is named twice, the exact-length entry excuses 2 sectors, but nothing names the photo at 4
    // sectors at its own start, so 4 sectors is reported. A place running past the 8-sector source
    // excuses nothing.
    const auto outcome = SignatureSweep::find(reader, 0, {{0, 8 * kSector}}, {}, c.photos);
    EXPECT_TRUE(outcome.readable) << c.name;
    EXPECT_EQ(outcome.hit, c.expected) << c.name;
  }
}

// Where the file's own structure beside a named place shows the file whole there, bytes that
// are not filler may follow the named photo inside its place; the photo must still be whole
// and end inside the place. Places the caller proved the file's own are not read at all.
TEST(SignatureSweepTest, ANamedPhotoWithOtherBytesAfterItIsPassedOverOnlyWhereTheFileVouchesForItsPlace) {
  const Bytes jpeg = testing::simpleJpeg();
  const std::uint64_t length = jpeg.size();
  struct Case {
    const char* name;
    Range photo;
    bool vouched;
    std::vector<Range> excused;
    std::optional<std::uint64_t> expected;
  };
  // A whole photo at 2 sectors, a cut one at 5 and at 7; other bytes between them.
  const Case cases[] = {
      {"vouched for", {2 * kSector, 4 * kSector}, true, {}, 5 * kSector},
      {"not vouched for", {2 * kSector, 4 * kSector}, false, {}, 2 * kSector},
      {"vouched for, but the photo runs past its place", {2 * kSector, 2 * kSector + length - 1}, true, {}, 2 * kSector},
      {"vouched for, but only the start of a photo there", {5 * kSector, 6 * kSector}, true, {}, 2 * kSector},
      {"vouched for, and a proven structure at 5", {2 * kSector, 4 * kSector}, true, {{5 * kSector, 5 * kSector + 8}},
       7 * kSector},
  };
  for (const Case& c : cases) {
    Bytes bytes(8 * kSector, 0x5A);
    std::copy(jpeg.begin(), jpeg.end(), bytes.begin() + static_cast<std::ptrdiff_t>(2 * kSector));
    for (const std::uint64_t at : {5 * kSector, 7 * kSector}) {
      std::copy(std::begin(kJpegStart), std::end(kJpegStart), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    }
    MemoryReader reader(bytes);
    std::vector<Range> asked;
    // The callback records each place it is asked about and answers with the case's flag.
    const SignatureSweep::Vouch vouch = [&](const Range& place) -> BlockReadResult<bool> {
      asked.push_back(place);
      return c.vouched;
    };
    // Excusing 5 sectors to 5 sectors + 8 keeps the cut start at 5 sectors from being read, so 7
    // sectors is hit.
    const auto outcome = SignatureSweep::find(reader, 0, {{0, 8 * kSector}}, {}, {c.photo}, c.excused, vouch);
    EXPECT_TRUE(outcome.readable) << c.name;
    EXPECT_EQ(outcome.hit, c.expected) << c.name;
    // Only a whole photo followed by other bytes inside its place needs the file's word.
    const bool wholeInside = c.photo.begin == 2 * kSector && c.photo.end >= 2 * kSector + length;
    EXPECT_EQ(asked, wholeInside ? std::vector<Range>{c.photo} : std::vector<Range>{}) << c.name;
  }
}

TEST(SignatureSweepTest, BytesThatAreNotThereGiveNoAnswer) {
  // The source reports more than it holds: a range in the missing part cannot be judged.
  MemoryReader reader(withPhotosAt(4 * kSector, {}, {}), 16 * kSector);
  // Twelve sectors reach past the four held, so the outcome is not readable.
  EXPECT_FALSE(SignatureSweep::find(reader, 0, {{0, 12 * kSector}}, {}, {}).readable);
  // Two sectors lie wholly inside the held bytes and can be judged.
  EXPECT_TRUE(SignatureSweep::find(reader, 0, {{0, 2 * kSector}}, {}, {}).readable);
}

TEST(SignatureSweepTest, RangesAreJoinedAndCutByTheExcusedOnes) {
  // joined sorts the ranges, merges overlapping and touching ones ({0,5} and {5,8} give {0,8}) and
  // drops the empty {40,40}.
  EXPECT_EQ(SignatureSweep::joined({{10, 20}, {0, 5}, {5, 8}, {15, 30}, {40, 40}}),
            (std::vector<Range>{{0, 8}, {10, 30}}));
  // without cuts out each excused range: {90,210} trims the end of the first range and the start
  // of the second, while {400,500} touches nothing.
  EXPECT_EQ(SignatureSweep::without({{0, 100}, {200, 300}}, {{10, 20}, {90, 210}, {250, 260}, {400, 500}}),
            (std::vector<Range>{{0, 10}, {20, 90}, {210, 250}, {260, 300}}));
  // Excusing all of a range leaves an empty list, not an empty range.
  EXPECT_EQ(SignatureSweep::without({{0, 100}}, {{0, 100}}), std::vector<Range>{});
}

}  // namespace
}  // namespace kestrune
