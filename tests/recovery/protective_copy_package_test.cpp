/*
 * Tests the on-disk copy package: a folder holding manifest.json, a payload file the size of the
 * card and map.bin with the serialised region map. create builds the folder and on failure removes
 * only the entries it made; open checks the files one by one and turns each kind of damage into
 * its own error; checkpoint replaces the stored map through a temporary file; makeReader serves
 * the payload. Failures are injected by replacing calls in ProtectiveCopyOperations, and
 * PackageOpenTest damages a freshly created package one file at a time.
 */
#include "recovery/protective_copy_package.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/posix.hpp"
#include "recovery/protective_copy_test_support.hpp"
#include "support/fifo.hpp"
#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::destinationAt;
using testing::manifestFor;
using testing::TempDir;
using Error = ProtectiveCopyError;

// Truncates before writing, so each call fully replaces what an earlier case left in the file.
void writeText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

TEST(ProtectiveCopyPackageTest, CreateMakesAFolderWithManifestSparsePayloadAndFreshMap) {
  TempDir dir;
  auto manifest = manifestFor(1 << 20);
  // The extra 900 ms must be dropped when the manifest is stored, which the reopened creation time
  // below checks.
  manifest.createdAt += std::chrono::milliseconds(900);
  manifest.sourceMediaUUID = "ABC";
  auto package = ProtectiveCopyPackage::create(destinationAt(dir.path()), "card.kestrunecopy", manifest);
  ASSERT_TRUE(package.has_value()) << package.error().description();
  const fs::path folder = dir / "card.kestrunecopy";
  EXPECT_EQ((*package)->packageURL(), folder);
  EXPECT_EQ(fs::file_size(folder / "payload.kestrunedata"), 1u << 20);
  EXPECT_EQ(testing::readFile(folder / "payload.kestrunedata"), Bytes(1 << 20, 0));
  struct stat info {};
  ASSERT_EQ(::stat((folder / "payload.kestrunedata").c_str(), &info), 0);
  // st_blocks counts 512-byte units, so fewer allocated bytes than the file length shows the
  // zero-filled payload is sparse.
  EXPECT_LT(info.st_blocks * 512, 1 << 20);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  // 93 bytes is the serialised form of a fresh map with a single run.
  EXPECT_EQ(fs::file_size(folder / "map.bin"), 93u);
  EXPECT_FALSE(fs::exists(folder / "map.bin.tmp"));

  auto opened = ProtectiveCopyPackage::open(folder);
  ASSERT_TRUE(opened.has_value()) << opened.error().description();
  // create writes a fresh map, one untried run over the whole size, at granularity 1024.
  EXPECT_EQ((*opened)->currentMap(), ProtectiveCopyMap::fresh(1 << 20, 1024));
  EXPECT_EQ((*opened)->manifest().createdAt, manifestFor(1).createdAt);  // cut to whole seconds
  EXPECT_EQ((*opened)->manifest().sourceMediaUUID, "ABC");
  EXPECT_EQ((*opened)->manifest(), (*package)->manifest());

  const auto json = nlohmann::json::parse(testing::readFile(folder / "manifest.json"));
  // The creation time is stored as text in whole seconds with a Z suffix.
  EXPECT_EQ(json["createdAt"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(json["copyID"], "12345678-1234-4234-8234-123456789ABC");
}

TEST(ProtectiveCopyPackageTest, CreateRefusesAnExistingEntryAndInvalidManifests) {
  TempDir dir;
  fs::create_directory(dir / "taken.kestrunecopy");
  writeText(dir / "taken.kestrunecopy" / "keep", "mine");
  auto taken = ProtectiveCopyPackage::create(destinationAt(dir.path()), "taken.kestrunecopy", manifestFor(4096));
  ASSERT_FALSE(taken.has_value());
  // An existing name is refused, and the existing folder and its content are left as they were.
  EXPECT_EQ(taken.error(), Error(Error::AlreadyExists{}));
  EXPECT_TRUE(fs::exists(dir / "taken.kestrunecopy" / "keep"));

  struct Case {
    const char* name;
    void (*change)(ProtectiveCopyManifest&);
  };
  // Each case breaks one manifest rule: chunk size outside 512 bytes to 16 MiB, retry size above
  // chunk size, zero granularity, a size of zero or of 2^62, or an unknown schema; on create every
  // one of them, the schema included, gives ManifestInvalid.
  const Case cases[] = {
      {"chunk 511", [](ProtectiveCopyManifest& m) { m.chunkBytes = 511; }},
      {"chunk 16 MiB + 1", [](ProtectiveCopyManifest& m) { m.chunkBytes = 16 * 1024 * 1024 + 1; }},
      {"retry above chunk", [](ProtectiveCopyManifest& m) { m.retryBytes = m.chunkBytes + 1; }},
      {"granularity 0", [](ProtectiveCopyManifest& m) { m.granularityBytes = 0; }},
      {"size 0", [](ProtectiveCopyManifest& m) { m.sourceSizeBytes = 0; }},
      {"size 2^62", [](ProtectiveCopyManifest& m) { m.sourceSizeBytes = std::uint64_t{1} << 62; }},
      {"schema 2", [](ProtectiveCopyManifest& m) { m.schemaVersion = 2; }},
  };
  for (const auto& c : cases) {
    auto manifest = manifestFor(4096);
    c.change(manifest);
    auto result = ProtectiveCopyPackage::create(destinationAt(dir.path()), "new.kestrunecopy", manifest);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), Error(Error::ManifestInvalid{})) << c.name;
    // The manifest is checked before the folder is made, so nothing is left behind.
    EXPECT_FALSE(fs::exists(dir / "new.kestrunecopy")) << c.name;
  }
  // Refused names: empty, only the suffix, a path with a slash, and one without the .kestrunecopy
  // suffix.
  for (const char* name : {"", ".kestrunecopy", "a/b.kestrunecopy", "plain"}) {
    EXPECT_FALSE(ProtectiveCopyPackage::create(destinationAt(dir.path()), name, manifestFor(4096)).has_value());
  }
}

