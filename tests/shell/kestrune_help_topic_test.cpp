#include "shell/kestrune_help_topic.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "catalog/session_store.hpp"
#include "platform/xdg_dirs.hpp"
#include "shell/linux_updater.hpp"
#include "shell/update_installer.hpp"
#include "support/scoped_translation.hpp"
#include "thumbnails/thumbnail_disk_cache.hpp"
#include "thumbnails/thumbnailer.hpp"

namespace kestrune {
namespace {

using Topic = KestruneHelpTopic;

// Every text the guide shows, in reading order.
std::vector<std::string> everyGuideText() {
  std::vector<std::string> texts;
  for (KestruneHelpSection section : allHelpSections()) texts.push_back(title(section));
  for (Topic topic : allHelpTopics()) {
    texts.push_back(title(topic));
    texts.push_back(introduction(topic));
    for (const KestruneHelpPage& page : pages(topic)) {
      for (const KestruneHelpBlock& block : page.blocks) texts.push_back(block.text);
    }
  }
  return texts;
}

// An English count as the guide writes it: 32,768.
std::string withThousandsCommas(std::int64_t value) {
  std::string digits = std::to_string(value);
  for (std::ptrdiff_t at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3) {
    digits.insert(static_cast<std::size_t>(at), ",");
  }
  return digits;
}

// The one block of the topic whose text holds `words`; fails the test unless there is exactly one.
std::string blockHolding(Topic topic, std::string_view words) {
  std::vector<std::string> found;
  for (const KestruneHelpPage& page : pages(topic)) {
    for (const KestruneHelpBlock& block : page.blocks) {
      if (block.text.find(words) != std::string::npos) found.push_back(block.text);
    }
  }
  EXPECT_EQ(found.size(), 1u) << rawValue(topic) << ": " << words;
  return found.empty() ? std::string() : found.front();
}

TEST(KestruneHelpContent, HoldsSixteenTopicsInFourSectionsWithTheirPageAndBlockCounts) {
  struct Expected {
    Topic topic;
    std::string_view id;
    KestruneHelpSection section;
    std::size_t pages;
  };
  using enum KestruneHelpSection;
  const Expected expected[] = {
      {Topic::safetyFirst, "safety-first", begin, 3},
      {Topic::supportedMedia, "supported-media", begin, 4},
      {Topic::administratorAccess, "administrator-access", begin, 2},
      {Topic::scanPauseResume, "scan-pause-resume", scan, 2},
      {Topic::integrityBadges, "integrity-badges", scan, 2},
      {Topic::namesAndFolders, "names-and-folders", scan, 3},
      {Topic::reviewResults, "review-results", scan, 4},
      {Topic::protectiveCopy, "protective-copy", scan, 4},
      {Topic::recoverPhotos, "recover-photos", recover, 2},
      {Topic::savedSessions, "saved-sessions", recover, 3},
      {Topic::previewStorage, "preview-storage", recover, 2},
      {Topic::accessAndMedia, "access-and-media", solve, 2},
      {Topic::privacy, "privacy", solve, 3},
      {Topic::updatesAndUninstall, "updates-and-uninstall", solve, 2},
      {Topic::troubleshooting, "troubleshooting", solve, 3},
      {Topic::whatsComing, "whats-coming", solve, 3},
  };
  ASSERT_EQ(allHelpTopics().size(), std::size(expected));

  std::size_t pageCount = 0;
  std::map<std::string, int> kinds;
  std::set<std::string> blockIDs;
  std::size_t blockCount = 0;
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const Expected& e = expected[i];
    EXPECT_EQ(allHelpTopics()[i], e.topic);
    EXPECT_EQ(rawValue(e.topic), e.id);
    EXPECT_EQ(section(e.topic), e.section) << e.id;
    EXPECT_EQ(ordinalLabel(e.topic), fmt::format("{:02}", i + 1));
    const auto topicPages = pages(e.topic);
    ASSERT_EQ(topicPages.size(), e.pages) << e.id;
    int nextStep = 1;
    for (std::size_t p = 0; p < topicPages.size(); ++p) {
      const KestruneHelpPage& page = topicPages[p];
      EXPECT_EQ(page.id, fmt::format("{}-{}", e.id, p + 1));
      EXPECT_GE(page.blocks.size(), 1u) << page.id;
      EXPECT_LE(page.blocks.size(), 3u) << page.id;
      for (const KestruneHelpBlock& block : page.blocks) {
        ++blockCount;
        EXPECT_TRUE(blockIDs.insert(block.id).second) << "two blocks share the id " << block.id;
        EXPECT_FALSE(block.text.empty());
        std::visit(
            [&](const auto& kind) {
              using K = std::decay_t<decltype(kind)>;
              if constexpr (std::is_same_v<K, KestruneHelpBlock::Step>) {
                ++kinds["step"];
                // Step numbers run on across the pages of a topic.
                EXPECT_EQ(kind.number, nextStep++) << page.id;
                EXPECT_EQ(block.id, fmt::format("step-{}-{}", kind.number, block.text));
              } else if constexpr (std::is_same_v<K, KestruneHelpBlock::Paragraph>) {
                ++kinds["paragraph"];
                EXPECT_EQ(block.id, "paragraph-" + block.text);
              } else if constexpr (std::is_same_v<K, KestruneHelpBlock::Tip>) {
                ++kinds["tip"];
                EXPECT_EQ(block.id, "tip-" + block.text);
              } else {
                ++kinds["important"];
                EXPECT_EQ(block.id, "important-" + block.text);
              }
            },
            block.kind);
      }
    }
    pageCount += topicPages.size();
  }
  EXPECT_EQ(pageCount, 44u);
  EXPECT_EQ(blockCount, 112u);
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"important", 19}, {"paragraph", 55}, {"step", 19}, {"tip", 19}}));

  // Sections list their topics in runs: three, five, three and five.
  std::map<KestruneHelpSection, int> perSection;
  for (Topic topic : allHelpTopics()) ++perSection[section(topic)];
  EXPECT_EQ(perSection, (std::map<KestruneHelpSection, int>{{begin, 3}, {scan, 5}, {recover, 3}, {solve, 5}}));
}

