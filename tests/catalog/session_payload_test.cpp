#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "catalog/session_json.hpp"
#include "catalog/session_store_internal.hpp"
#include "platform/sha256.hpp"
#include "session_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::SessionStore {
namespace {

using kestrune::testing::validSession;

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string hashDigits(std::string_view label) {
  return toHex(Sha256::digest(ByteView(reinterpret_cast<const std::uint8_t*>(label.data()), label.size())))
      .substr(0, 20);
}

// The camera labels as written, by file id.
nlohmann::json writtenMeta(const Session& session) {
  const auto payload = encodedPayload(session);
  EXPECT_TRUE(payload.has_value());
  return nlohmann::json::parse(text(*payload))["meta"];
}

Session withLabels(std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> labels) {
  Session session = validSession("card", static_cast<std::int64_t>(labels.size()));
  std::size_t i = 0;
  for (const RecoveredFile& file : session.files) {
    auto& meta = session.meta.at(file.id.text());
    meta.cameraModel = labels[i].first;
    meta.cameraSerial = labels[i].second;
    ++i;
  }
  return session;
}

TEST(SessionPayload, RoundTripsEveryField) {
  Session session = validSession("card-A", 4);
  session.mediaUUID = "5E0C2A4B-1111-4222-8333-944455556666";
  session.lastScannedOffset = 123456789;
  session.files[1].extents = std::vector<FileExtent>{{session.files[1].deviceOffset, 400}, {900'000, 600}};
  session.files[2].origin = RecoveredFileOrigin::listedDeleted;
  session.files[2].originalName = "_MG_0003.CR2";
  session.files[2].originalFolder = "";
  session.meta.erase(session.files[3].id.text());  // a file without metadata

  const auto payload = encodedPayload(session);
  ASSERT_TRUE(payload.has_value());
  const auto decoded = decodeSession(*payload);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().description();
  EXPECT_EQ(*decoded, session);
  EXPECT_FALSE(validationFailure(*decoded, "card-A", std::nullopt).has_value());
}

// A full card must still save: 100,000 files (the catalog limit), each with the
// longest name and folder a listing attaches, two pieces and camera labels at their bound. The
// encoding grows by the same bytes per file, so 1,000 such files tell the size of 100,000.
TEST(SessionPayload, AFullCatalogOfTheLongestNamesAndFoldersFitsTheCap) {
  constexpr std::int64_t kSample = 1'000;
  constexpr std::int64_t kCatalogLimit = kMaximumSessionFiles;
  Session session = validSession("card-A", 0);
  session.mediaUUID = "5E0C2A4B-1111-4222-8333-944455556666";
  session.sizeBytes = 1ULL << 40;
  session.lastScannedOffset = 1ULL << 39;
  const auto empty = encodedPayload(session);
  ASSERT_TRUE(empty.has_value());

  std::string folder;
  while (folder.size() < 1024) folder += std::string(200, 'F') + "/";
  folder.resize(1024);
  for (std::int64_t i = 1; i <= kSample; ++i) {
    RecoveredFile file;
    file.id = testing::sessionFileID(i);
    file.index = i;
    file.label = "JPEG image";
    file.ext = "jpg";
    file.deviceOffset = static_cast<std::uint64_t>(i) << 24;
    file.size = 12'345'678;
    file.structuralClean = true;
    file.origin = RecoveredFileOrigin::listedDeleted;
    file.originalName = std::to_string(1'000'000 + i) + std::string(255 - 7 - 4, 'N') + ".JPG";
    file.originalFolder = folder;
    file.listedDate = testing::sessionDate(1'700'000'000 + i);
    file.extents = std::vector<FileExtent>{{file.deviceOffset, 6'000'000}, {file.deviceOffset + 8'000'000, 6'345'678}};
    FileMeta meta;
    meta.cameraModel = std::string(80, 'C');
    meta.cameraSerial = std::string(80, 'S');
    meta.date = testing::sessionDate(1'690'000'000 + i);
    meta.integrity = Integrity::partial;
    session.meta.emplace(file.id.text(), meta);
    session.files.push_back(std::move(file));
  }
  ASSERT_EQ(session.files.front().originalName->size(), 255U);
  ASSERT_FALSE(validationFailure(session, "card-A", std::nullopt).has_value());

  const auto sample = encodedPayload(session);
  ASSERT_TRUE(sample.has_value());
  const std::uint64_t perFile = (sample->size() - empty->size()) / kSample;
  EXPECT_GT(perFile, 1024U + 255U);
  const std::uint64_t full = empty->size() + perFile * kCatalogLimit;
  EXPECT_LE(full, static_cast<std::uint64_t>(kMaximumPayloadBytes)) << full / 1'048'576 << " MiB";
}

TEST(SessionPayload, WritesCompactlyInFieldOrderWithoutAbsentFields) {
  const Session session = validSession("card-A", 0);
  const std::string written = text(*encodedPayload(session));
  EXPECT_EQ(written,
            "{\"identity\":\"card-A\",\"mediaName\":\"NO NAME\",\"sizeBytes\":1073741824,"
            "\"fingerprint\":\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\","
            "\"savedAt\":\"2024-03-05T14:07:09Z\",\"files\":[],\"meta\":{}}");
}

TEST(SessionPayload, ReadsKeysInAnyOrderNullsAsAbsentAndIgnoresUnknownKeys) {
  const std::string document =
      "{\"meta\":{},\"unknown\":{\"deep\":[1,2,{\"x\":null}]},\"files\":[],\"savedAt\":\"2024-03-05T15:07:09+01:00\","
      "\"fingerprint\":\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\",\"sizeBytes\":1073741824,"
      "\"mediaName\":\"NO NAME\",\"mediaUUID\":null,\"lastScannedOffset\":null,\"identity\":\"card-A\"}";
  const auto decoded = decodeSession(bytesOf(document));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().description();
  EXPECT_EQ(*decoded, validSession("card-A", 0));
}

TEST(SessionPayload, RefusesDocumentsThatBreakTheFormat) {
  const Session base = validSession("card-A", 1);
  const nlohmann::json good = nlohmann::json::parse(text(*encodedPayload(base)));
  const std::string fileID = base.files[0].id.text();
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
  };
  const std::vector<Case> cases = {
      {"fingerprint missing", [](auto& j) { j.erase("fingerprint"); }},
      {"savedAt null", [](auto& j) { j["savedAt"] = nullptr; }},
      {"savedAt with a fraction", [](auto& j) { j["savedAt"] = "2024-03-05T14:07:09.5Z"; }},
      {"savedAt without a zone", [](auto& j) { j["savedAt"] = "2024-03-05T14:07:09"; }},
      {"sizeBytes negative", [](auto& j) { j["sizeBytes"] = -1; }},
      {"sizeBytes as text", [](auto& j) { j["sizeBytes"] = "1073741824"; }},
      {"files not an array", [](auto& j) { j["files"] = nlohmann::json::object(); }},
      {"meta missing", [](auto& j) { j.erase("meta"); }},
      {"meta entry without integrity", [&](auto& j) { j["meta"][fileID].erase("integrity"); }},
      {"file without index", [](auto& j) { j["files"][0].erase("index"); }},
      {"a single extent",
       [](auto& j) {
         j["files"][0]["extents"] = {{{"offset", 4096}, {"length", 1000}}};
       }},
      {"no extents in a list", [](auto& j) { j["files"][0]["extents"] = nlohmann::json::array(); }},
      {"not an object", [](auto& j) { j = nlohmann::json::array(); }},
  };
  for (const Case& c : cases) {
    nlohmann::json changed = good;
    c.change(changed);
    EXPECT_FALSE(decodeSession(bytesOf(changed.dump())).has_value()) << c.name;
  }
  EXPECT_FALSE(decodeSession(bytesOf("{\"identity\":")).has_value());
  EXPECT_FALSE(decodeSession(bytesOf(std::string(100'000, '['))).has_value());
}

// A scan writes one record per photo of its catalog and stops at the catalog limit: a document
// holding more was not written by a scan and is refused at the first record too many, before
// whatever follows it is read; one at the limit reads.
TEST(SessionPayload, ADocumentOfMoreRecordsThanAScanKeepsIsRefusedAtTheFirstOneTooMany) {
  const std::string atLimit = text(*encodedPayload(validSession("card-A", kMaximumSessionFiles)));
  const Bytes atLimitBytes = bytesOf(atLimit);
  const auto whole = decodeSession(atLimitBytes);
  ASSERT_TRUE(whole.has_value()) << whole.error().description();
  EXPECT_EQ(whole->files.size(), static_cast<std::size_t>(kMaximumSessionFiles));
  EXPECT_EQ(whole->meta.size(), static_cast<std::size_t>(kMaximumSessionFiles));
  const auto summary = decodeSessionSummary(atLimitBytes);
  ASSERT_TRUE(summary.has_value()) << summary.error().description();
  EXPECT_EQ(summary->fileCount, kMaximumSessionFiles);

  // One file record more, and then a megabyte that is not JSON at all.
  const std::size_t filesEnd = atLimit.find("],\"meta\":{");
  ASSERT_NE(filesEnd, std::string::npos);
  const std::string beforeExtraFile = atLimit.substr(0, filesEnd) + ",";
  const std::string extraFile = beforeExtraFile + "{" + std::string(1 << 20, '\x01');
  // One metadata entry more, after the others, and then the same megabyte.
  const std::size_t metaEnd = atLimit.size() - 2;
  ASSERT_EQ(atLimit.substr(metaEnd), "}}");
  const std::string beforeExtraMeta = atLimit.substr(0, metaEnd) + ",\"extra\"";
  const std::string extraMeta = beforeExtraMeta + ":{" + std::string(1 << 20, '\x01');

  struct Case {
    const char* name;
    const std::string& document;
    bool summaryOnly;
    const char* key;
    std::size_t readAtMost;
  };
  const Case cases[] = {
      {"a file record too many", extraFile, false, "files", beforeExtraFile.size() + 1},
      {"a file record too many, for the summary", extraFile, true, "files", beforeExtraFile.size() + 1},
      {"a metadata entry too many", extraMeta, false, "meta", beforeExtraMeta.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream stream(c.document);
    SessionDecodingError refusal;
    if (c.summaryOnly) {
      const auto decoded = decodeSessionSummary(stream);
      ASSERT_FALSE(decoded.has_value());
      refusal = decoded.error();
    } else {
      const auto decoded = decodeSession(stream);
      ASSERT_FALSE(decoded.has_value());
      refusal = decoded.error();
    }
    EXPECT_EQ(refusal.key, c.key) << refusal.description();
    EXPECT_EQ(refusal.reason, "more records than a scan keeps") << refusal.description();
    const auto read = stream.rdbuf()->pubseekoff(0, std::ios::cur, std::ios::in);
    EXPECT_LE(static_cast<std::size_t>(read), c.readAtMost);
  }
}

// A session whose every kind of text is as long as a scan writes it: the medium's name in
// user-perceived characters, its identity and UUID in bytes, a listed name and folder, a file's
// kind, and camera labels whose written strings fill the label bound, one of them through an
// escape. Names hold escaped and multi-byte characters, which count as the bytes they read back as.
Session sessionAtTheBounds() {
  namespace Bound = SessionTextBounds;
  Session session = validSession(std::string(Bound::kMediumText, 'I'), 2);
  session.mediaUUID = std::string(Bound::kMediumText, 'U');
  session.mediaName.clear();
  for (std::size_t i = 0; i < Bound::kMediumNameCharacters; ++i) session.mediaName += "e\xCC\x81";  // e, then its accent
  RecoveredFile& listed = session.files[1];
  EXPECT_NE(listed.origin, RecoveredFileOrigin::carved);
  listed.originalName = "\x01";  // written as \u0001
  while (listed.originalName->size() < Bound::kFileName) listed.originalName->append("\xC3\xA9");
  std::string folder;
  for (int piece = 0; piece < 5; ++piece) folder += (piece > 0 ? "/" : "") + ("\xC3\xA9" + std::string(202, 'F'));
  listed.originalFolder = folder;
  listed.label = std::string(Bound::kOther, 'K');
  FileMeta& meta = session.meta.at(listed.id.text());
  meta.cameraModel = std::string(Bound::kCameraLabelJSON - 2, 'C');
  meta.cameraSerial = "\n" + std::string(Bound::kCameraLabelJSON - 4, 'S');  // written as \n
  EXPECT_EQ(listed.originalName->size(), Bound::kFileName);
  EXPECT_EQ(listed.originalFolder->size(), Bound::kFolder);
  EXPECT_EQ(writeSessionJSON(*meta.cameraSerial).size(), Bound::kCameraLabelJSON);
  return session;
}

// A saved scan holds no text longer than a scan writes: names and folders as a listing attaches
// them, camera labels within their bound, the medium's texts as a disk listing gives them. A
// document at every bound loads, in full and as the picker's summary; one byte past any of them
// is refused, by both readers, at that byte as the text streams in, not after it was kept whole.
TEST(SessionPayload, TextsAtTheirBoundsLoadAndOneBytePastIsRefusedAsItStreamsIn) {
  const Session atBounds = sessionAtTheBounds();
  const std::string document = *encodeSessionDocument(atBounds);
  {
    std::istringstream stream(document);
    const auto whole = decodeSession(stream);
    ASSERT_TRUE(whole.has_value()) << whole.error().description();
    EXPECT_EQ(*whole, atBounds);
    EXPECT_FALSE(validationFailure(*whole, atBounds.identity, std::nullopt).has_value());
    std::istringstream again(document);
    const auto summary = decodeSessionSummary(again);
    ASSERT_TRUE(summary.has_value()) << summary.error().description();
    EXPECT_EQ(summary->fileCount, 2);
  }
  // The same through the sessions folder, as the application saves and reads it.
  {
    const testing::TempDir base;
    ASSERT_EQ(save(atBounds, base.path()).kind, SessionSaveOutcome::Case::saved);
    const auto loaded = load(atBounds.identity, base.path());
    ASSERT_NE(loaded.loaded(), nullptr);
    EXPECT_EQ(*loaded.loaded(), atBounds);
    EXPECT_NE(loadSummary(atBounds.identity, base.path()).loaded(), nullptr);
  }

  const RecoveredFile& listed = atBounds.files[1];
  const FileMeta& meta = atBounds.meta.at(listed.id.text());
  // A text one byte past its bound, followed by a megabyte more that must not be read: its
  // written string at the bound, with the closing quotation mark pushed that far on.
  const std::string more(1 << 20, 'x');
  const auto pastItsBound = [&](const std::string& text) {
    const std::string written = writeSessionJSON(text);
    const std::size_t at = document.find(written);
    EXPECT_NE(at, std::string::npos) << written;
    EXPECT_EQ(document.find(written, at + 1), std::string::npos) << written;
    std::string changed = document;
    changed.replace(at + written.size() - 1, 1, "x" + more + "\"");
    // The parser may take the text's first byte past the bound, and nothing after it.
    return std::pair{changed, at + written.size()};
  };
  const std::string size = "\"sizeBytes\":" + std::to_string(atBounds.sizeBytes);
  const std::size_t sizeAt = document.find(size);
  ASSERT_NE(sizeAt, std::string::npos);

  struct Case {
    const char* name;
    std::pair<std::string, std::size_t> document;  // and how far it may be read; 0: to its end
    const char* key;
  };
  const std::string beyondMediumName = writeSessionJSON(atBounds.mediaName + "e\xCC\x81");
  const std::string escapedSerial = writeSessionJSON(*meta.cameraSerial);
  std::string longerSerial = document;
  longerSerial.replace(longerSerial.find(escapedSerial), escapedSerial.size(),
                       writeSessionJSON(*meta.cameraSerial + "S"));
  std::string longerName = document;
  longerName.replace(longerName.find(writeSessionJSON(atBounds.mediaName)),
                     writeSessionJSON(atBounds.mediaName).size(), beyondMediumName);
  const Case cases[] = {
      {"a file name", pastItsBound(*listed.originalName), "files"},
      {"a folder", pastItsBound(*listed.originalFolder), "files"},
      {"a camera model", pastItsBound(*meta.cameraModel), "meta"},
      {"the medium's identity", pastItsBound(atBounds.identity), "identity"},
      {"the medium's UUID", pastItsBound(*atBounds.mediaUUID), "mediaUUID"},
      {"a file's kind, as any other text", pastItsBound(listed.label), ""},
      {"a number", {document.substr(0, sizeAt + size.size()) + std::string(1 << 20, '1') +
                        document.substr(sizeAt + size.size()),
                    sizeAt + std::string_view("\"sizeBytes\":").size() + SessionTextBounds::kNumberCharacters + 1},
       ""},
      // Bounds that are not on the bytes alone are checked once the text is whole.
      {"a camera serial, by its escape", {longerSerial, 0}, "meta"},
      {"the medium's name, by its characters", {longerName, 0}, "mediaName"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool summaryOnly : {false, true}) {
      SCOPED_TRACE(summaryOnly ? "summary" : "whole");
      std::istringstream stream(c.document.first);
      std::optional<SessionDecodingError> refusal;
      if (summaryOnly) {
        if (auto decoded = decodeSessionSummary(stream); !decoded) refusal = decoded.error();
      } else {
        if (auto decoded = decodeSession(stream); !decoded) refusal = decoded.error();
      }
      if (!refusal) {
        ADD_FAILURE() << "read as valid";
        continue;
      }
      EXPECT_EQ(refusal->key, c.key) << refusal->description();
      EXPECT_THAT(refusal->reason, ::testing::HasSubstr("longer than")) << refusal->description();
      const auto read = static_cast<std::size_t>(stream.rdbuf()->pubseekoff(0, std::ios::cur, std::ios::in));
      if (c.document.second > 0) {
        EXPECT_EQ(read, c.document.second);
      }
    }
  }
}

TEST(SessionPayload, KeepsLabelsThatFitAndBoundsLongerOnes) {
  const std::string fits(80, 'A');  // 82 bytes as a JSON string
  const std::string tooLong(81, 'B');
  const Session session = withLabels({{fits, tooLong}});

  const auto meta = writtenMeta(session);
  const auto& entry = meta[session.files[0].id.text()];
  EXPECT_EQ(entry["cameraModel"], fits);
  const std::string bounded = entry["cameraSerial"];
  EXPECT_EQ(bounded, std::string(57, 'B') + "\xE2\x80\xA6" + hashDigits(tooLong));
  EXPECT_EQ(writeSessionJSON(bounded).size(), 82U);
  // The caller's session keeps its full labels.
  EXPECT_EQ(session.meta.at(session.files[0].id.text()).cameraSerial, tooLong);
}

TEST(SessionPayload, AClashWithAFittingLabelTakesTheNextAttempt) {
  const std::string tooLong(81, 'C');
  const std::string firstForm = std::string(57, 'C') + "\xE2\x80\xA6" + hashDigits(tooLong);
  const Session session = withLabels({{tooLong, std::nullopt}, {"Other", firstForm}});

  const auto meta = writtenMeta(session);
  const std::string bounded = meta[session.files[0].id.text()]["cameraModel"];
  EXPECT_EQ(bounded, std::string(55, 'C') + "\xE2\x80\xA6" + hashDigits(tooLong) + "_1");
  EXPECT_EQ(writeSessionJSON(bounded).size(), 82U);
  EXPECT_EQ(meta[session.files[1].id.text()]["cameraSerial"], firstForm);
}

TEST(SessionPayload, OneLabelGetsOneBoundedFormWhereverItIsUsed) {
  const std::string tooLong = std::string(100, 'D');
  const Session session = withLabels({{tooLong, "S1"}, {"M2", tooLong}});
  const auto meta = writtenMeta(session);
  EXPECT_EQ(meta[session.files[0].id.text()]["cameraModel"], meta[session.files[1].id.text()]["cameraSerial"]);
  EXPECT_NE(meta[session.files[0].id.text()]["cameraModel"], tooLong);
}

TEST(SessionPayload, CutsMultiByteLabelsBetweenCodePoints) {
  std::string tooLong;
  for (int i = 0; i < 50; ++i) tooLong += "\xC3\xA9";  // é: two bytes each
  const Session session = withLabels({{tooLong, std::nullopt}});
  const std::string bounded = writtenMeta(session)[session.files[0].id.text()]["cameraModel"];
  EXPECT_LE(writeSessionJSON(bounded).size(), 82U);
  // 2 + 2k + 3 + 20 <= 82 gives 28 whole characters.
  std::string prefix;
  for (int i = 0; i < 28; ++i) prefix += "\xC3\xA9";
  EXPECT_EQ(bounded, prefix + "\xE2\x80\xA6" + hashDigits(tooLong));
}

TEST(SessionPayload, MeasuresLabelsWithTheirEscapes) {
  // 40 quotes are 80 bytes escaped: 82 with the quotation marks, still fitting; 41 are not.
  const std::string quotes40(40, '"');
  const std::string quotes41(41, '"');
  const Session session = withLabels({{quotes40, quotes41}});
  const auto entry = writtenMeta(session)[session.files[0].id.text()];
  EXPECT_EQ(entry["cameraModel"], quotes40);
  EXPECT_NE(entry["cameraSerial"], quotes41);
  EXPECT_LE(writeSessionJSON(entry["cameraSerial"].get<std::string>()).size(), 82U);
}

}  // namespace
}  // namespace kestrune::SessionStore