TEST(ProtectiveCopyPackageTest, FailedCreationRemovesOnlyWhatItMade) {
  TempDir dir;
  // Sizing the payload fails after someone else has put a file into the new folder: our
  // entries go, theirs and therefore the folder stay.
  auto operations = ProtectiveCopyOperations::live();
  // The injected ftruncate plants a foreign file in the new folder before failing, so cleanup must
  // tell its own entries apart from others.
  operations.ftruncate = [&](int, off_t) {
    writeText(dir / "c.kestrunecopy" / "theirs", "x");
    errno = ENOSPC;
    return -1;
  };
  auto result =
      ProtectiveCopyPackage::create(destinationAt(dir.path()), "c.kestrunecopy", manifestFor(4096), operations);
  ASSERT_FALSE(result.has_value());
  // The failure text is the system text for the injected errno.
  EXPECT_EQ(result.error(), Error(Error::CreateFailed{kestrune::posix::errorText(ENOSPC)}));
  EXPECT_FALSE(fs::exists(dir / "c.kestrunecopy" / "manifest.json"));
  EXPECT_FALSE(fs::exists(dir / "c.kestrunecopy" / "payload.kestrunedata"));
  EXPECT_TRUE(fs::exists(dir / "c.kestrunecopy" / "theirs"));

  // A failing flush of the parent folder is reported, and the half-made package removed.
  auto parentFlush = ProtectiveCopyOperations::live();
  // The parent folder is recognised by device and inode, because the fsync hook only receives a
  // descriptor.
  const int parentFd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat parent {};
  ::fstat(parentFd, &parent);
  ::close(parentFd);
  parentFlush.posix.fsync = [&](int fd) {
    struct stat info {};
    ::fstat(fd, &info);
    // Only the parent's fsync fails with EIO; every other descriptor is flushed for real.
    if (info.st_ino == parent.st_ino && info.st_dev == parent.st_dev) {
      errno = EIO;
      return -1;
    }
    return ::fsync(fd);
  };
  auto flushed =
      ProtectiveCopyPackage::create(destinationAt(dir.path()), "d.kestrunecopy", manifestFor(4096), parentFlush);
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(flushed.error(), Error(Error::CreateFailed{kestrune::posix::errorText(EIO)}));
  // Nothing foreign is in this folder, so the folder itself goes as well.
  EXPECT_FALSE(fs::exists(dir / "d.kestrunecopy"));

  // A map write that fails leaves no folder either.
  auto mapWrite = ProtectiveCopyOperations::live();
  // Every rename fails with EROFS; the map is stored through a rename, so creation fails at the
  // map step.
  mapWrite.posix.renameat2 = [](int, const std::string&, int, const std::string&, std::uint32_t) {
    errno = EROFS;
    return -1;
  };
  auto noMap = ProtectiveCopyPackage::create(destinationAt(dir.path()), "e.kestrunecopy", manifestFor(4096), mapWrite);
  ASSERT_FALSE(noMap.has_value());
  // The map step reports WriteFailed rather than CreateFailed, even during creation.
  EXPECT_EQ(noMap.error(), Error(Error::WriteFailed{kestrune::posix::errorText(EROFS)}));
  EXPECT_FALSE(fs::exists(dir / "e.kestrunecopy"));
}

