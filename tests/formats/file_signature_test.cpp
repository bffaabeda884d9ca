/*
 * Checks the signature table that names a photo format at a buffer position. FileKind raw names
 * must round-trip and are case-sensitive. The 14 rows keep their priority order, the first
 * matching row wins, and rows whose magic would run past the buffer are skipped rather than
 * failed. Masks compare only their bits, and the mayMatch prefilter must never refuse a position
 * that some row matches. Expected rows come either from hand-written byte cases or from a plain
 * loop over Signatures::all(), and firstMatch must agree with that loop.
 */
#include "formats/file_signature.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

using namespace std::literals;

namespace kestrune {
namespace {

Bytes ascii(std::string_view text) { return Bytes(text.begin(), text.end()); }

const FileSignature* matchAt(const Bytes& buffer, std::size_t position = 0) {
  return Signatures::firstMatch(buffer, position);
}

// "tiff" is only a prefix of "tiffRaw" and "JPEG" differs in case, so neither names a kind;
// neither does the empty string.
TEST(FileKind, RawValuesRoundTripAndAreCaseSensitive) {
  for (FileKind kind : {FileKind::jpeg, FileKind::tiffRaw, FileKind::isoBmff, FileKind::png}) {
    EXPECT_EQ(fileKindFromRawValue(rawValue(kind)), kind);
  }
  EXPECT_EQ(rawValue(FileKind::tiffRaw), "tiffRaw");
  EXPECT_EQ(rawValue(FileKind::isoBmff), "isoBmff");
  EXPECT_FALSE(fileKindFromRawValue("JPEG"));
  EXPECT_FALSE(fileKindFromRawValue("tiff"));
  EXPECT_FALSE(fileKindFromRawValue(""));
}

TEST(Signatures, TableHasFourteenRowsInPriorityOrderAndSpanIsFujifilmRow) {
  const auto rows = Signatures::all();
  ASSERT_EQ(rows.size(), 14u);
  // Three orf rows, three heic and two tiff; cr2 stands before the plain tiff rows.
  const char* exts[] = {"jpg", "png", "cr2",  "cr3",  "raf",  "orf",  "orf",
                        "orf", "rw2", "heic", "heic", "heic", "tiff", "tiff"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].ext, exts[i]) << "row " << i + 1;
    EXPECT_FALSE(rows[i].mask.has_value());
  }
  // The widest row is the Fujifilm one, whose 15 signature bytes set the span.
  EXPECT_EQ(Signatures::maxMagicSpan(), 15);
  // The same table object is handed out every time.
  EXPECT_EQ(Signatures::all().data(), rows.data());
}

struct MatchCase {
  const char* name;
  Bytes bytes;
  const char* ext;  // nullptr: no row matches
  const char* label;
};

