/*
 * Checks FilesystemCatalog lookups and naming helpers. records(offset) returns the records whose
 * first extent starts at that byte, live ones first and then deleted ones in listed order.
 * byFirstByte groups records by that first byte and skips records with no extents. The tests also
 * cover listedExtension's lower-cased last suffix and the round trip between Kind and its raw
 * value.
 */
#include "filesystem/filesystem_catalog.hpp"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

// Every test record has size 10; only name, listing and extents vary.
FilesystemRecord record(std::string name, FilesystemRecord::Listing listing, std::vector<FileExtent> extents) {
  FilesystemRecord r;
  r.name = std::move(name);
  r.size = 10;
  r.listing = listing;
  r.extents = std::move(extents);
  return r;
}

TEST(FilesystemCatalogTest, RecordsStartingAtAnOffsetPutLiveOnesFirst) {
  using enum FilesystemRecord::Listing;
  const FilesystemCatalog catalog(FilesystemCatalog::Kind::fat32, "CARD", 0, 512,
                                  {record("old.jpg", deleted, {{4096, 10}}), record("none.jpg", live, {}),
                                   record("new.jpg", live, {{4096, 5}, {9000, 5}}),
                                   record("older.jpg", deleted, {{4096, 10}}), record("other.jpg", live, {{8192, 10}})},
                                  false);
  std::vector<std::string> names;
  // Matches on the first extent only: new.jpg starts at 4096, but its second extent at 9000 does
  // not match.
  for (const auto& r : catalog.records(4096)) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"new.jpg", "old.jpg", "older.jpg"}));
  EXPECT_TRUE(catalog.records(9000).empty());
  // Two distinct first bytes, 4096 and 8192; none.jpg has no extents and no group.
  EXPECT_EQ(catalog.byFirstByte().size(), 2u);

  const FilesystemCatalog placeless(FilesystemCatalog::Kind::fat16, std::nullopt, 0, 512, {record("a.jpg", live, {})},
                                    false);
  EXPECT_TRUE(placeless.byFirstByte().empty());
}

TEST(FilesystemCatalogTest, ListedExtensionAndKinds) {
  const std::pair<std::string, std::string> cases[] = {
      {"IMG_0001.JPG", "jpg"}, {"archive.tar.GZ", "gz"}, {".hidden", ""}, {"name.", ""}, {"plain", ""}};
  for (const auto& [name, extension] : cases) {
    EXPECT_EQ(record(name, FilesystemRecord::Listing::live, {}).listedExtension(), extension) << name;
  }
  for (const auto kind :
       {FilesystemCatalog::Kind::fat16, FilesystemCatalog::Kind::fat32, FilesystemCatalog::Kind::exfat}) {
    EXPECT_EQ(FilesystemCatalog::kindFromRawValue(FilesystemCatalog::rawValue(kind)), kind);
  }
  // The upper-case display name is not a raw value.
  EXPECT_FALSE(FilesystemCatalog::kindFromRawValue("FAT32"));
}

}  // namespace
}  // namespace kestrune
