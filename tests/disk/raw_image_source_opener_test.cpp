/*
 * Tests how disk image files are opened as recovery sources: which files are refused and why, how
 * a read-only disk image is checked, and how a plain file is taken whole. put32, put64 and mish
 * write big-endian chunk tables. UDIFBuilder lays out an image as 512-byte sectors of patterned
 * card data, then a property list naming the tables, then a 512-byte trailer pointing back at
 * both. Each test writes bytes into a temporary directory, opens them and checks the kind, length
 * and reader, or the exact error. The last tests open image files through FileSourceOpener on a
 * map topology with a stubbed mount source.
 */
#include "disk/raw_image_source_opener.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "disk/file_source_opener.hpp"
#include "disk/media_fakes.hpp"
#include "platform/property_list.hpp"
#include "platform/unique_fd.hpp"
#include "support/fifo.hpp"
#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

using E = RawImageSourceError;

// Most significant byte first: 0x01020304 becomes 01 02 03 04 at positions at through at + 3.
void put32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}
// High half first, so all eight bytes are big-endian.
void put64(Bytes& bytes, std::size_t at, std::uint64_t value) {
  put32(bytes, at, static_cast<std::uint32_t>(value >> 32));
  put32(bytes, at + 4, static_cast<std::uint32_t>(value));
}

struct Chunk {
  std::uint32_t type = 1;
  std::uint64_t sector = 0;
  std::uint64_t sectors = 0;
  std::uint64_t storedOffset = 0;
  std::uint64_t storedLength = 0;
};

// A raw chunk is stored at the byte offset of its first sector: raw(4, 4) covers sectors 4 to 7,
// stored at bytes 2048 to 4095.
Chunk raw(std::uint64_t sector, std::uint64_t sectors) { return {1, sector, sectors, sector * 512, sectors * 512}; }

// The table is a 204-byte header plus 40 bytes per chunk. count replaces the chunk count in the
// header, so a count above the number of chunks given claims entries the table lacks. firstSector
// shifts the table's chunk sectors, which the two-tables case relies on.
Bytes mish(const std::vector<Chunk>& chunks, std::uint64_t firstSector = 0, std::optional<std::uint32_t> count = {}) {
  Bytes table(204 + 40 * chunks.size());
  std::memcpy(table.data(), "mish", 4);
  put64(table, 8, firstSector);
  put32(table, 200, count.value_or(static_cast<std::uint32_t>(chunks.size())));
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const std::size_t at = 204 + 40 * i;
    put32(table, at, chunks[i].type);
    put64(table, at + 8, chunks[i].sector);
    put64(table, at + 16, chunks[i].sectors);
    put64(table, at + 24, chunks[i].storedOffset);
    put64(table, at + 32, chunks[i].storedLength);
  }
  return table;
}

// A read-only disk image: the card's sectors, the property list, the trailer.
struct UDIFBuilder {
  std::uint64_t sectors = 8;
  std::vector<Bytes> tables = {};
  std::uint32_t version = 4;
  std::uint32_t headerSize = 512;
  std::uint64_t dataForkOffset = 0;
  std::optional<std::uint64_t> dataForkLength = {};
  std::optional<std::uint64_t> sectorCount = {};
  std::optional<std::string> propertyList = {};
  bool encrypted = false;

  // Byte i of the card holds i * 7 cut to eight bits, so byte 7 is 49. The list starts right after
  // the card, and the trailer records its offset and length.
  Bytes build() const {
    Bytes file(sectors * 512);
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 7);
    std::string list = propertyList.value_or("");
    // Text given as propertyList is written as is; otherwise each table becomes one Data entry in
    // the blkx array under resource-fork.
    if (!propertyList) {
      PropertyList::Array blkx;
      for (const auto& table : tables) {
        blkx.push_back(PropertyList::dictionary({{"Data", PropertyList::data(table)}}));
      }
      PropertyList::Dictionary top{
          {"resource-fork", PropertyList::dictionary({{"blkx", PropertyList::array(std::move(blkx))}})}};
      if (encrypted) top["encrypted"] = PropertyList::boolean(true);
      list = serializeXml(PropertyList::dictionary(std::move(top)));
    }
    const std::uint64_t listOffset = file.size();
    file.insert(file.end(), list.begin(), list.end());
    Bytes trailer(512);
    std::memcpy(trailer.data(), "koly", 4);
    put32(trailer, 4, version);
    put32(trailer, 8, headerSize);
    put64(trailer, 24, dataForkOffset);
    // Unset lengths and counts follow the card size, so a default image agrees with itself.
    put64(trailer, 32, dataForkLength.value_or(sectors * 512));
    put64(trailer, 216, listOffset);
    put64(trailer, 224, list.size());
    put64(trailer, 492, sectorCount.value_or(sectors));
    file.insert(file.end(), trailer.begin(), trailer.end());
    return file;
  }
};