TEST(ProtectiveCopyPackageTest, AvailableNameCountsUpPastTakenNames) {
  TempDir dir;
  const auto now = std::chrono::system_clock::now();
  // Passing the same time to every call keeps the date part of the names equal, so only the
  // counter differs.
  auto first = ProtectiveCopyPackage::availableName(destinationAt(dir.path()), "My Card é", now);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->rfind("My_Card-copy-", 0), 0u) << *first;
  EXPECT_TRUE(first->ends_with(".kestrunecopy"));
  fs::create_directory(dir / *first);
  auto second = ProtectiveCopyPackage::availableName(destinationAt(dir.path()), "My Card é", now);
  ASSERT_TRUE(second.has_value());
  // Strips the 13-character .kestrunecopy suffix and expects -2 appended to the first name.
  EXPECT_EQ(*second, first->substr(0, first->size() - 13) + "-2.kestrunecopy");
  const std::string base = first->substr(0, first->size() - 13);
  fs::create_symlink("/nonexistent", dir / *second);  // a dangling link still takes the name
  // With the plain name and -2 through -99 all taken, nothing is left, so the counter ends at 99.
  for (int n = 3; n <= 99; ++n) fs::create_directory(dir / (base + "-" + std::to_string(n) + ".kestrunecopy"));
  auto none = ProtectiveCopyPackage::availableName(destinationAt(dir.path()), "My Card é", now);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), Error(Error::AlreadyExists{}));
  // A name with no usable characters falls back to Card; first begins with the 7 characters
  // My_Card, so the rest must match exactly.
  EXPECT_EQ(*ProtectiveCopyPackage::availableName(destinationAt(dir.path()), "日本", now), "Card" + first->substr(7));
}

class PackageOpenTest : public ::testing::Test {
 protected:
  // Each test starts from a fresh 8192-byte package; the package object stays open so tests can
  // check how it reacts to files changed afterwards.
  void SetUp() override {
    auto made = ProtectiveCopyPackage::create(destinationAt(dir.path()), "p.kestrunecopy", manifestFor(8192));
    ASSERT_TRUE(made.has_value());
    package = *made;
    folder = dir / "p.kestrunecopy";
  }
  // Returns nullopt when the folder opens and the error otherwise, so one expectation covers both
  // outcomes.
  std::optional<Error> openError() {
    auto opened = ProtectiveCopyPackage::open(folder);
    if (opened) return std::nullopt;
    return opened.error();
  }
  nlohmann::json manifestJson() { return nlohmann::json::parse(testing::readFile(folder / "manifest.json")); }

  TempDir dir;
  fs::path folder;
  std::shared_ptr<ProtectiveCopyPackage> package;
};