TEST(KestruneHelpContent, OrdinalsPagesAndStepsOfTheNamedTopics) {
  EXPECT_EQ(ordinalLabel(Topic::safetyFirst), "01");
  EXPECT_EQ(ordinalLabel(Topic::recoverPhotos), "09");
  EXPECT_EQ(ordinalLabel(Topic::savedSessions), "10");
  EXPECT_EQ(ordinalLabel(Topic::whatsComing), "16");

  EXPECT_EQ(pages(Topic::safetyFirst).front().id, "safety-first-1");
  EXPECT_EQ(pages(Topic::supportedMedia).back().id, "supported-media-4");
  const auto updates = pages(Topic::updatesAndUninstall);
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].id, "updates-and-uninstall-1");
  EXPECT_EQ(updates[1].id, "updates-and-uninstall-2");

  const auto copy = pages(Topic::protectiveCopy);
  ASSERT_EQ(copy[1].blocks.size(), 2u);
  EXPECT_EQ(copy[1].blocks[0].kind, KestruneHelpBlock::Kind(KestruneHelpBlock::Step{3}));

  const KestruneHelpBlock first = pages(Topic::safetyFirst)[1].blocks.front();
  const std::string key = "Select the removable card that contains the lost photos.";
  EXPECT_EQ(first.id, "step-1-" + key);
  EXPECT_EQ(first.text, key);
  EXPECT_EQ(first, KestruneHelpBlock::step(1, key));
  // The same wording with another number is another block.
  EXPECT_NE(KestruneHelpBlock::step(2, key).id, first.id);
  EXPECT_NE(KestruneHelpBlock::step(2, key), first);
  EXPECT_NE(KestruneHelpBlock::tip(key), KestruneHelpBlock::important(key));

  // The one apostrophe that is typographic.
  EXPECT_NE(introduction(Topic::integrityBadges).find("file\u2019s"), std::string::npos);
}

TEST(KestruneHelpContent, RawValuesAreExactAndCaseSensitive) {
  EXPECT_EQ(helpTopicFromRawValue("safety-first"), Topic::safetyFirst);
  EXPECT_EQ(helpTopicFromRawValue("whats-coming"), Topic::whatsComing);
  for (std::string_view raw : {"Safety-First", "SAFETY-FIRST", "safetyFirst", "", "safety-first ", "guide"}) {
    EXPECT_EQ(helpTopicFromRawValue(raw), std::nullopt) << raw;
  }
  for (Topic topic : allHelpTopics()) EXPECT_EQ(helpTopicFromRawValue(rawValue(topic)), topic);

  EXPECT_EQ(helpSectionFromRawValue("recover"), KestruneHelpSection::recover);
  EXPECT_EQ(helpSectionFromRawValue("Recover"), std::nullopt);
  EXPECT_EQ(title(KestruneHelpSection::begin), "Start safely");
  EXPECT_EQ(title(KestruneHelpSection::solve), "Care and support");
}

TEST(KestruneHelpContent, ATranslatedTableChangesTheTextsButNoID) {
  const std::string stepKey = "Select the removable card that contains the lost photos.";
  const std::string englishBlockID = pages(Topic::safetyFirst)[1].blocks.front().id;
  const auto englishPages = pages(Topic::safetyFirst);
  const std::string englishIntroduction = introduction(Topic::safetyFirst);

  testing::ScopedTranslation translation(L10n::Table::guide, {{stepKey, "Wählen Sie die Karte."},
                                                              {"The two-drive safety rule", "Die Zwei-Laufwerke-Regel"},
                                                              {"Start safely", "Sicher beginnen"}});
  if (!translation.unavailable().empty()) GTEST_SKIP() << translation.unavailable();

  const auto translated = pages(Topic::safetyFirst);
  EXPECT_EQ(translated[1].blocks.front().text, "Wählen Sie die Karte.");
  EXPECT_EQ(translated[1].blocks.front().id, englishBlockID);
  EXPECT_EQ(title(Topic::safetyFirst), "Die Zwei-Laufwerke-Regel");
  EXPECT_EQ(title(KestruneHelpSection::begin), "Sicher beginnen");
  ASSERT_EQ(translated.size(), englishPages.size());
  for (std::size_t p = 0; p < translated.size(); ++p) {
    EXPECT_EQ(translated[p].id, englishPages[p].id);
    ASSERT_EQ(translated[p].blocks.size(), englishPages[p].blocks.size());
    for (std::size_t b = 0; b < translated[p].blocks.size(); ++b) {
      EXPECT_EQ(translated[p].blocks[b].id, englishPages[p].blocks[b].id);
    }
  }
  // Texts without an entry stay English.
  EXPECT_EQ(introduction(Topic::safetyFirst), englishIntroduction);
}