std::expected<RawImageSourceOpener::Opened, E> openBytes(testing::TempDir& temp, const std::string& name,
                                                         const Bytes& bytes) {
  return RawImageSourceOpener::open(temp.write(name, bytes));
}

TEST(UDIFImage, AcceptsOnlyPlainImagesWhoseChunksCoverTheCardExactly) {
  struct Case {
    const char* name;
    UDIFBuilder builder;
    std::optional<E> error;  // none: accepted with 4096 bytes
  };
  // The refused cases show what an accepted image needs: only raw chunks plus an optional end
  // marker of type 0xFFFFFFFF, covering the card without gap or overlap, stored at offsets
  // matching their sectors, and agreeing with the trailer's data fork and sector count. In two
  // tables the second table starts at sector 4, so its chunk at sector 0 is stored at 4 * 512 =
  // 2048.
  const std::vector<Case> cases = {
      {"raw chunks", {.tables = {mish({raw(0, 4), raw(4, 4), {0xFFFFFFFF, 8, 0, 0, 0}})}}, std::nullopt},
      {"two tables", {.tables = {mish({raw(0, 4)}), mish({{1, 0, 4, 2048, 2048}}, 4)}}, std::nullopt},
      {"zero chunk before a raw one",
       {.tables = {mish({raw(0, 2), {0, 2, 2, 0, 0}, raw(4, 4)})}},
       E::MalformedDiskImage{}},
      {"ignored chunk at the end", {.tables = {mish({raw(0, 6), {2, 6, 2, 0, 0}})}}, E::MalformedDiskImage{}},
      {"gap between raw chunks", {.tables = {mish({raw(0, 2), raw(4, 4)})}}, E::MalformedDiskImage{}},
      {"overlapping chunks", {.tables = {mish({raw(0, 5), raw(4, 4)})}}, E::MalformedDiskImage{}},
      {"raw chunk stored elsewhere", {.tables = {mish({raw(0, 4), {1, 4, 4, 0, 2048}})}}, E::MalformedDiskImage{}},
      {"data fork longer than the chunks",
       {.tables = {mish({raw(0, 4)})}, .dataForkLength = 8 * 512},
       E::MalformedDiskImage{}},
      {"sector count disagrees", {.tables = {mish({raw(0, 8)})}, .sectorCount = 9}, E::MalformedDiskImage{}},
      {"truncated chunk table", {.tables = {mish({raw(0, 8)}, 0, 2)}}, E::MalformedDiskImage{}},
      {"unknown chunk type", {.tables = {mish({raw(0, 4), {3, 4, 4, 2048, 2048}})}}, E::MalformedDiskImage{}},
      {"compressed chunk", {.tables = {mish({raw(0, 4), {0x80000005, 4, 4, 2048, 100}})}}, E::CompressedDiskImage{}},
      {"encrypted flag", {.tables = {mish({raw(0, 8)})}, .encrypted = true}, E::EncryptedDiskImage{}},
      {"data fork not at 0",
       {.tables = {mish({raw(0, 8)})}, .dataForkOffset = 512, .dataForkLength = 7 * 512},
       E::MalformedDiskImage{}},
      {"other trailer version", {.tables = {mish({raw(0, 8)})}, .version = 5}, E::MalformedDiskImage{}},
      {"other header size", {.tables = {mish({raw(0, 8)})}, .headerSize = 256}, E::MalformedDiskImage{}},
      {"no tables", {}, E::MalformedDiskImage{}},
      {"not a property list", {.propertyList = "<plist><dict>"}, E::MalformedDiskImage{}},
      {"nested a million deep",
       {.propertyList = "<?xml version=\"1.0\"?><plist version=\"1.0\">" + std::string(1'000'000 * 7, ' ')},
       E::MalformedDiskImage{}},
  };
  testing::TempDir temp;
  // Copied, not referenced, so the million-deep case can set its own list.
  for (auto test : cases) {
    SCOPED_TRACE(test.name);
    if (std::string_view(test.name) == "nested a million deep") {
      // Opens a million nested arrays; this too must come back as MalformedDiskImage.
      std::string deep = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
      for (int i = 0; i < 1'000'000; ++i) deep += "<array>";
      test.builder.propertyList = deep;
    }
    const auto opened = openBytes(temp, "card.dmg", test.builder.build());
    if (!test.error) {
      ASSERT_TRUE(opened) << opened.error().description();
      EXPECT_EQ(opened->source.kind, RawImageSource::Kind::readOnlyDiskImage);
      EXPECT_EQ(opened->source.payloadLength, 4096U);
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), *test.error);
    }
  }
}