TEST_F(PackageOpenTest, DamagedManifestsGiveTheDocumentedErrors) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    std::optional<Error> expected;
  };
  // Schema 2 wins over an invalid chunk size, so the version is checked before the field rules; a
  // valid manifest that disagrees with the payload's size or the map's granularity gives the
  // mismatch errors instead.
  const std::vector<Case> cases = {
      {"no media UUID is fine", [](nlohmann::json& j) { j.erase("sourceMediaUUID"); }, std::nullopt},
      {"unknown keys are ignored",
       [](nlohmann::json& j) {
         j["extra"] = {1, 2};
       },
       std::nullopt},
      {"missing size", [](nlohmann::json& j) { j.erase("sourceSizeBytes"); }, Error::ManifestInvalid{}},
      {"missing name", [](nlohmann::json& j) { j.erase("sourceMediaName"); }, Error::ManifestInvalid{}},
      {"fractional chunk", [](nlohmann::json& j) { j["chunkBytes"] = 4096.5; }, Error::ManifestInvalid{}},
      {"negative size", [](nlohmann::json& j) { j["sourceSizeBytes"] = -1; }, Error::ManifestInvalid{}},
      {"size as text", [](nlohmann::json& j) { j["sourceSizeBytes"] = "8192"; }, Error::ManifestInvalid{}},
      {"size beyond 64 bits", [](nlohmann::json& j) { j["sourceSizeBytes"] = 1.0e30; }, Error::ManifestInvalid{}},
      {"schema as text", [](nlohmann::json& j) { j["schemaVersion"] = "1"; }, Error::ManifestInvalid{}},
      {"bad UUID", [](nlohmann::json& j) { j["copyID"] = "nope"; }, Error::ManifestInvalid{}},
      {"bad date", [](nlohmann::json& j) { j["createdAt"] = "yesterday"; }, Error::ManifestInvalid{}},
      {"date past the clock's range", [](nlohmann::json& j) { j["createdAt"] = "9999-12-31T23:59:59Z"; },
       Error::ManifestInvalid{}},
      {"date before the clock's range", [](nlohmann::json& j) { j["createdAt"] = "0001-01-01T00:00:00Z"; },
       Error::ManifestInvalid{}},
      {"media UUID a number", [](nlohmann::json& j) { j["sourceMediaUUID"] = 5; }, Error::ManifestInvalid{}},
      {"schema 2", [](nlohmann::json& j) { j["schemaVersion"] = 2; }, Error::UnsupportedVersion{}},
      {"schema 2 and bad chunk",
       [](nlohmann::json& j) {
         j["schemaVersion"] = 2;
         j["chunkBytes"] = 1;
       },
       Error::UnsupportedVersion{}},
      {"chunk too small", [](nlohmann::json& j) { j["chunkBytes"] = 511; }, Error::ManifestInvalid{}},
      {"other size", [](nlohmann::json& j) { j["sourceSizeBytes"] = 8193; }, Error::PayloadSizeMismatch{}},
      {"other granularity", [](nlohmann::json& j) { j["granularityBytes"] = 512; }, Error::MapMismatch{}},
  };
  // Each case starts from the untouched manifest, so damage never accumulates between cases.
  const auto original = manifestJson();
  for (const auto& c : cases) {
    auto json = original;
    c.change(json);
    writeText(folder / "manifest.json", json.dump());
    EXPECT_EQ(openError(), c.expected) << c.name;
  }
  // Unclosed, wrongly typed, empty and 100000-deep nested texts must all give ManifestInvalid.
  for (const std::string& text :
       {std::string("{"), std::string("[]"), std::string(""), std::string("\"x\""), std::string(100000, '[')}) {
    writeText(folder / "manifest.json", text);
    EXPECT_EQ(openError(), Error(Error::ManifestInvalid{})) << text.substr(0, 10);
  }
  // A file one byte over kManifestLimit is refused as missing rather than parsed.
  writeText(folder / "manifest.json", std::string(ProtectiveCopyPackage::kManifestLimit + 1, ' '));
  EXPECT_EQ(openError(), Error(Error::ManifestMissing{}));
  writeText(dir / "real.json", original.dump());
  fs::remove(folder / "manifest.json");
  // A link is refused even when it points at a valid manifest.
  fs::create_symlink(dir / "real.json", folder / "manifest.json");
  EXPECT_EQ(openError(), Error(Error::ManifestMissing{}));
}

