/*
 * Exercises parsePropertyList on the XML and binary property-list forms, and serializeXml on the
 * XML form. The tests cover how values map to PropertyList kinds and accessors, and the parser's
 * limits: a nesting depth of 32 and the PropertyListLimits on values and bytes. Truncations,
 * cycles and broken structure are each refused as one of three PropertyListError values.
 * BinaryList builds binary files byte by byte so that counts, offsets and references can be made
 * wrong on purpose.
 */
#include "platform/property_list.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {
namespace {

using Error = PropertyListError;

// Views the characters as bytes without copying, so the text must outlive the parse.
ByteView bytesOf(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

std::expected<PropertyList, PropertyListError> parse(std::string_view text) { return parsePropertyList(bytesOf(text)); }

std::string wrapped(std::string_view body) {
  // Adds the XML declaration and a plist element around body, so each test writes only the value.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + std::string(body) + "\n</plist>\n";
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// `levels` arrays, each inside the previous one.
std::string nestedArrays(std::size_t levels) { return repeat("<array>", levels) + repeat("</array>", levels); }

// One disk with one partition. The &amp; entity must decode to an ampersand, and the sizes need
// more than 32 bits.
constexpr std::string_view diskList = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>AllDisks</key>
	<array>
		<string>sdb</string>
		<string>sdb1</string>
	</array>
	<key>AllDisksAndPartitions</key>
	<array>
		<dict>
			<key>Content</key>
			<string>FDisk_partition_scheme</string>
			<key>DeviceIdentifier</key>
			<string>sdb</string>
			<key>Partitions</key>
			<array>
				<dict>
					<key>Content</key>
					<string>DOS_FAT_32</string>
					<key>DeviceIdentifier</key>
					<string>sdb1</string>
					<key>Size</key>
					<integer>31914983424</integer>
					<key>VolumeName</key>
					<string>CARD_01 &amp; more</string>
				</dict>
			</array>
			<key>Size</key>
			<integer>31914983936</integer>
		</dict>
	</array>
	<key>Removable</key>
	<true/>
	<key>WholeDisks</key>
	<array>
		<string>sdb</string>
	</array>
</dict>
</plist>
)";

TEST(PropertyList, ReadsADiskListing) {
  const auto parsed = parse(diskList);
  ASSERT_TRUE(parsed) << description(parsed.error());
  ASSERT_EQ(parsed->kind(), PropertyList::Kind::dictionary);
  EXPECT_EQ(parsed->asDictionary()->size(), 4u);

  const PropertyList* all = parsed->find("AllDisks");
  ASSERT_TRUE(all && all->asArray());
  ASSERT_EQ(all->asArray()->size(), 2u);
  EXPECT_EQ(*(*all->asArray())[1].asText(), "sdb1");

  const PropertyList* disks = parsed->find("AllDisksAndPartitions");
  ASSERT_TRUE(disks && disks->asArray() && disks->asArray()->size() == 1);
  const PropertyList& disk = disks->asArray()->front();
  EXPECT_EQ(disk.find("Size")->asInteger(), 31914983936);
  const PropertyList* partitions = disk.find("Partitions");
  ASSERT_TRUE(partitions && partitions->asArray() && partitions->asArray()->size() == 1);
  const PropertyList& partition = partitions->asArray()->front();
  EXPECT_EQ(*partition.find("Content")->asText(), "DOS_FAT_32");
  EXPECT_EQ(partition.find("Size")->asInteger(), 31914983424);
  EXPECT_EQ(*partition.find("VolumeName")->asText(), "CARD_01 & more");
  EXPECT_EQ(parsed->find("Removable")->asBool(), true);
  EXPECT_EQ(parsed->find("Missing"), nullptr);
}

TEST(PropertyList, BooleansAndIntegersStayApart) {
  const auto parsed = parse(
      wrapped("<array><true/><false/><integer>1</integer><integer>0</integer><true></true><false> </false></array>"));
  ASSERT_TRUE(parsed);
  const auto& items = *parsed->asArray();
  ASSERT_EQ(items.size(), 6u);
  // Empty elements and the written-out <true></true> and <false> </false> forms all give booleans.
  // 1 and 0 stay integers, and neither kind answers the other's accessor.
  for (std::size_t i : {0u, 1u, 4u, 5u}) {
    EXPECT_EQ(items[i].kind(), PropertyList::Kind::boolean) << i;
    EXPECT_FALSE(items[i].asInteger()) << i;
  }
  for (std::size_t i : {2u, 3u}) {
    EXPECT_EQ(items[i].kind(), PropertyList::Kind::integer) << i;
    EXPECT_FALSE(items[i].asBool()) << i;
  }
  EXPECT_EQ(items[0].asBool(), true);
  EXPECT_EQ(items[1].asBool(), false);
  EXPECT_EQ(items[2].asInteger(), 1);
  EXPECT_EQ(items[3].asInteger(), 0);

  // Accessors of other kinds give nothing rather than a converted value.
  EXPECT_FALSE(items[2].asReal());
  EXPECT_EQ(items[2].asText(), nullptr);
  EXPECT_EQ(items[2].asData(), nullptr);
  EXPECT_EQ(items[2].asArray(), nullptr);
  EXPECT_EQ(items[2].asDictionary(), nullptr);
  // find on anything but a dictionary gives null rather than failing.
  EXPECT_EQ(items[2].find("x"), nullptr);
}

TEST(PropertyList, IntegersAreSigned64BitDecimal) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> value;  // empty: refused as malformed
  };
  // Only decimal is read. A sign and surrounding whitespace are allowed, but these are malformed:
  // a leading zero, a hex prefix, a fraction, trailing text, an inner space or comment, and values
  // one past either end of the 64-bit range.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+7", 7},
      {" 42\n", 42},
      {"-1", -1},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},  // above INT64_MAX: refused, never wrapped
      {"18446744073709551615", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"010", std::nullopt},  // would be read as octal 8
      {"0x10", std::nullopt},
      {"12abc", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"- 1", std::nullopt},
      {"1.5", std::nullopt},
      {"1<!-- -->2", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = parse(wrapped("<integer>" + c.text + "</integer>"));
    if (c.value) {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(parsed->asInteger(), c.value) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), Error::malformed) << c.text;
    }
  }
  // An empty integer element has no digits and is refused the same way.
  EXPECT_FALSE(parse(wrapped("<integer/>")));
}