// A binary property list {"resource-fork": {"blkx": [{"Data": <table>}]}, "x" U+0000: true}
// with one-byte references and offsets.
std::string binaryListWithNulKey(const Bytes& table) {
  std::vector<Bytes> objects = {
      {0xD2, 1, 2, 3, 4},  // 0: top
      {0x5D, 'r', 'e', 's', 'o', 'u', 'r', 'c', 'e', '-', 'f', 'o', 'r', 'k'},
      {0x62, 0x00, 'x', 0x00, 0x00},  // 2: the key holding U+0000
      {0xD1, 5, 6},                   // 3: resource fork
      {0x09},                         // 4
      {0x54, 'b', 'l', 'k', 'x'},
      {0xA1, 7},     // 6: blkx
      {0xD1, 8, 9},  // 7
      {0x54, 'D', 'a', 't', 'a'},
      {0x4F, 0x11, static_cast<std::uint8_t>(table.size() >> 8), static_cast<std::uint8_t>(table.size())},
  };
  // The table follows two length bytes holding table.size(), so it must stay under 65536 bytes.
  objects.back().insert(objects.back().end(), table.begin(), table.end());
  std::string out = "bplist00";
  std::vector<std::size_t> offsets;
  // Objects sit back to back after the eight-byte header; offsets notes where each one starts.
  for (const Bytes& object : objects) {
    offsets.push_back(out.size());
    out.append(object.begin(), object.end());
  }
  const std::size_t tableAt = out.size();
  // Each offset is written as two big-endian bytes, so every object must start below 65536.
  for (const std::size_t offset : offsets) {
    out.push_back(static_cast<char>(offset >> 8));
    out.push_back(static_cast<char>(offset));
  }
  // The closing 32 bytes: six zeros, offset width 2, reference width 1, then the object count, top
  // object 0 and the offset table's position, each as eight big-endian bytes.
  out.append(6, '\0');
  out.push_back(2);
  out.push_back(1);
  for (const std::uint64_t value : {std::uint64_t{objects.size()}, std::uint64_t{0}, std::uint64_t{tableAt}}) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
  }
  return out;
}

TEST(UDIFImage, AKeyHoldingNulIsRefusedNotFatal) {
  testing::TempDir temp;
  const UDIFBuilder builder{.propertyList = binaryListWithNulKey(mish({raw(0, 8)}))};
  const Bytes file = builder.build();
  EXPECT_LT(file.size(), 8u * 1024);
  // A NUL inside a key must be refused as MalformedDiskImage and must not end the process.
  EXPECT_EQ(openBytes(temp, "card.dmg", file).error(), E(E::MalformedDiskImage{}));

  // The same list with an ordinary key is a plain image.
  std::string list = binaryListWithNulKey(mish({raw(0, 8)}));
  // The explicit length keeps the embedded NULs in the search string, which would otherwise stop
  // at the first one.
  const std::size_t key = list.find(std::string("\x62\0x\0\0", 5));
  ASSERT_NE(key, std::string::npos);
  // Overwrites the last byte of that key, the one the table marks as U+0000, so only the key
  // changes and the image opens.
  list[key + 4] = 'y';
  const auto opened = openBytes(temp, "fine.dmg", UDIFBuilder{.propertyList = list}.build());
  ASSERT_TRUE(opened) << opened.error().description();
  EXPECT_EQ(opened->source.kind, RawImageSource::Kind::readOnlyDiskImage);
}

TEST(RawImageSourceOpener, ReadsNothingPastTheCard) {
  testing::TempDir temp;
  const auto opened = openBytes(temp, "card.DMG", UDIFBuilder{.tables = {mish({raw(0, 8)})}}.build());
  ASSERT_TRUE(opened);
  // The reader sees only the 4096 card bytes, never the list or trailer after them.
  EXPECT_EQ(opened->reader->length(), 4096U);
  EXPECT_TRUE(opened->reader->read(4096, 16)->empty());
  // A read crossing the end is cut short: 4096 - 4090 = 6 bytes.
  EXPECT_EQ(opened->reader->read(4090, 100)->size(), 6U);
  // Byte 7 matches the builder's pattern, 7 * 7, so offset 0 is the card's first byte.
  EXPECT_EQ((*opened->reader->read(7, 1))[0], static_cast<std::uint8_t>(7 * 7));
}