TEST(Signatures, FirstMatchingRowWins) {
  // A TIFF header with "CR" at byte 8 fits both the cr2 and the tiff row, so only row order picks
  // cr2.
  const Bytes cr2 = {0x49, 0x49, 0x2A, 0x00, 0x10, 0x00, 0x00, 0x00, 0x43, 0x52, 0x02, 0x00, 0x00, 0x00, 0x00};
  // The sv suffix keeps the leading NULs, where a plain C-string would end at the first one.
  Bytes heix = ascii(
      "\0\0\0\x18"
      "ftypheix"sv);
  // Four arbitrary bytes stand before "ftyp", so the box size is not compared.
  Bytes mif1 = ascii("abcdftypmif1");
  Bytes cr3 = ascii(
      "\0\0\0\x18"
      "ftypcrx "sv);
  // The third byte of a JPEG must be FF, and an ftyp of another brand or an empty buffer matches
  // nothing.
  const MatchCase cases[] = {
      {"smallest jpeg", {0xFF, 0xD8, 0xFF, 0xD9}, "jpg", "JPEG photo"},
      {"png", {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}, "png", "PNG image"},
      {"cr2 before plain tiff", cr2, "cr2", "Canon RAW (CR2)"},
      {"plain little-endian tiff", {0x49, 0x49, 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00, 0, 0, 0}, "tiff", "TIFF/RAW"},
      {"big-endian tiff", {0x4D, 0x4D, 0x00, 0x2A}, "tiff", "TIFF/RAW"},
      {"heix", heix, "heic", "HEIC photo"},
      {"mif1 keeps heic extension", mif1, "heic", "HEIF photo"},
      {"cr3", cr3, "cr3", "Canon RAW (CR3)"},
      {"fujifilm", ascii("FUJIFILMCCD-RAW 0201"sv), "raf", "Fujifilm RAW (RAF)"},
      {"olympus RO", {0x49, 0x49, 0x52, 0x4F, 0x08, 0x00}, "orf", "Olympus RAW (ORF)"},
      {"olympus big-endian", {0x4D, 0x4D, 0x4F, 0x52, 0x00, 0x00, 0x00, 0x08}, "orf", "Olympus RAW (ORF)"},
      {"panasonic", {0x49, 0x49, 0x55, 0x00}, "rw2", "Panasonic RAW (RW2)"},
      {"almost jpeg", {0xFF, 0xD8, 0xFE, 0x00}, nullptr, nullptr},
      {"ftyp of another brand",
       ascii("\0\0\0\x18"
             "ftypavif"sv),
       nullptr, nullptr},
      {"empty", {}, nullptr, nullptr},
  };
  for (const MatchCase& c : cases) {
    const FileSignature* row = matchAt(c.bytes);
    if (c.ext == nullptr) {
      EXPECT_EQ(row, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(row, nullptr) << c.name;
    EXPECT_EQ(row->ext, c.ext) << c.name;
    EXPECT_EQ(row->label, c.label) << c.name;
  }
}

TEST(Signatures, RowsThatRunPastTheBufferAreSkippedNotFailed) {
  // 14 bytes after the candidate: too short for the Fujifilm row, enough for a TIFF header.
  Bytes buffer(20, 0);
  const Bytes fuji = ascii("FUJIFILMCCD-RAW"sv);
  // Copies 14 of the 15 Fujifilm bytes to position 6 and the view ends right there; zeros match no
  // other row.
  std::copy(fuji.begin(), fuji.begin() + 14, buffer.begin() + 6);
  EXPECT_EQ(Signatures::firstMatch(ByteView(buffer).first(20), 6), nullptr);

  Bytes tiff(20, 0);
  tiff[6] = 0x49, tiff[7] = 0x49, tiff[8] = 0x2A, tiff[9] = 0x00;
  // Only four bytes remain after position 6, which is enough for the TIFF magic; the cr2 row needs
  // bytes beyond the view, so it is skipped.
  const FileSignature* row = Signatures::firstMatch(ByteView(tiff).first(10), 6);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->ext, "tiff");
  // A row whose magic begins past the candidate needs its whole offset inside the buffer.
  const Bytes heic = ascii(
      "\0\0\0\x18"
      "ftypheic"sv);
  // The brand ends at byte 12, one past the 11-byte view; positions 13 and 1000 lie beyond the 12
  // bytes.
  EXPECT_EQ(Signatures::firstMatch(ByteView(heic).first(11), 0), nullptr);
  EXPECT_EQ(Signatures::firstMatch(heic, 13), nullptr);
  EXPECT_EQ(Signatures::firstMatch(heic, 1000), nullptr);
}

TEST(FileSignature, MaskComparesOnlyMaskedBitsAndEmptyMagicMatchesAtOnce) {
  static constexpr std::uint8_t magic[] = {0xA0, 0x0F};
  static constexpr std::uint8_t mask[] = {0xF0, 0x0F};
  // Magic A0 0F under mask F0 0F, compared from offset 1.
  const FileSignature masked{"x", "X", FileKind::jpeg, magic, ByteView(mask), 1};
  // AB & F0 = A0 and CF & 0F = 0F match; BB & F0 = B0 does not; and two bytes leave the magic
  // short.
  EXPECT_TRUE(masked.matches(Bytes{0x00, 0xAB, 0xCF}, 0));
  EXPECT_FALSE(masked.matches(Bytes{0x00, 0xBB, 0xCF}, 0));
  EXPECT_FALSE(masked.matches(Bytes{0x00, 0xAB}, 0));

  const FileSignature empty{"x", "X", FileKind::png, ByteView(), std::nullopt, 0};
  // Empty magic at offset 0 matches even an empty buffer.
  EXPECT_TRUE(empty.matches(Bytes{}, 0));
}

TEST(Signatures, PrefilterRefusesOnlyPositionsThatNoRowMatches) {
  // The reference is the plain comparison of every row; the quick test must never hide a
  // match and firstMatch must give the same row with it.
  const auto reference = [](ByteView buffer, std::size_t position) -> const FileSignature* {
    for (const FileSignature& row : Signatures::all()) {
      if (row.matches(buffer, position)) return &row;
    }
    return nullptr;
  };
  // A fixed seed makes any failure repeat.
  std::mt19937 random(11);
  const std::size_t span = static_cast<std::size_t>(Signatures::maxMagicSpan());
  std::size_t matched = 0;
  for (const FileSignature& row : Signatures::all()) {
    for (std::size_t size : {span, span + 1, std::size_t{64}}) {
      // Plants the row's magic in random bytes at every start where magic and offset fit, for
      // buffers of span, span + 1 and 64 bytes.
      for (std::size_t at = 0; at + row.magic.size() + static_cast<std::size_t>(row.magicOffset) <= size; ++at) {
        Bytes buffer(size);
        for (auto& byte : buffer) byte = static_cast<std::uint8_t>(random());
        std::copy(row.magic.begin(), row.magic.end(),
                  buffer.begin() + static_cast<std::ptrdiff_t>(at) + row.magicOffset);
        // Every position, past the end of the buffer too.
        for (std::size_t position = 0; position <= size + 1; ++position) {
          const FileSignature* expected = reference(buffer, position);
          if (expected != nullptr) {
            ++matched;
            // A refusal here would hide a real match.
            EXPECT_TRUE(Signatures::mayMatch(buffer, position)) << row.ext << " at " << position;
          }
          EXPECT_EQ(Signatures::firstMatch(buffer, position), expected) << row.ext << " at " << position;
        }
      }
    }
  }
  // At least as many matches as rows, so the loop did not pass without testing anything.
  EXPECT_GE(matched, Signatures::all().size());
  // Random bytes, where bytes that start a magic occur by chance.
  for (int round = 0; round < 200; ++round) {
    Bytes buffer(1 + random() % 600);
    // About a quarter of the bytes are 0x49, which opens little-endian TIFF-family headers, so
    // partial magics are common.
    for (auto& byte : buffer) byte = static_cast<std::uint8_t>(random() % 4 == 0 ? 0x49 : random());
    for (std::size_t position = 0; position <= buffer.size(); ++position) {
      const FileSignature* expected = reference(buffer, position);
      if (expected != nullptr) {
        EXPECT_TRUE(Signatures::mayMatch(buffer, position));
      }
      EXPECT_EQ(Signatures::firstMatch(buffer, position), expected);
    }
  }
}

}  // namespace
}  // namespace kestrune