TEST(PropertyList, OtherScalars) {
  const auto parsed =
      parse(wrapped("<dict><key>r</key><real>2.5</real><key>d</key><data>AAEC\n/w==</data>"
                    "<key>e</key><data></data><key>t</key><date>2020-01-02T03:04:05Z</date>"
                    "<key>s</key><string>caf\xC3\xA9 <![CDATA[<array>]]> <!-- <dict> --> &lt;x&gt;</string>"
                    "<key></key><string/></dict>"));
  ASSERT_TRUE(parsed) << description(parsed.error());
  EXPECT_EQ(parsed->find("r")->asReal(), 2.5);
  EXPECT_EQ(*parsed->find("d")->asData(), (Bytes{0x00, 0x01, 0x02, 0xFF}));
  EXPECT_TRUE(parsed->find("e")->asData()->empty());
  using namespace std::chrono;
  EXPECT_EQ(parsed->find("t")->asDate(), sys_days(2020y / 1 / 2) + 3h + 4min + 5s);
  EXPECT_EQ(*parsed->find("s")->asText(), "caf\xC3\xA9 <array>  <x>");
  EXPECT_EQ(*parsed->find("")->asText(), "");
}

TEST(PropertyList, DepthLimitIsThirtyTwo) {
  // Thirty-two nested arrays pass, as does an empty array as the thirty-second level.
  EXPECT_TRUE(parse(wrapped(nestedArrays(32))));
  EXPECT_TRUE(parse(wrapped(repeat("<array>", 31) + "<array/>" + repeat("</array>", 31))));
  const auto deeper = parse(wrapped(nestedArrays(33)));
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error(), Error::tooDeep);
  // An empty container still sits one level further down.
  const auto emptyInside = parse(wrapped(repeat("<array>", 32) + "<dict/>" + repeat("</array>", 32)));
  ASSERT_FALSE(emptyInside);
  EXPECT_EQ(emptyInside.error(), Error::tooDeep);

  // Dictionaries count as arrays do.
  const std::string dictionaries32 = repeat("<dict><key>k</key>", 31) + "<dict/>" + repeat("</dict>", 31);
  const auto parsed = parse(wrapped(dictionaries32));
  ASSERT_TRUE(parsed);
  const PropertyList* level = &*parsed;
  // Walks down through the 31 dictionaries keyed k to the empty one at the bottom.
  for (int i = 0; i < 31; ++i) level = level->find("k");
  EXPECT_TRUE(level->asDictionary() && level->asDictionary()->empty());
  // Thirty-two dictionaries plus an empty array make 33 levels.
  const std::string dictionaries33 = repeat("<dict><key>k</key>", 32) + "<array/>" + repeat("</dict>", 32);
  EXPECT_EQ(parse(wrapped(dictionaries33)).error(), Error::tooDeep);
}