TEST(RawImageSourceOpener, ChecksTheFileBeforeItsContents) {
  testing::TempDir temp;
  // Refused by extension alone, though the file holds ten bytes.
  EXPECT_EQ(openBytes(temp, "card.iso", Bytes(10)).error(), E(E::UnsupportedExtension{"iso"}));
  EXPECT_EQ(E(E::UnsupportedExtension{"iso"}).description(),
            "This file type is not supported. Choose a .img, .dd or .dmg image.");
  EXPECT_EQ(openBytes(temp, "empty.img", Bytes{}).error(), E(E::EmptyFile{}));
  EXPECT_EQ(RawImageSourceOpener::open(temp / "missing.dd").error(), E(E::OpenFailed{ENOENT}));
  std::filesystem::create_directory(temp / "folder.img");
  EXPECT_EQ(RawImageSourceOpener::open(temp / "folder.img").error(), E(E::NotRegularFile{}));
  Bytes encrypted(1024);
  // A .dmg starting with this eight-byte signature is refused as encrypted, with no trailer at
  // all.
  std::memcpy(encrypted.data(), "encrcdsa", 8);
  EXPECT_EQ(openBytes(temp, "secret.dmg", encrypted).error(), E(E::EncryptedDiskImage{}));

  // No trailer, or too short for one: the whole file is the card.
  for (const auto& [name, size] : {std::pair{"short.dmg", 100}, std::pair{"plain.dmg", 2048}, std::pair{"x.IMG", 5}}) {
    // 2048 bytes of 3 hold no trailer signature, and 100 or 5 bytes are too short for the 512-byte
    // trailer, so each opens as a raw image the size of the file; x.IMG shows that letter case in
    // the extension does not matter.
    const auto opened = openBytes(temp, name, Bytes(size, 3));
    ASSERT_TRUE(opened) << name;
    EXPECT_EQ(opened->source.kind, RawImageSource::Kind::rawImage);
    EXPECT_EQ(opened->source.payloadLength, static_cast<std::uint64_t>(size));
  }
}

TEST(RawImageSourceOpener, AFifoInAnImagesPlaceIsRefusedWithoutWaiting) {
  testing::TempDir temp;
  for (const char* name : {"card.img", "card.dmg", "card.dd"}) {
    SCOPED_TRACE(name);
    const auto path = temp / name;
    ASSERT_TRUE(testing::makeFifo(path));
    // prompt is false when the open blocked waiting for a writer on the pipe.
    const auto [opened, prompt] = testing::withoutWaitingOn(path, [&] { return RawImageSourceOpener::open(path); });
    EXPECT_TRUE(prompt) << "the open waited for a writer";
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), E(E::NotRegularFile{}));
  }
}

TEST(RawImageSourceOpener, ARewriteInPlaceIsNoticed) {
  testing::TempDir temp;
  const auto path = temp.write("card.img", Bytes(4096, 1));
  auto opened = RawImageSourceOpener::open(path);
  ASSERT_TRUE(opened);
  // revalidate checks the reader's own descriptor against what source recorded at open.
  const int fd = *opened->reader->fileDescriptor();
  EXPECT_TRUE(RawImageSourceOpener::revalidate(fd, opened->source));
  {
    // A second descriptor changes one byte in place, so the size stays 4096; it is closed at the
    // end of the block, before revalidating.
    UniqueFd writer(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    const std::uint8_t byte = 2;
    ASSERT_EQ(::pwrite(writer.get(), &byte, 1, 100), 1);
    // Access time is left as is and the modification time is set to a fixed value long past, so
    // the change shows even where timestamps are too coarse to tell two writes apart.
    const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 5}};
    ASSERT_EQ(::futimens(writer.get(), times), 0);
  }
  EXPECT_EQ(RawImageSourceOpener::revalidate(fd, opened->source).error(), E(E::FileChanged{}));
}