TEST_F(PackageOpenTest, DamagedMapsAndPayloadsGiveTheDocumentedErrors) {
  const Bytes goodMap = testing::readFile(folder / "map.bin");
  const auto putMap = [&](const Bytes& bytes) {
    std::ofstream out(folder / "map.bin", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  Bytes flipped = goodMap;
  // Byte 50 lies inside the first run's start field; the digest no longer matches, so the map
  // counts as corrupt.
  flipped[50] ^= 1;
  putMap(flipped);
  EXPECT_EQ(openError(), Error(Error::MapCorrupt{}));
  // Forty bytes are below the map's minimum length.
  putMap(Bytes(goodMap.begin(), goodMap.begin() + 40));
  EXPECT_EQ(openError(), Error(Error::MapCorrupt{}));
  auto otherSize = ProtectiveCopyMap::fresh(4096, 1024);
  // A valid map for 4096 bytes does not fit the 8192-byte manifest.
  putMap(otherSize.serialized().value());
  EXPECT_EQ(openError(), Error(Error::MapMismatch{}));
  fs::remove(folder / "map.bin");
  // A leftover temporary map is not used in place of map.bin.
  writeText(folder / "map.bin.tmp", "x");
  EXPECT_EQ(openError(), Error(Error::MapMissing{}));
  putMap(goodMap);
  // Putting the original map back must make the folder open again, so each check above failed on
  // the one damaged file.
  EXPECT_EQ(openError(), std::nullopt);

  // One byte short of the size in the manifest.
  fs::resize_file(folder / "payload.kestrunedata", 8191);
  EXPECT_EQ(openError(), Error(Error::PayloadSizeMismatch{}));
  fs::remove(folder / "payload.kestrunedata");
  EXPECT_EQ(openError(), Error(Error::PayloadMissing{}));
  writeText(dir / "elsewhere", std::string(8192, 'x'));
  // A link to a file of the right size is still refused.
  fs::create_symlink(dir / "elsewhere", folder / "payload.kestrunedata");
  EXPECT_EQ(openError(), Error(Error::PayloadNotRegularFile{}));
  // The package opened in SetUp gives PayloadMissing from makeReader for the same link, a
  // different error than open gives.
  EXPECT_EQ(package->makeReader().error(), Error(Error::PayloadMissing{}));
  fs::remove(folder / "payload.kestrunedata");
  fs::create_directory(folder / "payload.kestrunedata");
  EXPECT_EQ(openError(), Error(Error::PayloadNotRegularFile{}));

  // A linked package folder is not followed, and an absent path gives the same error.
  fs::create_directory_symlink(folder, dir / "link.kestrunecopy");
  EXPECT_EQ(ProtectiveCopyPackage::open(dir / "link.kestrunecopy").error(), Error(Error::NotAPackage{}));
  EXPECT_EQ(ProtectiveCopyPackage::open(dir / "absent").error(), Error(Error::NotAPackage{}));
}

TEST_F(PackageOpenTest, FifosInThePackageAreRefusedWithoutWaiting) {
  struct Case {
    const char* file;
    Error expected;
  };
  for (const Case& c : {Case{"manifest.json", Error::ManifestMissing{}}, Case{"map.bin", Error::MapMissing{}},
                        Case{"payload.kestrunedata", Error::PayloadNotRegularFile{}}}) {
    SCOPED_TRACE(c.file);
    const fs::path path = folder / c.file;
    const fs::path kept = dir / "kept";
    // The real file is moved aside and put back after the case, so each case starts from a valid
    // package and the last open succeeds.
    fs::rename(path, kept);
    ASSERT_TRUE(testing::makeFifo(path));
    // The call runs against the FIFO and prompt reports whether it came back without waiting; an
    // open that blocked for a writer fails the case.
    const auto [error, prompt] = testing::withoutWaitingOn(path, [&] { return openError(); });
    EXPECT_TRUE(prompt) << "the open waited for a writer";
    EXPECT_EQ(error, c.expected);
    if (std::string_view(c.file) == "payload.kestrunedata") {
      // The package was opened before the payload was replaced: its reader refuses it too.
      const auto [reader, readerPrompt] = testing::withoutWaitingOn(path, [&] { return package->makeReader(); });
      EXPECT_TRUE(readerPrompt) << "the open waited for a writer";
      EXPECT_EQ(reader.error(), Error(Error::PayloadNotRegularFile{}));
    }
    fs::remove(path);
    fs::rename(kept, path);
  }
  EXPECT_EQ(openError(), std::nullopt);
}

TEST_F(PackageOpenTest, CheckpointStoresAtomicallyAndRefusesOtherMaps) {
  // Marking 0..1000 and storing it must update both the held map and the file a new open reads.
  auto map = package->currentMap();
  map.mark({0, 1000}, ProtectiveCopyRegionState::readable);
  ASSERT_TRUE(package->checkpoint(map).has_value());
  EXPECT_EQ(package->currentMap(), map);
  EXPECT_EQ(ProtectiveCopyPackage::open(folder).value()->currentMap(), map);

  auto other = ProtectiveCopyMap::fresh(8192, 2048);
  // A map with another granularity is refused and the held map stays as it was.
  EXPECT_EQ(package->checkpoint(other).error(), Error(Error::MapMismatch{}));
  EXPECT_EQ(package->currentMap(), map);

  // A link planted where the temporary map goes is removed, never written through.
  writeText(dir / "victim", "precious");
  fs::create_symlink(dir / "victim", folder / "map.bin.tmp");
  auto next = map;
  next.mark({1000, 2000}, ProtectiveCopyRegionState::unreadable);
  // The checkpoint succeeds despite the link, and the linked file keeps its content.
  ASSERT_TRUE(package->checkpoint(next).has_value());
  EXPECT_EQ(testing::readFile(dir / "victim"), Bytes({'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));

  // A failed write keeps the stored map and leaves no temporary file.
  auto failing = ProtectiveCopyOperations::live();
  failing.posix.write = [](int, const void*, std::int64_t) -> std::int64_t {
    errno = ENOSPC;
    return -1;
  };
  // A second package object over the same folder uses the failing write, leaving the fixture's
  // package unaffected.
  auto reopened = ProtectiveCopyPackage::open(folder, failing).value();
  auto third = next;
  third.mark({2000, 3000}, ProtectiveCopyRegionState::readable);
  EXPECT_EQ(reopened->checkpoint(third).error(), Error(Error::WriteFailed{kestrune::posix::errorText(ENOSPC)}));
  // The failed checkpoint keeps the last stored map in memory and on disk, and leaves no temporary
  // file.
  EXPECT_EQ(reopened->currentMap(), next);
  EXPECT_FALSE(fs::exists(folder / "map.bin.tmp"));
  EXPECT_EQ(ProtectiveCopyPackage::open(folder).value()->currentMap(), next);

  // A map the format cannot hold is refused with a write error, not stored.
  auto huge = ProtectiveCopyMap::fresh(8192, 1024);
  huge.runs.clear();
  // kMaxRuns plus one single-byte runs exceed the format's limit; the serialisation error reaches
  // the caller as WriteFailed.
  for (std::uint64_t i = 0; i <= ProtectiveCopyMap::kMaxRuns; ++i)
    huge.runs.push_back({i, i + 1, ProtectiveCopyRegionState::untried});
  EXPECT_TRUE(package->checkpoint(huge).error().is<Error::WriteFailed>());
}

TEST_F(PackageOpenTest, ReaderServesThePayloadWithHolesAsZeros) {
  {
    // Writes abc at offset 100 through a separate stream; the rest of the payload stays zero.
    std::fstream payload(folder / "payload.kestrunedata", std::ios::in | std::ios::out | std::ios::binary);
    payload.seekp(100);
    payload.write("abc", 3);
  }
  auto reader = package->makeReader().value();
  EXPECT_EQ(reader->length(), 8192u);
  EXPECT_EQ(reader->readAlignment(), 1);
  EXPECT_TRUE(reader->fileDescriptor().has_value());
  // Reading 98..104 returns the two zero bytes before abc and the one after it.
  EXPECT_EQ(reader->read(98, 6).value(), Bytes({0, 0, 'a', 'b', 'c', 0}));
  // A range that was never written reads as zeros.
  EXPECT_EQ(reader->read(8000, 192).value(), Bytes(192, 0));
  EXPECT_EQ(reader->map(), package->currentMap());
  fs::resize_file(folder / "payload.kestrunedata", 100);
  // makeReader checks the payload size again on each call, so shrinking the file after opening is
  // caught.
  EXPECT_EQ(package->makeReader().error(), Error(Error::PayloadSizeMismatch{}));
}

TEST(ProtectiveCopyErrorTest, TextsCarryTheirValues) {
  // The byte offset appears in decimal inside the text.
  EXPECT_EQ(Error(Error::VerificationFailed{1'048'576}).description(),
            "Data written to the copy did not match what was read from the card (near byte 1048576). The copy was "
            "stopped.");
  EXPECT_EQ(Error(Error::CreateFailed{"disk full"}).description(), "The copy could not be created: disk full");
  EXPECT_EQ(Error(Error::NotAPackage{}).description(), "This is not a Kestrune copy.");
  // Errors of the same kind with different texts compare unequal.
  EXPECT_NE(Error(Error::WriteFailed{"a"}), Error(Error::WriteFailed{"b"}));
}

}  // namespace
}  // namespace kestrune