TEST(PropertyList, MillionNestedArraysAreRefusedBeforeParsing) {
  const std::string text = wrapped(nestedArrays(1'000'000));
  // The text stays under maximumSize, so tooDeep rather than tooLarge shows the depth is limited
  // in its own right.
  ASSERT_LT(text.size(), PropertyListLimits::maximumSize);
  const auto parsed = parse(text);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(), Error::tooDeep);
  // Unclosed, as a truncated file would be.
  EXPECT_EQ(parse(repeat("<array>", 1'000'000)).error(), Error::tooDeep);
}

TEST(PropertyList, HiddenMarkupNeitherOpensNorClosesLevels) {
  // Comments, CDATA, processing instructions and quoted attribute values that look like
  // tags change nothing: thirty-two real levels pass...
  const std::string decoys =
      "<!-- <array><array> --><?pi a=\"?><array>\"?><array a=\"<array>\">"
      "<string><![CDATA[<array><array>]]><!--<dict>--></string></array>";
  EXPECT_TRUE(parse(wrapped(repeat("<array>", 31) + decoys + repeat("</array>", 31))));
  // ...and closing tags hidden the same way cannot make room for a thirty-third.
  const std::string fakeClosings =
      "<!-- </array></array> --><?pi \"?></array>\"?><array a=\"</array>\">"
      "<string><![CDATA[</array></array>]]></string>";
  // The real <array a="</array>"> is the thirty-third level, and no hidden closing lowers the
  // count first. So tooDeep comes even though 33 real closings follow.
  const auto parsed = parse(wrapped(repeat("<array>", 32) + fakeClosings + repeat("</array>", 33)));
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(), Error::tooDeep);
}

TEST(PropertyList, TooManyValuesOrBytesAreRefused) {
  // maximumValues booleans plus their array are one value over the limit. tooLarge is reported
  // even though there is no plist element.
  const auto many = parse("<array>" + repeat("<true/>", PropertyListLimits::maximumValues) + "</array>");
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error(), Error::tooLarge);

  // The string alone is maximumSize bytes, so the wrapped text is past the byte limit.
  const std::string big = wrapped("<string>" + std::string(PropertyListLimits::maximumSize, 'x') + "</string>");
  EXPECT_EQ(parse(big).error(), Error::tooLarge);
}

TEST(PropertyList, EveryTruncationIsMalformed) {
  // Cuts the listing just after </plist>, whose eight characters the + 8 covers. Every shorter
  // prefix, the empty one included, must be malformed, and only the full length parses.
  const std::string_view document = diskList.substr(0, diskList.find("</plist>") + 8);
  for (std::size_t length = 0; length < document.size(); ++length) {
    const auto parsed = parse(document.substr(0, length));
    ASSERT_FALSE(parsed) << "accepted the first " << length << " bytes";
    EXPECT_EQ(parsed.error(), Error::malformed) << length;
  }
  EXPECT_TRUE(parse(document));
}

