/*
 * Tests the JSON form of FileMeta and the fixed tables around it. It checks round trips through
 * encodeFileMeta and decodeFileMeta, and that the decoder refuses bad verdicts and bad optional
 * values. It checks the raw-value mappings of Integrity, SortOrder and OrganizeMode, the camera
 * keys and display names built from model and serial, and the word-for-word titles and details
 * shown for each condition and origin.
 */
#include "catalog/file_meta.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "catalog/file_meta_json.hpp"
#include "catalog/result_condition.hpp"
#include "catalog/sort_order.hpp"
#include "catalog_fixtures.hpp"

namespace kestrune {
namespace {

using testing::at;
using testing::meta;

TEST(FileMetaJson, EmptyRecordIsTheSingleIntegrityKeyAndReadsBack) {
  const FileMeta empty;
  const auto json = encodeFileMeta(empty);
  // A default record writes only its integrity, as -1 (unknown). Absent optionals are left out,
  // not written as null.
  EXPECT_EQ(json.dump(), R"({"integrity":-1})");
  const auto back = decodeFileMeta(json);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, empty);
}

TEST(FileMetaJson, FullRecordKeepsKeyOrderAndRoundTripsEveryVerdict) {
  for (Integrity integrity : {Integrity::unknown, Integrity::failed, Integrity::partial, Integrity::intact}) {
    // The instant 1709647629 is the one the expected text below writes as 2024-03-05T14:07:09Z,
    // and the same value is reused at the end of the offset test.
    const FileMeta value = meta("EOS R5", "0123", integrity, 1709647629);
    const auto json = encodeFileMeta(value);
    // The comparison is on the dumped text, so both the key order and the absence of spaces are
    // part of what is checked. The doubled braces are fmt escapes for literal braces. The verdict
    // is written as its raw number.
    EXPECT_EQ(json.dump(), fmt::format(R"({{"date":"2024-03-05T14:07:09Z","cameraModel":"EOS R5",)"
                                       R"("cameraSerial":"0123","integrity":{}}})",
                                       static_cast<int>(rawValue(integrity))));
    // Through text, as a session file would carry it.
    const auto back = decodeFileMeta(nlohmann::json::parse(json.dump()));
    ASSERT_TRUE(back.has_value()) << back.error().description();
    EXPECT_EQ(*back, value);
  }
}

TEST(FileMetaJson, RefusesVerdictsOutsideTheFourAndMissingOnes) {
  // Refused: verdicts outside -1..2 (3, -2, 300 and one past the signed 64-bit range), a missing
  // key, a fraction, a numeric string, null, and a top-level array instead of an object.
  for (const char* text :
       {R"({"integrity":3})", R"({"integrity":-2})", R"({})", R"({"integrity":1.5})", R"({"integrity":"2"})",
        R"({"integrity":null})", R"({"integrity":300})", R"({"integrity":18446744073709551615})", R"([])"}) {
    const auto result = decodeFileMeta(nlohmann::json::parse(text));
    EXPECT_FALSE(result.has_value()) << text;
  }
}

TEST(FileMetaJson, NullOrMissingOptionalKeysReadAsAbsent) {
  // Explicit null reads the same as a missing optional key, while the verdict 2 reads as intact.
  const auto result =
      decodeFileMeta(nlohmann::json::parse(R"({"date":null,"cameraModel":null,"cameraSerial":"7","integrity":2})"));
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->date.has_value());
  EXPECT_FALSE(result->cameraModel.has_value());
  EXPECT_EQ(result->cameraSerial, "7");
  EXPECT_EQ(result->integrity, Integrity::intact);
}

TEST(FileMetaJson, RefusesMalformedOptionalValues) {
  // Refused: fractional seconds, a date given as a number or as free text, and a non-string model.
  // The whole record fails, not just the one field.
  for (const char* text : {R"({"date":"2024-03-05T14:07:09.5Z","integrity":2})", R"({"date":12,"integrity":2})",
                           R"({"date":"yesterday","integrity":2})", R"({"cameraModel":5,"integrity":2})"}) {
    EXPECT_FALSE(decodeFileMeta(nlohmann::json::parse(text)).has_value()) << text;
  }
  // A date with a +01:00 offset is accepted, and 15:07:09+01:00 reads as the same instant as
  // 14:07:09Z.
  const auto offset = decodeFileMeta(nlohmann::json::parse(R"({"date":"2024-03-05T15:07:09+01:00","integrity":0})"));
  ASSERT_TRUE(offset.has_value());
  EXPECT_EQ(offset->date, at(1709647629));
}

TEST(Integrity, RawValues) {
  EXPECT_EQ(integrityFromRawValue(-1), Integrity::unknown);
  EXPECT_EQ(integrityFromRawValue(0), Integrity::failed);
  EXPECT_EQ(integrityFromRawValue(1), Integrity::partial);
  EXPECT_EQ(integrityFromRawValue(2), Integrity::intact);
  // Only -1 through 2 map to a verdict, and any other raw value gives nullopt.
  EXPECT_EQ(integrityFromRawValue(3), std::nullopt);
  EXPECT_EQ(integrityFromRawValue(-2), std::nullopt);
}

