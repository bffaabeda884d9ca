/*
 * Tests the update feed parser, build selection and the archive link check with table-driven
 * GoogleTest cases. UpdateFeed::parse turns an appcast document into items or a single
 * UpdateFeedError. newestAfter then picks one item by build number.
 * UpdateArchive::symlinkTargetStaysInside judges link targets. Every input is built in memory, and
 * each case runs under SCOPED_TRACE so a failure names its case.
 */
#include "shell/update_feed.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/update_archive.hpp"

namespace kestrune {
namespace {

// Wraps a body in an XML declaration and an appcast root that carries the expected product and
// channel attributes, so each case changes only what it tests; feed("") is a root with no
// children.
std::string feed(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<appcast product=\"the-kestrune\" channel=\"stable\">" + body +
         "</appcast>";
}

TEST(UpdateFeed, ReadsReleasesWithTheirKindsNotesAndArchives) {
  // The body mixes a comment, CDATA, numeric and named references, an escaped ampersand inside an
  // attribute, an unknown element with children and an unknown attribute; the expectations show
  // that all of these are read or skipped rather than refused.
  const auto parsed = UpdateFeed::parse(
      feed("<!-- newest first -->"
           "<release build=\"58\" version=\"1.4.0\"><notes><![CDATA[Faster <scans>]]> &#x2014; &lt;ok&gt;</notes>"
           "<archive url=\"https://h/58/installer.tar.xz?a=1&amp;b=2\" length=\"123\" signature=\"c2ln\"/>"
           "<future-element anything=\"x\"><nested/></future-element></release>"
           "<release build=\"57\" version=\"1.3.9\" kind=\"delta\"/>"
           "<release build=\"59\" version=\"1.5.0\" kind=\"information\" new-attribute=\"kept quiet\"/>"));
  ASSERT_TRUE(parsed) << description(parsed.error());
  ASSERT_EQ(parsed->items.size(), 3U);
  const auto& first = parsed->items[0];
  // The build attribute lands in versionString and version lands in displayVersionString; only the
  // build is compared later by newestAfter.
  EXPECT_EQ(first.versionString, "58");
  EXPECT_EQ(first.displayVersionString, "1.4.0");
  // CDATA keeps its angle brackets literally, &#x2014; becomes the em dash and &lt; &gt; become
  // brackets, all joined in document order with the spaces between them.
  EXPECT_EQ(first.releaseNotes, "Faster <scans> \u2014 <ok>");
  EXPECT_EQ(first.archiveURL, "https://h/58/installer.tar.xz?a=1&b=2");
  EXPECT_EQ(first.archiveLength, 123U);
  EXPECT_EQ(first.archiveSignature, "c2ln");
  EXPECT_FALSE(first.isDeltaUpdate || first.isInformationOnly);
  EXPECT_TRUE(parsed->items[1].isDeltaUpdate);
  // A release with no archive element is still accepted; its archiveURL is simply empty.
  EXPECT_FALSE(parsed->items[1].archiveURL);
  EXPECT_TRUE(parsed->items[2].isInformationOnly);
}

TEST(UpdateFeed, RefusesDeclarationsEntitiesAndWhatIsNotThisApplicationsFeed) {
  struct Case {
    std::string name;
    std::string document;
    UpdateFeedError error;
  };
  // Forty nested elements inside the root go past the parser's depth limit, which is reported as
  // tooLarge rather than as malformed XML.
  std::string nested;
  for (int i = 0; i < 40; ++i) nested += "<a>";
  for (int i = 0; i < 40; ++i) nested += "</a>";
  // The table fixes how errors are classified: any DOCTYPE, entity or processing instruction other
  // than the XML declaration is declarationRefused; malformed structure, bad references and
  // invalid UTF-8 are notXML; well-formed XML that is for another product or lacks required
  // release fields is notAFeed; size and depth limits are tooLarge.
  const std::vector<Case> cases = {
      {"a document type", "<!DOCTYPE appcast><appcast product=\"the-kestrune\"/>", UpdateFeedError::declarationRefused},
      {"an internal subset with an entity",
       "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><appcast "
       "product=\"the-kestrune\">&e;</appcast>",
       UpdateFeedError::declarationRefused},
      {"an undeclared entity", feed("<release build=\"5\" version=\"&e;\"/>"), UpdateFeedError::declarationRefused},
      {"a processing instruction", feed("<?evil x?>"), UpdateFeedError::declarationRefused},
      {"a character reference to nothing", feed("<release build=\"5\" version=\"&#0;\"/>"), UpdateFeedError::notXML},
      {"a surrogate reference", feed("<release build=\"5\" version=\"&#xD800;\"/>"), UpdateFeedError::notXML},
      {"mismatched tags", feed("<release build=\"5\" version=\"1\"></notes>"), UpdateFeedError::notXML},
      {"unclosed root", "<appcast product=\"the-kestrune\">", UpdateFeedError::notXML},
      {"two roots", feed("") + "<appcast product=\"the-kestrune\"/>", UpdateFeedError::notXML},
      {"a duplicate attribute", "<appcast product=\"the-kestrune\" product=\"x\"/>", UpdateFeedError::notXML},
      {"attributes without space", "<appcast product=\"the-kestrune\"channel=\"x\"/>", UpdateFeedError::notXML},
      {"not UTF-8", feed("<release build=\"5\" version=\"\xff\"/>"), UpdateFeedError::notXML},
      {"nested too deep", feed(nested), UpdateFeedError::tooLarge},
      {"another product", "<appcast product=\"another\"/>", UpdateFeedError::notAFeed},
      {"another root", "<rss product=\"the-kestrune\"/>", UpdateFeedError::notAFeed},
      {"a release without its build", feed("<release version=\"1\"/>"), UpdateFeedError::notAFeed},
      {"an unknown kind", feed("<release build=\"5\" version=\"1\" kind=\"patch\"/>"), UpdateFeedError::notAFeed},
      {"an archive without a signature",
       feed("<release build=\"5\" version=\"1\"><archive url=\"https://h/x\" length=\"1\"/></release>"),
       UpdateFeedError::notAFeed},
      {"a length that is not a number",
       feed(
           "<release build=\"5\" version=\"1\"><archive url=\"https://h/x\" length=\"-1\" signature=\"s\"/></release>"),
       UpdateFeedError::notAFeed},
      {"over 1 MiB", feed(std::string(UpdateFeed::kMaxBytes, ' ')), UpdateFeedError::tooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = UpdateFeed::parse(c.document);
    // Every case must fail; ASSERT ends the test before error() would be read from a success
    // value.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.error);
  }
}

TEST(UpdateFeed, TheNewestBuildAfterTheRunningAndTheSkippedOneIsChosen) {
  UpdateFeed f;
  // Builds are stored as strings to test parsing: "059" has a leading zero, "1000000000" is very
  // large, and "abc" and "61a" are not plain numbers; in the cases below, none of those four is
  // ever chosen.
  for (const char* build : {"57", "60", "059", "1000000000", "58", "abc", "61a"}) {
    UpdateItem item;
    item.versionString = build;
    f.items.push_back(item);
  }
  struct Case {
    std::uint32_t running;
    std::optional<std::string> skipped;
    std::optional<std::string> chosen;
  };
  // Tracing the cases: with nothing skipped, running 56 or 59 gets "60", while running 60 or 61
  // gets nothing. Skipping "60" at 56 gives nothing at all, rather than "58", so the skipped build
  // acts as a second lower bound. Skipping "58", an older "12" or an unreadable value leaves "60"
  // chosen.
  const std::vector<Case> cases = {
      {56, std::nullopt, "60"},         {59, std::nullopt, "60"}, {60, std::nullopt, std::nullopt},
      {61, std::nullopt, std::nullopt}, {56, "60", std::nullopt}, {56, "58", "60"},
      {56, "not a build", "60"},        {56, "12", "60"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.running) + " skipped " + c.skipped.value_or("-"));
    const auto chosen = f.newestAfter(c.running, c.skipped);
    // The chosen item is reduced to its versionString so that both outcomes compare directly
    // against the table's optional.
    EXPECT_EQ(chosen ? std::optional(chosen->versionString) : std::nullopt, c.chosen);
  }
}

TEST(UpdateArchive, SymbolicLinksMayPointOnlyInsideTheirFolder) {
  struct Case {
    std::string entry;
    std::string target;
    bool inside;
  };
  // A target resolves from the entry's own folder: from "a/b/c" the folder is "a/b", so "../../d"
  // reaches the top and is still inside, while "../../../d" leaves it. Absolute and empty targets,
  // an entry name that itself climbs, and ".." after a named component are all refused.
  const std::vector<Case> cases = {
      {"lib/libk.so.1", "libk.so.1.0", true},
      {"bin/tool", "../lib/tool", true},
      {"a/b/c", "../../d", true},
      {"a/b/c", "../../../d", false},
      {"top", "..", false},
      {"top", ".", true},
      {"a/b", "x/../y", false},  // ".." after a name: resolved through whatever x is
      {"a/b", "/etc", false},
      {"a/b", "", false},
      {"../a", "b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry + " -> " + c.target);
    EXPECT_EQ(UpdateArchive::symlinkTargetStaysInside(c.entry, c.target), c.inside);
  }
}

}  // namespace
}  // namespace kestrune