TEST(PropertyList, GarbageAndBrokenStructureAreMalformed) {
  // Covers a byte order mark, an empty or self-closed plist, keys and values out of pairing, text
  // in an array, and entity declarations. Also invalid or overlong UTF-8, surrogates written
  // directly or as references, NUL in a text or a key reference, a date outside the held range,
  // and a bare binary header.
  const std::string cases[] = {
      "",
      "garbage",
      "\xEF\xBB\xBF<plist><true/></plist>",
      "<plist></plist>",
      "<plist/>",
      wrapped("<array></dict>"),
      wrapped("<dict><key>a</key></dict>"),                     // key without value
      wrapped("<dict><integer>1</integer></dict>"),             // value without key
      wrapped("<dict><key>a</key><key>b</key><true/></dict>"),  // two keys
      wrapped("<array><key>a</key></array>"),                   // key outside a dictionary
      wrapped("<true/><true/>"),                                // two roots
      wrapped("<array/>") + "<array/>",                         // something after the end
      wrapped("<array/>") + "text",
      wrapped("<array>text</array>"),
      wrapped("<unknown/>"),
      wrapped("<array><plist><true/></plist></array>"),
      wrapped("<string>a<b/></string>"),
      wrapped("<string>unterminated"),
      wrapped("<string>a</strin>"),
      wrapped("<string>a</stringx>"),
      wrapped("<array a=\"unterminated></array>"),
      wrapped("<!-- unterminated <array/>"),
      wrapped("<!ENTITY x \"y\"><array/>"),
      "<!DOCTYPE plist [ <!ENTITY x \"y\"> ]><plist><array/></plist>",
      wrapped("<true>x</true>"),
      wrapped("<data>!!!!</data>"),
      wrapped("<date>yesterday</date>"),
      wrapped("<date>9999-01-01T00:00:00Z</date>"),
      wrapped("<string>bad \xFF byte</string>"),
      wrapped("<string>overlong \xC0\xAF</string>"),
      wrapped("<dict><key>\xED\xA0\x80</key><true/></dict>"),  // a lone surrogate
      wrapped(std::string("<string>nul \0 inside</string>", 28)),
      wrapped("<dict><key>a&#0;b</key><true/></dict>"),  // a NUL character reference in a key
      wrapped("<dict><key>a&#x0;b</key><true/></dict>"),
      wrapped("<dict><key>&#xD800;</key><true/></dict>"),
      "bplist00",
      "bplist00" + std::string(40, '\0'),
  };
  for (const std::string& text : cases) {
    const auto parsed = parse(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), Error::malformed) << text;
  }
}