TEST(SortOrder, TitlesAreTheRawValuesInDeclarationOrder) {
  std::vector<std::string> titles;
  // allSortOrders yields the orders in declaration order, and each raw value is the title shown to
  // the user.
  for (SortOrder order : allSortOrders()) titles.emplace_back(rawValue(order));
  EXPECT_EQ(titles, (std::vector<std::string>{"Discovery order", "Date taken", "Name", "Largest first", "Camera",
                                              "Condition"}));
  EXPECT_EQ(sortOrderFromRawValue("Date taken"), SortOrder::date);
  // Lookup by raw value is exact: a different case or a trailing space gives nullopt.
  EXPECT_EQ(sortOrderFromRawValue("date"), std::nullopt);
  EXPECT_EQ(sortOrderFromRawValue("Date taken "), std::nullopt);
  EXPECT_EQ(title(SortOrder::size), "Largest first");

  std::vector<std::string> modes;
  for (OrganizeMode mode : allOrganizeModes()) modes.emplace_back(rawValue(mode));
  EXPECT_EQ(modes, (std::vector<std::string>{"One folder", "By camera", "By date", "By camera, then date",
                                             "Original folders"}));
  EXPECT_EQ(organizeModeFromRawValue("By camera, then date"), OrganizeMode::byCameraThenDate);
  EXPECT_EQ(organizeModeFromRawValue("by camera"), std::nullopt);
  EXPECT_EQ(title(OrganizeMode::byCameraThenDate), "By camera, then date");
}

TEST(FileMetaCamera, KeysAndDisplayNames) {
  struct Case {
    std::optional<std::string> model, serial;
    std::string key, catalogKey, display;
  };
  // Each case lists model and serial, then cameraKey, catalogCameraKey and the display name. A
  // missing model empties only the catalog key. An empty model counts as present and reads
  // "Unknown camera". An empty serial is left out like a missing one.
  const Case cases[] = {
      {"M1", "42", "M1 \u00B7 SN 42", "M1 \u00B7 SN 42", "M1 \u00B7 SN 42"},
      {std::nullopt, "42", "Unknown camera \u00B7 SN 42", "", "Unknown camera \u00B7 SN 42"},
      {"M1", "", "M1", "M1", "M1"},
      {"", "", "Unknown camera", "Unknown camera", "Unknown camera"},
      {std::nullopt, std::nullopt, "Unknown camera", "", "Unknown camera"},
      {"M1", std::nullopt, "M1", "M1", "M1"},
  };
  for (const auto& c : cases) {
    const FileMeta m = meta(c.model, c.serial);
    EXPECT_EQ(m.cameraKey(), c.key);
    EXPECT_EQ(FileMeta::catalogCameraKey(std::optional<FileMeta>(m)), c.catalogKey);
    EXPECT_EQ(m.cameraDisplayName(), c.display);
  }
  // No metadata at all gives the empty catalog key, the key the summary counts but never groups.
  EXPECT_EQ(FileMeta::catalogCameraKey(std::optional<FileMeta>()), "");
}

TEST(ResultCondition, FollowsTheVerdictAlone) {
  EXPECT_EQ(resultCondition(std::optional<FileMeta>()), ResultCondition::notChecked);
  // The model plays no part: only the integrity verdict picks the condition, and unknown reads the
  // same as no metadata.
  EXPECT_EQ(resultCondition(meta("M", {}, Integrity::unknown)), ResultCondition::notChecked);
  EXPECT_EQ(resultCondition(meta("M", {}, Integrity::failed)), ResultCondition::couldNotBeRead);
  EXPECT_EQ(resultCondition(meta("M", {}, Integrity::partial)), ResultCondition::partial);
  EXPECT_EQ(resultCondition(meta("M", {}, Integrity::intact)), ResultCondition::looksIntact);
}

TEST(ResultCondition, Texts) {
  // These strings are shown as they stand, so any change to the wording fails here.
  EXPECT_EQ(title(ResultCondition::looksIntact), "Looks intact");
  EXPECT_EQ(detail(ResultCondition::looksIntact),
            "The header and image data passed our checks. This is a strong sign, not a guarantee.");
  EXPECT_EQ(title(ResultCondition::partial), "Partial");
  EXPECT_EQ(detail(ResultCondition::partial),
            "The file ends early or is fragmented. Recovery saves what remains, usually the top part.");
  EXPECT_EQ(title(ResultCondition::couldNotBeRead), "Could not be read");
  EXPECT_EQ(detail(ResultCondition::couldNotBeRead),
            "The file's container could not be read. Recovery can still copy its bytes, but it may not open.");
  EXPECT_EQ(title(ResultCondition::notChecked), "Not checked yet");
  EXPECT_EQ(detail(ResultCondition::notChecked), "Checks run when the scan pauses or finishes.");

  EXPECT_EQ(title(RecoveredFileOrigin::carved), "Found by scan only");
  EXPECT_EQ(detail(RecoveredFileOrigin::carved),
            "The card's directory does not list this photo. The scan found it by its contents, so it has a "
            "generated name.");
  EXPECT_EQ(title(RecoveredFileOrigin::listedDeleted), "Deleted but listed");
  EXPECT_EQ(detail(RecoveredFileOrigin::listedDeleted),
            "The card's directory lists this photo as deleted. Its name and folder come from that listing.");
  EXPECT_EQ(title(RecoveredFileOrigin::listedLive), "Still on the card");
  EXPECT_EQ(detail(RecoveredFileOrigin::listedLive),
            "The card's directory still lists this photo. It was never deleted.");
}

}  // namespace
}  // namespace kestrune