// File sources on a disk the fake utility knows.
struct ImageSource {
  testing::TempDir temp;
  std::shared_ptr<testing::MapTopology> topology = std::make_shared<testing::MapTopology>();
  std::string mountedFrom = "/dev/sdz1";
  // Each call sets up /dev/sdz1 and sdz1 as a partition of whole disk sdz. The first function
  // returns mountedFrom as it is when called, so a test can change it between opens; it captures
  // this, so the ImageSource must outlive the opener. The second finds no mount table entry.
  FileSourceOpener opener() {
    topology->records["/dev/sdz1"] = {.deviceIdentifier = "sdz1",
                                      .isWholeDisk = false,
                                      .parentWholeDiskIdentifier = "sdz",
                                      .backing = DiskTopologyRecord::Backing::physical};
    topology->records["sdz1"] = topology->records["/dev/sdz1"];
    topology->addWholeDisk("sdz");
    return FileSourceOpener{topology, [this](int) -> std::optional<std::string> { return mountedFrom; },
                            [](int) { return std::optional<MountTableEntry>(); }};
  }
};

// Refuses every path as not a package, leaving plain images as the only sources.
class NoPackages final : public ProtectiveCopyOpening {
 public:
  std::expected<PackageFacts, SourceOpenError> inspect(const std::filesystem::path&) const override {
    return std::unexpected(notAPackage());
  }
  std::expected<OpenedPackage, SourceOpenError> openReader(const std::filesystem::path&) const override {
    return std::unexpected(notAPackage());
  }
  SourceOpenError notAPackage() const override { return PackageOpenError{"This is not a Kestrune copy.", {}}; }
};

TEST(FileSourceOpener, OpensAnImageOnTheDiskThatHostsIt) {
  ImageSource source;
  const auto path = source.temp.write("card.img", Bytes(4096, 1));
  const auto descriptor = inspectFileSource(path, NoPackages());
  ASSERT_TRUE(descriptor);
  const RemovableDisk disk(*descriptor);
  // Mount source /dev/sdz1 leads to sdz1 and its parent sdz, which is reported as the physical
  // store.
  const auto opened = source.opener().open(disk, nullptr);
  ASSERT_TRUE(opened) << opened.error().description();
  EXPECT_EQ(opened->identity.physicalStore.rawValue(), "sdz");
  EXPECT_EQ(opened->identity.sizeBytes, 4096U);
  ASSERT_TRUE(opened->identity.fileBacked);
  EXPECT_EQ(opened->identity.fileBacked->canonicalPath, std::filesystem::canonical(path).string());
  EXPECT_FALSE(opened->identity.fileBacked->packagePath);
}

TEST(FileSourceOpener, RefusesAReplacedImageAndAnUnidentifiedDrive) {
  ImageSource source;
  const auto path = source.temp.write("card.img", Bytes(4096, 1));
  const auto descriptor = inspectFileSource(path, NoPackages());
  ASSERT_TRUE(descriptor);
  const RemovableDisk disk(*descriptor);

  // tmpfs is not a device name bsdName accepts, so the hosting drive cannot be identified.
  source.mountedFrom = "tmpfs";
  auto opened = source.opener().open(disk, nullptr);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().description(),
            "The drive holding this image could not be identified, so it was not opened.");

  source.mountedFrom = "/dev/sdz1";
  // Same name, size and bytes, but a new file; open still refuses it as changed since inspection.
  std::filesystem::remove(path);
  source.temp.write("card.img", Bytes(4096, 1));
  opened = source.opener().open(disk, nullptr);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().description(), "The image or copy changed on disk. Open it again to continue.");

  // A folder without a manifest is not a package.
  std::filesystem::create_directory(source.temp / "folder");
  EXPECT_EQ(inspectFileSource(source.temp / "folder", NoPackages()).error().description(),
            "This is not a Kestrune copy.");
}

TEST(FileSourceOpener, MountSourceNamesOnlyCanonicalDevices) {
  // bsdName drops /dev/ and keeps the rest only when it is a canonical name.
  EXPECT_EQ(FileSourceOpener::bsdName("/dev/sdb1"), "sdb1");
  EXPECT_EQ(FileSourceOpener::bsdName("/dev/nvme0n1p2"), "nvme0n1p2");
  // Mapper paths, leading zeros, network shares, overlays and a bare /dev/ all give nothing.
  for (const char* name : {"tmpfs", "/dev/mapper/root", "/dev/sdb01", "server:/share", "/dev/", "overlay"}) {
    EXPECT_FALSE(FileSourceOpener::bsdName(name)) << name;
  }
}

}  // namespace
}  // namespace kestrune