TEST(PropertyList, SerializesAndReadsBack) {
  using namespace std::chrono;
  // The keys and texts hold <, &, quotes and ]]>. With negative integers, the 64-bit minimum,
  // empty data and an empty array, they check that every value serializes to text that parses back
  // equal.
  PropertyList::Dictionary partition;
  partition["DeviceIdentifier"] = PropertyList::text("sdb1");
  partition["Size"] = PropertyList::integer(31914983424);
  partition["Offset"] = PropertyList::integer(-1);
  partition["Smallest"] = PropertyList::integer(std::numeric_limits<std::int64_t>::min());
  partition["Writable"] = PropertyList::boolean(false);
  partition["One"] = PropertyList::integer(1);
  partition["Ratio"] = PropertyList::real(0.1);
  partition["Raw"] = PropertyList::data({0x00, 0xFF, 0x10});
  partition["Empty"] = PropertyList::data({});
  partition["Name <&> \"quoted\""] = PropertyList::text("caf\xC3\xA9 <tag> & ]]>");
  // date() returns an optional because it refuses instants outside the held range. This one is
  // inside, so the dereference holds.
  partition["Made"] = *PropertyList::date(sys_days(1999y / 12 / 31) + 23h + 59min + 59s);
  PropertyList::Dictionary root;
  root["Partitions"] = PropertyList::array({PropertyList::dictionary(partition), PropertyList::array()});
  root["Removable"] = PropertyList::boolean(true);
  const PropertyList original = PropertyList::dictionary(root);

  const std::string xml = serializeXml(original);
  EXPECT_TRUE(xml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>")) << xml;
  EXPECT_NE(xml.find("<!DOCTYPE plist"), std::string::npos);
  // A value follows its key on the next line with tab indentation.
  EXPECT_NE(xml.find("<key>Removable</key>\n\t<true/>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<integer>-1</integer>"), std::string::npos) << xml;

  // Parsing the output must give an equal tree, and serializing that tree must give the same text
  // byte for byte. The disk listing must round-trip as well.
  const auto back = parse(xml);
  ASSERT_TRUE(back) << description(back.error()) << "\n" << xml;
  EXPECT_EQ(*back, original) << xml;
  EXPECT_EQ(serializeXml(*back), xml);

  const auto disk = parse(diskList);
  ASSERT_TRUE(disk);
  EXPECT_EQ(parse(serializeXml(*disk)), disk);
}

TEST(PropertyList, DatesOutsideTheHeldRangeCannotBeMade) {
  using namespace std::chrono;
  // date() gives a value for the two inner instants and nothing for the two outer ones.
  EXPECT_TRUE(PropertyList::date(sys_days(1933y / 1 / 1)));
  EXPECT_TRUE(PropertyList::date(sys_days(2068y / 12 / 31)));
  EXPECT_FALSE(PropertyList::date(sys_days(1900y / 1 / 1)));
  EXPECT_FALSE(PropertyList::date(sys_days(2100y / 1 / 1)));
}

TEST(PropertyList, ErrorsDescribeThemselves) {
  // Each error must have its own non-empty description.
  const std::string deep = description(Error::tooDeep);
  const std::string large = description(Error::tooLarge);
  const std::string broken = description(Error::malformed);
  EXPECT_FALSE(deep.empty());
  EXPECT_NE(deep, large);
  EXPECT_NE(large, broken);
  EXPECT_NE(deep, broken);
}

// ---------------------------------------------------------------------------------------------
// Binary form, built by hand: one-byte references, two-byte offsets.

struct BinaryList {
  // Each entry is one encoded object, and its index is the number other objects use to refer to
  // it.
  std::vector<Bytes> objects;
  // Index of the root object, written into the trailer.
  std::uint64_t top = 0;
  // Written into the trailer only. The references inside objects are written by hand as one byte
  // each and are not changed to match.
  std::uint8_t refSize = 1;
  // Zero writes the real object count; any other value replaces it.
  std::uint64_t objectCountOverride = 0;

  Bytes build() const {
    // Layout: the eight-byte header, the objects in order, and a table of two-byte big-endian
    // offsets. Then comes a 32-byte trailer: six zero bytes, the offset width 2, refSize, and the
    // object count, top index and table offset as 64-bit big-endian values.
    Bytes out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<std::size_t> offsets;
    for (const Bytes& object : objects) {
      offsets.push_back(out.size());
      out.insert(out.end(), object.begin(), object.end());
    }
    const std::size_t table = out.size();
    for (const std::size_t offset : offsets) {
      // Only the low 16 bits of each offset are kept, so the objects must end before byte 65536
      // for the table to be right.
      out.push_back(static_cast<std::uint8_t>(offset >> 8));
      out.push_back(static_cast<std::uint8_t>(offset));
    }
    out.insert(out.end(), 6, 0);
    out.push_back(2);
    out.push_back(refSize);
    const auto be64 = [&](std::uint64_t value) {
      for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
    };
    be64(objectCountOverride ? objectCountOverride : objects.size());
    be64(top);
    be64(table);
    return out;
  }
};

Bytes ascii(std::string_view text) {
  Bytes out;
  out.reserve(1 + text.size());
  // The length shares the marker byte, so only texts shorter than 16 bytes can be built this way.
  out.push_back(static_cast<std::uint8_t>(0x50 | text.size()));
  for (const char c : text) out.push_back(static_cast<std::uint8_t>(c));
  return out;
}

std::expected<PropertyList, PropertyListError> parse(const BinaryList& list) {
  const Bytes bytes = list.build();
  // The binary bytes go through the same entry point as XML text, which must tell the two forms
  // apart itself.
  return parsePropertyList(bytes);
}

TEST(PropertyListBinary, ReadsADictionary) {
  // 0: {"Size": 1, "Items": [true, -1, "sdb"]}
  BinaryList list;
  // Objects are numbered by position. Dictionary 0 refers to keys 1 and 2 and values 3 and 4;
  // array 4 refers to objects 5, 6 and 7.
  list.objects = {
      {0xD2, 1, 2, 3, 4},  // dictionary: keys 1, 2; values 3, 4
      ascii("Size"),
      ascii("Items"),
      {0x10, 0x01},                                            // 1
      {0xA3, 5, 6, 7},                                         // array
      {0x09},                                                  // true
      {0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},  // -1
      ascii("sdb"),
  };
  const auto parsed = parse(list);
  ASSERT_TRUE(parsed) << description(parsed.error());
  EXPECT_EQ(parsed->find("Size")->asInteger(), 1);
  const auto& items = *parsed->find("Items")->asArray();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].asBool(), true);
  EXPECT_EQ(items[1].asInteger(), -1);
  EXPECT_EQ(*items[2].asText(), "sdb");
}

