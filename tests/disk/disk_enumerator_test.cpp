/*
 * Tests how DiskEnumerator turns the disk utility's list and info output into RemovableDisk
 * values, and how RemovableDisk behaves when built from a file source. FakeDiskutil answers fixed
 * argument lists with property lists written out as XML, so removableDisks runs its whole path:
 * one "list -plist" run, then "info -plist <id>" runs for the disks that listing names. listing
 * and cardInfo build a listing and an info record that the enumerator accepts. The rule tests then
 * change one field at a time to show which faults empty the whole result and which drop a single
 * disk. parseList and candidateDisk are also called directly for input the XML form cannot carry.
 */
#include "disk/disk_enumerator.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/property_list.hpp"

namespace kestrune {
namespace {

using Dict = PropertyList::Dictionary;
using Array = PropertyList::Array;

PropertyList text(std::string value) { return PropertyList::text(std::move(value)); }

// Answers each argument list with fixed output; anything not set up fails like a failed run.
class FakeDiskutil final : public DiskutilCommandRunning {
 public:
  // Keyed by the exact argument vector, so the enumerator's arguments must match in order and
  // spelling, or run finds nothing and returns nullopt.
  std::map<std::vector<std::string>, Bytes> answers;
  // Mutable because run is const but must still log every call; tests count these entries to see
  // how many runs a path made.
  mutable std::vector<std::vector<std::string>> calls;

