/*
 * Tests the JSON form of RecoveredFile through encodeRecoveredFile and decodeRecoveredFile, using
 * an ordered JSON type so that key order can be checked. The tests cover the exact text of a
 * carved record, a full round trip of a listed record through text, and date handling. They also
 * cover defaults for missing optional keys, refusals that name the offending key, and single-piece
 * extents being left out. The suggested name, equality and hashing of records are checked last.
 */
#include "carving/recovered_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "carving/recovered_file_json.hpp"

namespace kestrune {
namespace {

using Json = nlohmann::ordered_json;

// Leaves origin and every listed field at their defaults, so encoding writes only the seven carved
// keys.
RecoveredFile carvedRecord() {
  RecoveredFile file;
  file.id = *Uuid::parse("6F1C2B6E-0D7A-4E9B-9A51-2C3D4E5F6071");
  file.index = 7;
  file.label = "JPEG photo";
  file.ext = "jpg";
  file.deviceOffset = 1'048'576;
  file.size = 3'145'728;
  file.structuralClean = true;
  return file;
}

// Collects keys in stored order; the ordered JSON type keeps insertion order, so this checks the
// encoder's order.
std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

TEST(RecoveredFile, CarvedRecordIsWrittenWithSevenKeysInOrder) {
  const Json stored = encodeRecoveredFile(carvedRecord());
  EXPECT_THAT(keysOf(stored),
              ::testing::ElementsAre("id", "index", "label", "ext", "deviceOffset", "size", "structuralClean"));
  EXPECT_EQ(stored["id"], "6F1C2B6E-0D7A-4E9B-9A51-2C3D4E5F6071");
  // The exact dump pins formatting too: no spaces, integers as plain numbers and the id in upper
  // case.
  EXPECT_EQ(stored.dump(), R"({"id":"6F1C2B6E-0D7A-4E9B-9A51-2C3D4E5F6071","index":7,"label":"JPEG photo","ext":"jpg",)"
                           R"("deviceOffset":1048576,"size":3145728,"structuralClean":true})");
}

TEST(RecoveredFile, ListedRecordRoundTripsWithAllTwelveKeys) {
  RecoveredFile file = carvedRecord();
  file.origin = RecoveredFileOrigin::listedLive;
  file.originalName = "DSC_0042.JPG";
  file.originalFolder = "DCIM/100CANON";
  // 1,709,647,629 seconds is written as 2024-03-05T14:07:09Z, as the key check below shows.
  file.listedDate = RecoveredFile::Date(std::chrono::duration<double>(1'709'647'629.0));
  file.extents = std::vector<FileExtent>{{1'048'576, 1'000'000}, {5'000'000, 2'000'000}, {9'000'000, 145'728}};

  const Json stored = encodeRecoveredFile(file);
  EXPECT_THAT(keysOf(stored),
              ::testing::ElementsAre("id", "index", "label", "ext", "deviceOffset", "size", "structuralClean", "origin",
                                     "originalName", "originalFolder", "listedDate", "extents"));
  EXPECT_EQ(stored["listedDate"], "2024-03-05T14:07:09Z");
  // Each extent is written as an object with offset before length.
  EXPECT_EQ(stored["extents"][1].dump(), R"({"offset":5000000,"length":2000000})");

  // Through text, as a session file would carry it.
  const auto back = decodeRecoveredFile(Json::parse(stored.dump()));
  ASSERT_TRUE(back.has_value()) << back.error().description();
  EXPECT_EQ(back->id, file.id);
  EXPECT_EQ(back->index, 7);
  EXPECT_EQ(back->label, "JPEG photo");
  EXPECT_EQ(back->ext, "jpg");
  EXPECT_EQ(back->deviceOffset, file.deviceOffset);
  EXPECT_EQ(back->size, file.size);
  EXPECT_TRUE(back->structuralClean);
  EXPECT_EQ(back->origin, RecoveredFileOrigin::listedLive);
  EXPECT_EQ(back->originalName, file.originalName);
  EXPECT_EQ(back->originalFolder, file.originalFolder);
  EXPECT_EQ(back->listedDate, file.listedDate);
  EXPECT_EQ(back->extents, file.extents);
}

TEST(RecoveredFile, DatesKeepWholeSecondsAndReadOffsets) {
  RecoveredFile file = carvedRecord();
  // The .75 fraction is dropped on writing, leaving the whole second.
  file.listedDate = RecoveredFile::Date(std::chrono::duration<double>(1'709'647'629.75));
  Json stored = encodeRecoveredFile(file);
  EXPECT_EQ(stored["listedDate"], "2024-03-05T14:07:09Z");

  // 15:07:09 at +01:00 is 14:07:09Z, so a zone offset decodes to the same whole second.
  stored["listedDate"] = "2024-03-05T15:07:09+01:00";
  const auto shifted = decodeRecoveredFile(stored);
  ASSERT_TRUE(shifted.has_value());
  EXPECT_EQ(shifted->listedDate->time_since_epoch().count(), 1'709'647'629.0);

  // Fractional seconds, a space instead of T, February 30, hour 24, a missing zone and free text
  // are each refused.
  for (const char* text : {"2024-03-05T14:07:09.5Z", "2024-03-05 14:07:09Z", "2024-02-30T14:07:09Z",
                           "2024-03-05T24:00:00Z", "2024-03-05T14:07:09", "yesterday"}) {
    stored["listedDate"] = text;
    EXPECT_FALSE(decodeRecoveredFile(stored).has_value()) << text;
  }
}

TEST(RecoveredFile, MissingOptionalKeysReadAsDefaults) {
  Json stored = encodeRecoveredFile(carvedRecord());
  // Dropping structuralClean reads as false, a null originalName as absent, an unknown key is
  // ignored and a lower-case id is accepted.
  stored.erase("structuralClean");
  stored["originalName"] = nullptr;                       // null reads as missing
  stored["somethingNewer"] = {1, 2, 3};                   // unknown keys are ignored
  stored["id"] = "6f1c2b6e-0d7a-4e9b-9a51-2c3d4e5f6071";  // either case
  const auto back = decodeRecoveredFile(stored);
  ASSERT_TRUE(back.has_value()) << back.error().description();
  EXPECT_EQ(back->origin, RecoveredFileOrigin::carved);
  EXPECT_FALSE(back->structuralClean);
  EXPECT_FALSE(back->originalName.has_value());
  EXPECT_EQ(back->id, carvedRecord().id);
}

// Each row either removes a key or gives it a bad value, and the error must name exactly that key.
TEST(RecoveredFile, ValuesOfTheWrongTypeOrMissingRequiredKeysRefuseTheRecord) {
  struct Row {
    const char* key;
    Json value;  // null here means: remove the key
  };
  // 9,223,372,036,854,775,808 is one past the largest signed 64-bit value, and 1e3 is refused
  // because it is a floating value even though it is whole.
  const std::vector<Row> rows = {
      {"id", nullptr},
      {"id", "not-a-uuid"},
      {"id", 42},
      {"index", nullptr},
      {"index", 1.5},
      {"index", "7"},
      {"index", 9'223'372'036'854'775'808ull},
      {"label", nullptr},
      {"label", 3},
      {"ext", nullptr},
      {"deviceOffset", nullptr},
      {"deviceOffset", -1},
      {"deviceOffset", 1.5},
      {"deviceOffset", 1e3},
      {"size", nullptr},
      {"size", -1},
      {"size", "100"},
      {"size", true},
      {"structuralClean", 1},
      {"structuralClean", "true"},
      {"origin", "listed"},
      {"origin", "Carved"},
      {"origin", 0},
      {"originalName", 5},
      {"originalFolder", Json::array()},
      {"listedDate", 1'709'647'629},
      {"extents", Json::object()},
      {"extents", Json::array({1, 2})},
      {"extents", Json::parse(R"([{"offset":0,"length":1},{"offset":-5,"length":1}])")},
      {"extents", Json::parse(R"([{"offset":0,"length":1},{"offset":5}])")},
  };
  for (const Row& row : rows) {
    Json stored = encodeRecoveredFile(carvedRecord());
    if (row.value.is_null()) {
      stored.erase(row.key);
    } else {
      stored[row.key] = row.value;
    }
    const auto decoded = decodeRecoveredFile(stored);
    ASSERT_FALSE(decoded.has_value()) << row.key << " = " << row.value.dump();
    EXPECT_EQ(decoded.error().key, row.key);
  }
  // A null under a required key is a wrong type too.
  Json stored = encodeRecoveredFile(carvedRecord());
  // A null under a required key is refused, and so is a top-level value that is not an object.
  stored["size"] = nullptr;
  EXPECT_FALSE(decodeRecoveredFile(stored).has_value());
  EXPECT_FALSE(decodeRecoveredFile(Json::array()).has_value());
}

TEST(RecoveredFile, SinglePieceExtentsAreNeitherWrittenNorRead) {
  RecoveredFile file = carvedRecord();
  // One extent covering exactly the record's offset and size adds nothing, so it is neither
  // written nor kept when read.
  file.extents = std::vector<FileExtent>{{file.deviceOffset, file.size}};
  Json stored = encodeRecoveredFile(file);
  EXPECT_FALSE(stored.contains("extents"));
  stored["extents"] = Json::parse(R"([{"offset":1048576,"length":3145728}])");
  const auto back = decodeRecoveredFile(stored);
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->extents.has_value());
}

TEST(RecoveredFile, SuggestedNameAndIdentity) {
  RecoveredFile file = carvedRecord();
  // Without a usable original name, the name is IMG_ plus the index padded to five digits; longer
  // indices are not cut, and an empty original name counts as none.
  EXPECT_EQ(file.suggestedName(), "IMG_00007.jpg");
  file.index = 123'456;
  EXPECT_EQ(file.suggestedName(), "IMG_123456.jpg");
  file.originalName = "";
  EXPECT_EQ(file.suggestedName(), "IMG_123456.jpg");
  file.originalName = "DSC_0042.JPG";
  EXPECT_EQ(file.suggestedName(), "DSC_0042.JPG");
  file.originalName.reset();
  // Indices from a damaged session can be anything: the padding follows printf's %05d.
  for (const std::int64_t index :
       {std::int64_t{0}, std::int64_t{-7}, std::int64_t{-12345}, std::int64_t{99'999},
        std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
    file.index = index;
    // Padding counts the sign, as %05d does: −7 gives IMG_-0007.jpg.
    EXPECT_EQ(file.suggestedName(), fmt::format("IMG_{:05d}.jpg", index));
    std::string appended = "x/";
    // appendSuggestedName adds the same text after what the string already holds.
    file.appendSuggestedName(appended);
    EXPECT_EQ(appended, "x/" + file.suggestedName());
  }

  RecoveredFile other = carvedRecord();
  other.size = 1;
  // Records differing only in size compare equal and hash alike, so the set keeps just one of
  // them.
  EXPECT_EQ(other, carvedRecord());
  std::unordered_set<RecoveredFile> set{carvedRecord(), other};
  EXPECT_EQ(set.size(), 1u);

  EXPECT_EQ(recoveredFileOriginFromRawValue("listedDeleted"), RecoveredFileOrigin::listedDeleted);
  // Origins are read only from their exact raw values; "listed" alone names none of the three.
  EXPECT_FALSE(recoveredFileOriginFromRawValue("listed").has_value());
  EXPECT_EQ(allRecoveredFileOrigins().size(), 3u);
}

}  // namespace
}  // namespace kestrune