// A chain of `levels` arrays, each holding the next; the last is empty.
BinaryList chain(std::size_t levels) {
  BinaryList list;
  // Object i refers to i + 1, so chain(32) is 32 nested arrays, the same limit as in XML.
  for (std::size_t i = 0; i + 1 < levels; ++i) list.objects.push_back({0xA1, static_cast<std::uint8_t>(i + 1)});
  list.objects.push_back({0xA0});
  return list;
}

TEST(PropertyListBinary, DepthLimitIsThirtyTwo) {
  EXPECT_TRUE(parse(chain(32)));
  const auto deeper = parse(chain(33));
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error(), Error::tooDeep);
}

TEST(PropertyListBinary, CyclesAreRefused) {
  BinaryList self;
  self.objects = {{0xA1, 0}};
  // A cycle is refused as malformed, not tooDeep, even where following it would pass 32 levels.
  EXPECT_EQ(parse(self).error(), Error::malformed);

  BinaryList loop;  // 0 -> 1 -> 2 -> 0
  loop.objects = {{0xA1, 1}, {0xA1, 2}, {0xA1, 0}};
  EXPECT_EQ(parse(loop).error(), Error::malformed);

  BinaryList viaDictionary;
  viaDictionary.objects = {{0xD1, 1, 0}, ascii("k")};
  EXPECT_EQ(parse(viaDictionary).error(), Error::malformed);
}

TEST(PropertyListBinary, SharedObjectsCountEveryTimeTheyAreReached) {
  // Each array holds the next one twice: 2^25 values once copies are counted.
  BinaryList list;
  // Each array holds two references to the next, so the count doubles at each of the 25 levels and
  // reaches 2^25 copies of the final true.
  for (std::uint8_t i = 0; i < 25; ++i) {
    const auto next = static_cast<std::uint8_t>(i + 1);
    list.objects.push_back({0xA2, next, next});
  }
  list.objects.push_back({0x09});
  EXPECT_EQ(parse(list).error(), Error::tooLarge);

  // A large text reached many times.
  BinaryList texts;
  Bytes text{0x5F, 0x11, 0xFF, 0xFF};  // 65535 characters
  text.insert(text.end(), 0xFFFF, 'x');
  // 1100 copies of a 65535-character text count as 1100 × 65535 = 72,088,500 characters, so
  // sharing does not evade the byte limit.
  texts.objects = {{0xAF, 0x11, 0x04, 0x4C}, std::move(text)};  // 1100 references to object 1
  texts.objects[0].insert(texts.objects[0].end(), 1100, 1);
  EXPECT_EQ(parse(texts).error(), Error::tooLarge);

  // A little sharing is fine.
  BinaryList shared;
  // Three references to one short text are accepted, and each copy reads back.
  shared.objects = {{0xA3, 1, 1, 1}, ascii("same")};
  const auto parsed = parse(shared);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed->asArray()->at(2).asText(), "same");
}