  void answer(std::vector<std::string> arguments, const PropertyList& list) {
    // Stored as XML bytes, so the enumerator goes through its own parsing just as it would for
    // real process output.
    const std::string xml = serializeXml(list);
    // Answering the same arguments again replaces the earlier output.
    answers[std::move(arguments)] = Bytes(xml.begin(), xml.end());
  }
  std::optional<Bytes> run(const std::vector<std::string>& arguments) const override {
    // Logged before the lookup, so runs that fail are counted as well.
    calls.push_back(arguments);
    auto found = answers.find(arguments);
    if (found == answers.end()) return std::nullopt;
    return found->second;
  }
};

PropertyList partitions(std::vector<PropertyList> entries) { return PropertyList::array(std::move(entries)); }

// Each disk goes both into WholeDisks as text and into AllDisksAndPartitions as a dictionary, so
// the two identifier sets match unless a test edits one of them afterwards.
PropertyList listing(const std::vector<std::string>& disks, std::map<std::string, Dict> extras = {}) {
  Array whole;
  Array all;
  for (const auto& disk : disks) {
    whole.push_back(text(disk));
    // extras is a by-value copy, so operator[] simply yields an empty Dict for a disk given no
    // extras.
    Dict entry = extras[disk];
    // Set after the extras are copied, so an extras entry can never override the identifier.
    entry["DeviceIdentifier"] = text(disk);
    all.push_back(PropertyList::dictionary(std::move(entry)));
  }
  return PropertyList::dictionary({{"WholeDisks", PropertyList::array(std::move(whole))},
                                   {"AllDisksAndPartitions", PropertyList::array(std::move(all))}});
}

// A USB reader's card as the stand-in describes it.
Dict cardInfo(const std::string& identifier) {
  // Size and TotalSize agree, the kind is Physical and the flags are Booleans; the rule tests rely
  // on each of these, so changing any one field shows that field's rule.
  return Dict{{"DeviceIdentifier", text(identifier)},
              {"WholeDisk", PropertyList::boolean(true)},
              {"VirtualOrPhysical", text("Physical")},
              {"Internal", PropertyList::boolean(false)},
              {"RemovableMedia", PropertyList::boolean(true)},
              {"Ejectable", PropertyList::boolean(true)},
              {"Size", PropertyList::integer(31'914'983'424)},
              {"TotalSize", PropertyList::integer(31'914'983'424)},
              {"MediaName", text("Card Reader")}};
}

// Only identifiers in infos get an info answer; a listed disk without one sees its info run fail.
std::vector<RemovableDisk> enumerate(const PropertyList& list, const std::map<std::string, Dict>& infos) {
  FakeDiskutil fake;
  fake.answer({"list", "-plist"}, list);
  for (const auto& [identifier, info] : infos)
    fake.answer({"info", "-plist", identifier}, PropertyList::dictionary(info));
  return DiskEnumerator::removableDisks(fake);
}

TEST(DiskEnumerator, OffersACardWithItsVolumeNamesInListingOrder) {
  Dict extras;
  // Only the first entry gives a name. The empty VolumeName does not fall back to Name, which is
  // why "ignored" is absent, and the empty Name and the nameless entry add nothing. APFSVolumes
  // then adds "B", which gives A, B.
  extras["Partitions"] = partitions({PropertyList::dictionary({{"VolumeName", text("A")}}),
                                     PropertyList::dictionary({{"VolumeName", text("")}, {"Name", text("ignored")}}),
                                     PropertyList::dictionary({{"Name", text("")}}),
                                     PropertyList::dictionary({{"Content", text("no name at all")}})});
  extras["APFSVolumes"] = partitions({PropertyList::dictionary({{"Name", text("B")}})});
  // sdc is listed before sdb, so the result must keep listing order.
  auto disks =
      enumerate(listing({"sdc", "sdb"}, {{"sdb", extras}}), {{"sdb", cardInfo("sdb")}, {"sdc", cardInfo("sdc")}});
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0].id, "sdc");  // listing order, not name order
  const auto& card = disks[1];
  EXPECT_EQ(card.id, "sdb");
  EXPECT_EQ(card.devicePath, "/dev/sdb");
  EXPECT_EQ(card.mediaName, "Card Reader");
  EXPECT_EQ(card.sizeBytes, 31'914'983'424u);
  EXPECT_TRUE(card.isRemovable);
  EXPECT_FALSE(card.isInternal);
  EXPECT_EQ(card.volumeNames, (std::vector<std::string>{"A", "B"}));
  // displayName joins the volume names with ", ".
  EXPECT_EQ(card.displayName(), "A, B");
  EXPECT_EQ(card.mediaUUID, std::nullopt);
  // With no media UUID, sessionIdentity is the media name, a hyphen and the size: "Card Reader" +
  // "-" + "31914983424".
  EXPECT_EQ(card.sessionIdentity(), "Card Reader-31914983424");
  EXPECT_FALSE(card.isFileBacked());
}

TEST(DiskEnumerator, ListingFaultsEmptyTheWholeList) {
  std::vector<std::string> sixtyFive;
  // Makes mmcblk0 through mmcblk64, which are 65 canonical names, for the whole-disk count case.
  for (int i = 0; i < 65; ++i) sixtyFive.push_back("mmcblk" + std::to_string(i));
  // Puts any value in as sdb's only VolumeName, so each name rule can be tested on its own.
  auto withPartition = [](PropertyList name) {
    return listing({"sdb"},
                   {{"sdb", Dict{{"Partitions", partitions({PropertyList::dictionary({{"VolumeName", name}})})}}}});
  };
  std::vector<PropertyList> tooManyNames;
  // 257 names are refused while 256 pass further down, which pins the per-disk limit between them.
  for (int i = 0; i < 257; ++i) tooManyNames.push_back(PropertyList::dictionary({{"VolumeName", text("v")}}));

  PropertyList duplicate = listing({"sdb"});
  // WholeDisks now names sdb twice while AllDisksAndPartitions still has one entry.
  duplicate.asDictionary()->at("WholeDisks").asArray()->push_back(text("sdb"));
  PropertyList mismatched = listing({"sdb"});
  // sdc is named as a whole disk but has no AllDisksAndPartitions entry.
  mismatched.asDictionary()->at("WholeDisks").asArray()->push_back(text("sdc"));
  PropertyList partitionListed = listing({"sdb"});
  // A partition identifier listed as a whole disk; it also no longer matches the sdb entry.
  partitionListed.asDictionary()->at("WholeDisks") = PropertyList::array({text("sdb1")});

  const std::pair<const char*, PropertyList> cases[] = {
      {"same disk twice", duplicate},
      {"65 whole disks", listing(sixtyFive)},
      {"identifier sets differ", mismatched},
      {"a partition as a whole disk", partitionListed},
      {"non-canonical name", listing({"sdB"})},
      {"volume name is a number", withPartition(PropertyList::integer(5))},
      {"volume name over 512 characters", withPartition(text(std::string(513, 'x')))},
      {"volume name with NUL", withPartition(text(std::string("a\0b", 3)))},
      {"257 names on one disk", listing({"sdb"}, {{"sdb", Dict{{"Partitions", partitions(tooManyNames)}}}})},
      {"partitions not a list", listing({"sdb"}, {{"sdb", Dict{{"Partitions", text("x")}}}})},
      {"not a dictionary", PropertyList::array()},
  };
  for (const auto& [label, list] : cases) {
    // Unlike the info rules below, one bad field anywhere rejects the whole listing.
    EXPECT_FALSE(DiskEnumerator::parseList(list)) << label;
  }
  // Through the whole path too: a bad listing asks for no disk at all.
  FakeDiskutil fake;
  fake.answer({"list", "-plist"}, duplicate);
  fake.answer({"info", "-plist", "sdb"}, PropertyList::dictionary(cardInfo("sdb")));
  // sdb has a valid info answer, so the empty result can only come from the refused listing.
  EXPECT_TRUE(DiskEnumerator::removableDisks(fake).empty());
  // The single call is the list run: no info run follows a refused listing.
  EXPECT_EQ(fake.calls.size(), 1u);

  // 512 characters counted as the user sees them, not as bytes, are fine.
  std::string longName;
  // Each é is two bytes, so this is 1024 bytes but 512 characters, which is exactly at the limit
  // and accepted.
  for (int i = 0; i < 512; ++i) longName += "\xC3\xA9";  // é
  EXPECT_TRUE(DiskEnumerator::parseList(withPartition(text(longName))));
  // 256 names, one fewer than the refused 257.
  EXPECT_TRUE(DiskEnumerator::parseList(listing(
      {"sdb"}, {{"sdb", Dict{{"Partitions", partitions(std::vector<PropertyList>(
                                                256, PropertyList::dictionary({{"VolumeName", text("v")}})))}}}})));
}

TEST(DiskEnumerator, MissingOrUnreadableListingGivesNoDisks) {
  FakeDiskutil fake;
  // No answers are set up, so the list run itself fails.
  EXPECT_TRUE(DiskEnumerator::removableDisks(fake).empty());
  // Output that does not parse as a property list also gives no disks.
  fake.answers[{"list", "-plist"}] = Bytes{'n', 'o', 't'};
  EXPECT_TRUE(DiskEnumerator::removableDisks(fake).empty());
}

// Each case breaks one field of sdb's record while sdc stays valid; exactly sdc must survive,
// showing an info fault drops only its own disk.
TEST(DiskEnumerator, EachInfoRuleDropsOnlyThatDisk) {
  struct Case {
    const char* label;
    std::function<void(Dict&)> change;
  };
  const Case cases[] = {
      {"WholeDisk given as 1", [](Dict& d) { d["WholeDisk"] = PropertyList::integer(1); }},
      {"not a whole disk", [](Dict& d) { d["WholeDisk"] = PropertyList::boolean(false); }},
      {"another identifier", [](Dict& d) { d["DeviceIdentifier"] = text("sdc"); }},
      {"virtual", [](Dict& d) { d["VirtualOrPhysical"] = text("Virtual"); }},
      {"no kind", [](Dict& d) { d.erase("VirtualOrPhysical"); }},
      {"Ejectable missing", [](Dict& d) { d.erase("Ejectable"); }},
      {"Internal as a number", [](Dict& d) { d["Internal"] = PropertyList::integer(0); }},
      {"internal fixed disk",
       [](Dict& d) {
         // All three flags together describe a fixed internal disk, which is refused; the accepted
         // internal SD slot and external fixed drive below show that no single flag is refused on
         // its own.
         d["Internal"] = PropertyList::boolean(true);
         d["RemovableMedia"] = PropertyList::boolean(false);
         d["Ejectable"] = PropertyList::boolean(false);
       }},
      {"sizes differ",
       [](Dict& d) {
         // When both sizes are present they must agree, and 1000 against 1001 is refused.
         d["Size"] = PropertyList::integer(1000);
         d["TotalSize"] = PropertyList::integer(1001);
       }},
      {"size 0",
       [](Dict& d) {
         // A zero, negative, missing, real or Boolean Size is refused when no TotalSize backs it;
         // a positive integer such as 512 is accepted below.
         d["Size"] = PropertyList::integer(0);
         d.erase("TotalSize");
       }},
      {"negative size",
       [](Dict& d) {
         d["Size"] = PropertyList::integer(-512);
         d.erase("TotalSize");
       }},
      {"no size",
       [](Dict& d) {
         d.erase("Size");
         d.erase("TotalSize");
       }},
      {"real size",
       [](Dict& d) {
         d["Size"] = PropertyList::real(512.0);
         d.erase("TotalSize");
       }},
      {"Boolean size",
       [](Dict& d) {
         d["Size"] = PropertyList::boolean(true);
         d.erase("TotalSize");
       }},
      {"media name not a text", [](Dict& d) { d["MediaName"] = PropertyList::integer(3); }},
      {"media name over 512 characters", [](Dict& d) { d["MediaName"] = text(std::string(513, 'm')); }},
      {"empty media name, fallback not a text",
       [](Dict& d) {
         // An empty MediaName falls back to IORegistryEntryName, and a non-text value there
         // refuses the disk rather than falling further back to the identifier.
         d["MediaName"] = text("");
         d["IORegistryEntryName"] = PropertyList::boolean(true);
       }},
      {"all-zero MediaUUID beside a valid DiskUUID",
       [](Dict& d) {
         d["DiskUUID"] = text("0e8f3c7a-2b1d-4c5e-9f6a-7b8c9d0e1f2a");
         d["MediaUUID"] = text("00000000-0000-0000-0000-000000000000");
       }},
      {"FAT serial as a UUID", [](Dict& d) { d["VolumeUUID"] = text("ABCD-1234"); }},
      {"UUID in braces", [](Dict& d) { d["DiskUUID"] = text("{0e8f3c7a-2b1d-4c5e-9f6a-7b8c9d0e1f}"); }},
      {"UUID not a text", [](Dict& d) { d["DiskUUID"] = PropertyList::integer(7); }},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, so changes never carry over.
    Dict bad = cardInfo("sdb");
    c.change(bad);
    auto disks = enumerate(listing({"sdb", "sdc"}), {{"sdb", bad}, {"sdc", cardInfo("sdc")}});
    ASSERT_EQ(disks.size(), 1u) << c.label;
    EXPECT_EQ(disks[0].id, "sdc") << c.label;
  }
  // NUL cannot cross the XML form, so that rule is checked on the parsed record.
  Dict withNul = cardInfo("sdb");
  withNul["MediaName"] = text(std::string("Ca\0rd", 5));
  // candidateDisk takes the info dictionary, the identifier from the listing and the volume names;
  // a NUL in the media name refuses it.
  EXPECT_FALSE(DiskEnumerator::candidateDisk(withNul, "sdb", {}));
  // A NUL inside a volume name refuses the candidate too.
  EXPECT_FALSE(DiskEnumerator::candidateDisk(cardInfo("sdb"), "sdb", {std::string("a\0", 2)}));
  // A partition identifier is refused even though the record's own DeviceIdentifier matches it.
  EXPECT_FALSE(DiskEnumerator::candidateDisk(cardInfo("sdb1"), "sdb1", {}));
  // The unchanged record passes, so each refusal above comes from its single change.
  EXPECT_TRUE(DiskEnumerator::candidateDisk(cardInfo("sdb"), "sdb", {"A"}));
  // A disk whose info run fails is left out as well.
  auto disks = enumerate(listing({"sdb", "sdc"}), {{"sdc", cardInfo("sdc")}});
  // sdb has no info answer, so only sdc remains.
  ASSERT_EQ(disks.size(), 1u);
}

// Each case changes sdb's record in a way that must keep the disk, and then check inspects the
// fields that change produced.
TEST(DiskEnumerator, AcceptedVariantsOfAnInfo) {
  struct Case {
    const char* label;
    std::function<void(Dict&)> change;
    std::function<void(const RemovableDisk&)> check;
  };
  const Case cases[] = {
      {"internal SD slot", [](Dict& d) { d["Internal"] = PropertyList::boolean(true); },
       [](const RemovableDisk& disk) {
         EXPECT_TRUE(disk.isInternal);
         // Internal alone does not refuse a disk with removable media, and it still counts as
         // removable.
         EXPECT_TRUE(disk.isRemovable);
       }},
      {"external fixed drive",
       [](Dict& d) {
         // isRemovable stays true although both media flags are false, so it is not simply a copy
         // of RemovableMedia.
         d["RemovableMedia"] = PropertyList::boolean(false);
         d["Ejectable"] = PropertyList::boolean(false);
       },
       [](const RemovableDisk& disk) { EXPECT_TRUE(disk.isRemovable); }},
      {"Size alone",
       [](Dict& d) {
         d.erase("TotalSize");
         // Either size key alone is enough.
         d["Size"] = PropertyList::integer(512);
       },
       [](const RemovableDisk& disk) { EXPECT_EQ(disk.sizeBytes, 512u); }},
      {"TotalSize alone",
       [](Dict& d) {
         d.erase("Size");
         d["TotalSize"] = PropertyList::integer(4096);
       },
       [](const RemovableDisk& disk) { EXPECT_EQ(disk.sizeBytes, 4096u); }},
      {"lower-case DiskUUID", [](Dict& d) { d["DiskUUID"] = text("0e8f3c7a-2b1d-4c5e-9f6a-7b8c9d0e1f2a"); },
       [](const RemovableDisk& disk) {
         // The UUID is upper-cased, and once a UUID is present sessionIdentity is the UUID instead
         // of name and size.
         EXPECT_EQ(disk.mediaUUID, "0E8F3C7A-2B1D-4C5E-9F6A-7B8C9D0E1F2A");
         EXPECT_EQ(disk.sessionIdentity(), "0E8F3C7A-2B1D-4C5E-9F6A-7B8C9D0E1F2A");
       }},
      {"VolumeUUID wins over DiskUUID",
       [](Dict& d) {
         d["DiskUUID"] = text("0e8f3c7a-2b1d-4c5e-9f6a-7b8c9d0e1f2a");
         // VolumeUUID is preferred over DiskUUID when both are valid.
         d["VolumeUUID"] = text("11111111-2222-3333-4444-555555555555");
       },
       [](const RemovableDisk& disk) { EXPECT_EQ(disk.mediaUUID, "11111111-2222-3333-4444-555555555555"); }},
      {"card name and size",
       [](Dict& d) {
         d["MediaName"] = text("Card");
         // With no UUID, the identity is "Card" + "-" + "512".
         d["Size"] = PropertyList::integer(512);
         d.erase("TotalSize");
       },
       [](const RemovableDisk& disk) { EXPECT_EQ(disk.sessionIdentity(), "Card-512"); }},
      {"empty media name falls back to the registry name",
       [](Dict& d) {
         d["MediaName"] = text("");
         d["IORegistryEntryName"] = text("Reader Media");
       },
       [](const RemovableDisk& disk) { EXPECT_EQ(disk.mediaName, "Reader Media"); }},
      {"no names: the identifier", [](Dict& d) { d.erase("MediaName"); },
       [](const RemovableDisk& disk) {
         // With neither MediaName nor IORegistryEntryName, mediaName falls back to the identifier,
         // and with no volume names displayName uses mediaName.
         EXPECT_EQ(disk.mediaName, "sdb");
         EXPECT_EQ(disk.displayName(), "sdb");
       }},
      {"kind in any letter case", [](Dict& d) { d["VirtualOrPhysical"] = text("PHYSICAL"); },
       [](const RemovableDisk& disk) { EXPECT_EQ(disk.id, "sdb"); }},
  };
  for (const auto& c : cases) {
    Dict info = cardInfo("sdb");
    c.change(info);
    auto disks = enumerate(listing({"sdb"}), {{"sdb", info}});
    ASSERT_EQ(disks.size(), 1u) << c.label;
    c.check(disks[0]);
  }
}

TEST(RemovableDisk, FileSourcesAndHashing) {
  FileSourceDescriptor copy;
  copy.url = "/home/u/Holiday.kestrunecopy";
  FileSourceDescriptor::ProtectiveCopy copyKind;
  copyKind.copyID = *Uuid::parse("0e8f3c7a-2b1d-4c5e-9f6a-7b8c9d0e1f2a");
  copyKind.summary.totalBytes = 4096;
  copy.kind = copyKind;
  // id is "file:copy-" followed by the upper-cased copyID, mediaName is the file name without its
  // extension, and the size comes from summary.totalBytes.
  RemovableDisk fromCopy(copy);
  EXPECT_EQ(fromCopy.id, "file:copy-0E8F3C7A-2B1D-4C5E-9F6A-7B8C9D0E1F2A");
  EXPECT_EQ(fromCopy.devicePath, "/home/u/Holiday.kestrunecopy");
  EXPECT_EQ(fromCopy.mediaName, "Holiday");
  EXPECT_EQ(fromCopy.sizeBytes, 4096u);
  EXPECT_EQ(fromCopy.mediaUUID, "0E8F3C7A-2B1D-4C5E-9F6A-7B8C9D0E1F2A");
  // sessionIdentity is the id without its "file:" prefix.
  EXPECT_EQ(fromCopy.sessionIdentity(), "copy-0E8F3C7A-2B1D-4C5E-9F6A-7B8C9D0E1F2A");
  // File-backed disks are neither removable nor internal.
  EXPECT_FALSE(fromCopy.isRemovable);
  EXPECT_FALSE(fromCopy.isInternal);
  EXPECT_TRUE(fromCopy.isFileBacked());

  FileSourceDescriptor image;
  image.url = "/home/u/card.dd";
  RawImageSource source;
  source.url = image.url;
  source.payloadLength = 8192;
  image.kind = FileSourceDescriptor::RawImage{source};
  RemovableDisk fromImage(image);
  // For a raw image, both id and session identity are built from RawImageSource::sessionIdentity,
  // and there is no media UUID.
  EXPECT_EQ(fromImage.id, "file:" + source.sessionIdentity());
  EXPECT_EQ(fromImage.mediaName, "card");
  EXPECT_EQ(fromImage.sizeBytes, 8192u);
  EXPECT_EQ(fromImage.mediaUUID, std::nullopt);
  EXPECT_EQ(fromImage.sessionIdentity(), source.sessionIdentity());

  // fromCopy appears twice and collapses to one entry, so the hash and equality agree for copies.
  std::unordered_set<RemovableDisk> set{fromCopy, fromImage, fromCopy};
  EXPECT_EQ(set.size(), 2u);
  RemovableDisk unfinished = fromCopy;
  // copyIsFinished takes part in equality, so flipping it makes the disks unequal.
  unfinished.fileSource->copyIsFinished = false;
  EXPECT_NE(unfinished, fromCopy);
}

}  // namespace
}  // namespace kestrune