// The numbers the guide quotes are the program's own.
TEST(KestruneHelpContent, QuotedNumbersMatchTheProgram) {
  EXPECT_NE(blockHolding(Topic::savedSessions, "recent scan catalogs")
                .find(fmt::format("Up to {} recent scan catalogs", SessionStore::kSessionCap)),
            std::string::npos);

  constexpr std::int64_t mebibyte = 1024 * 1024;
  constexpr std::uint64_t gibibyte = 1024ULL * 1024 * 1024;
  static_assert(Thumbnailer::kMemoryCacheCostLimit % mebibyte == 0);
  static_assert(ThumbnailDiskCache::kDefaultDiskCapBytes % gibibyte == 0);
  const std::string storage = blockHolding(Topic::previewStorage, "Thumbnail storage is limited");
  EXPECT_NE(storage.find(fmt::format("limited to {} MB in memory", Thumbnailer::kMemoryCacheCostLimit / mebibyte)),
            std::string::npos)
      << storage;
  EXPECT_NE(storage.find(fmt::format("{} GB or {} entries", ThumbnailDiskCache::kDefaultDiskCapBytes / gibibyte,
                                     withThousandsCommas(ThumbnailDiskCache::kDefaultMaximumEntries))),
            std::string::npos)
      << storage;
  const std::map<std::int64_t, std::string> retries{
      {1, "one automatic retry"}, {2, "two automatic retries"}, {3, "three automatic retries"}};
  ASSERT_TRUE(retries.contains(Thumbnailer::kSweepRetriesPerFile));
  EXPECT_NE(storage.find(retries.at(Thumbnailer::kSweepRetriesPerFile)), std::string::npos) << storage;
}

TEST(KestruneHelpContent, TheUpdateIntervalQuotedIsTheEngines) {
  const auto hours = std::chrono::duration_cast<std::chrono::hours>(LinuxUpdater::kCheckInterval).count();
  EXPECT_NE(blockHolding(Topic::updatesAndUninstall, "Automatic update checks")
                .find(fmt::format("normally once every {} hours", hours)),
            std::string::npos);
}

// The folders the guide names are where the program keeps them, for a user without XDG settings.
TEST(KestruneHelpContent, QuotedFoldersAreTheProgramsOwn) {
  const XdgDirs::Lookup lookup{[](std::string_view name) -> std::optional<std::string> {
                                 if (name == "HOME") return std::string("/nonexistent-home");
                                 return std::nullopt;
                               },
                               [] { return std::optional<std::string>(); }};
  const auto shown = [](const std::filesystem::path& path) {
    return "~/" + path.lexically_relative("/nonexistent-home").string();
  };
  const auto layout = UpdateInstallationLayout::forUser(lookup);
  ASSERT_TRUE(layout.has_value());

  const std::string uninstall = blockHolding(Topic::updatesAndUninstall, "To uninstall");
  for (const auto& path : {layout->root, layout->launcher(), layout->desktopFile()}) {
    EXPECT_NE(uninstall.find(shown(path)), std::string::npos) << shown(path);
  }
  const std::string rollBack = blockHolding(Topic::updatesAndUninstall, "To roll back");
  for (const auto& path : {layout->current(), layout->versions()}) {
    EXPECT_NE(rollBack.find(shown(path)), std::string::npos) << shown(path);
  }
  EXPECT_NE(
      blockHolding(Topic::savedSessions, "recent scan catalogs").find(shown(XdgDirs::applicationDataFolder(lookup))),
      std::string::npos);
}

// The guide describes this system: no passage names another platform's element or path.
TEST(KestruneHelpContent, NoTextNamesAnotherPlatformsElementOrPath) {
  const std::regex foreign(
      R"(\bmacOS\b|\bMac\b|\bOS X\b|Finder|Quick Look|\bCommand\b|Cmd-|⌘|\bOption-|iCloud|chflags|\bTrash\b|)"
      R"(\bApplications\b|Application Support|\bAPFS\b|Nunito|authopen|/usr/libexec|Contents/Resources|\.app\b|)"
      R"(VoiceOver|Keychain|System Settings|System Preferences|\bTerminal\b|Spotlight|Time Machine|)"
      R"(Disk Utility|Gatekeeper|\bDock\b)");
  for (const std::string& text : everyGuideText()) {
    std::smatch match;
    EXPECT_FALSE(std::regex_search(text, match, foreign)) << "\"" << match.str() << "\" in: " << text;
  }
}

}  // namespace
}  // namespace kestrune