TEST(PropertyListBinary, OffsetsAndCountsOutsideTheBufferAreRefused) {
  // Each case below must fail as malformed, not as tooDeep or tooLarge.
  const auto refused = [](const BinaryList& list) {
    const auto parsed = parse(list);
    return !parsed && parsed.error() == Error::malformed;
  };
  BinaryList badReference;
  // Reference 7 points past the two objects there are.
  badReference.objects = {{0xA1, 7}, {0x09}};
  EXPECT_TRUE(refused(badReference));

  BinaryList longCount;  // claims 200 references, holds one
  longCount.objects = {{0xAF, 0x10, 200, 1}, {0x09}};
  EXPECT_TRUE(refused(longCount));

  BinaryList longText;
  longText.objects = {{0x5F, 0x10, 200, 'a'}};
  EXPECT_TRUE(refused(longText));

  BinaryList badTop;
  badTop.objects = {{0x09}};
  badTop.top = 1;
  EXPECT_TRUE(refused(badTop));

  BinaryList tooManyObjects;  // an offset table longer than the file
  tooManyObjects.objects = {{0x09}};
  // The count claims a million two-byte offsets, far past the end of the file.
  tooManyObjects.objectCountOverride = 1'000'000;
  EXPECT_TRUE(refused(tooManyObjects));

  BinaryList wideReferences;
  wideReferences.objects = {{0x09}};
  wideReferences.refSize = 9;
  EXPECT_TRUE(refused(wideReferences));

  BinaryList numberKey;
  numberKey.objects = {{0xD1, 1, 1}, {0x10, 0x01}};
  EXPECT_TRUE(refused(numberKey));

  BinaryList repeatedKey;
  // Key object 1 appears twice in one dictionary.
  repeatedKey.objects = {{0xD2, 1, 1, 2, 2}, ascii("a"), {0x10, 0x05}};
  EXPECT_TRUE(refused(repeatedKey));

  BinaryList hugeInteger;  // 16 bytes: only values above INT64_MAX are written so
  hugeInteger.objects = {{0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0}};
  EXPECT_TRUE(refused(hugeInteger));

  BinaryList uid;
  uid.objects = {{0x80, 0x01}};
  EXPECT_TRUE(refused(uid));

  BinaryList arrayKey;
  arrayKey.objects = {{0xD1, 1, 2}, {0xA0}, {0x09}};
  EXPECT_TRUE(refused(arrayKey));

  // Every prefix of a valid three-level chain, from empty to one byte short, must be malformed.
  // The cuts pass through the header, the objects, the offset table and the trailer.
  const Bytes whole = chain(3).build();
  for (std::size_t length = 0; length < whole.size(); ++length) {
    const auto parsed = parsePropertyList(ByteView(whole).first(length));
    ASSERT_FALSE(parsed) << length;
    EXPECT_EQ(parsed.error(), Error::malformed) << length;
  }
}

// A key holding NUL: the parser would abort on a UTF-16 one and rename a one-byte one.
TEST(PropertyListBinary, KeysHoldingNulAreRefused) {
  // The first two keys are UTF-16 and the third one-byte; each holds a NUL.
  const std::vector<Bytes> keys = {
      {0x63, 0x00, 'a', 0x00, 0x00, 0x00, 'b'},  // UTF-16 "a", U+0000, "b"
      {0x61, 0x00, 0x00},                        // UTF-16 U+0000 alone
      {0x53, 'a', 0x00, 'b'},                    // one-byte "a", NUL, "b"
  };
  for (const Bytes& key : keys) {
    BinaryList list;
    list.objects = {{0xD1, 1, 2}, key, {0x09}};
    const auto parsed = parse(list);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), Error::malformed);

    // Deeper down, and behind a good key.
    BinaryList nested;
    // Inner dictionary 2 maps the good key 1 and the NUL key 3 to the same value 4, so the bad key
    // is met only after a good one.
    nested.objects = {{0xD1, 1, 2}, ascii("outer"), {0xD2, 1, 3, 4, 4}, key, {0x08}};
    EXPECT_EQ(parse(nested).error(), Error::malformed);
  }

  // U+0100 and U+4E00 have zero bytes but are no NUL; a NUL in a text (not a key) is kept.
  BinaryList fine;
  // Key object 1 is UTF-16 U+0100 U+4E00, whose zero bytes are not a NUL character. Value object 2
  // is UTF-16 "a" then U+0000, which a text may keep.
  fine.objects = {{0xD1, 1, 2}, {0x62, 0x01, 0x00, 0x4E, 0x00}, {0x62, 0x00, 'a', 0x00, 0x00}};
  const auto parsed = parse(fine);
  ASSERT_TRUE(parsed) << description(parsed.error());
  // The UTF-16 key is looked up by its UTF-8 spelling.
  const auto* value = parsed->find("\u0100\u4E00");
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(*value->asText(), std::string("a\0", 2));
}

}  // namespace
}  // namespace kestrune
