#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/unicode_text.hpp"
#include "shell/kestrune_help_topic.hpp"
#include "support/scoped_translation.hpp"

namespace kestrune {
namespace {

using Topic = KestruneHelpTopic;
using Topics = std::vector<Topic>;

std::vector<Topic> every() { return {allHelpTopics().begin(), allHelpTopics().end()}; }

// Whether the folded text holds the folded term: the containment rule written out once more,
// to state what the content holds before relying on it.
bool holds(const std::string& text, std::string_view term) {
  return unicode::searchFolded(text).find(unicode::searchFolded(term)) != std::string::npos;
}

std::string header(Topic topic) { return title(section(topic)) + "\n" + title(topic) + "\n" + introduction(topic); }

std::string pageText(Topic topic, std::size_t index) {
  const auto topicPages = pages(topic);
  std::string text;
  for (const auto& block : topicPages.at(index).blocks) text += block.text + "\n";
  return text;
}

// The pages of the topic holding the term, by index.
std::vector<std::size_t> pagesHolding(Topic topic, std::string_view term) {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < pages(topic).size(); ++i) {
    if (holds(pageText(topic, i), term)) found.push_back(i);
  }
  return found;
}

TEST(KestruneHelpSearch, TermsArePiecesBetweenAnyWhiteSpaceAsTyped) {
  struct Case {
    std::string_view query;
    std::vector<std::string> terms;
  };
  const Case cases[] = {
      {"", {}},
      {"    ", {}},
      {"\n", {}},
      {"  card   Scan  ", {"card", "Scan"}},
      {"card\tScan", {"card", "Scan"}},
      {"card\nScan", {"card", "Scan"}},
      {"card\u00A0Scan\u2003", {"card", "Scan"}},
      {"scan scan, (scan)", {"scan", "scan,", "(scan)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(helpSearchTerms(c.query), c.terms) << c.query;
}

TEST(KestruneHelpSearch, SearchableTextIsTheHeaderThenEveryBlockJoinedByLineFeeds) {
  const Topic topic = Topic::administratorAccess;
  std::string expected = header(topic);
  for (const auto& page : pages(topic)) {
    for (const auto& block : page.blocks) expected += "\n" + block.text;
  }
  EXPECT_EQ(searchableText(topic), expected);
}

TEST(KestruneHelpSearch, AQueryWithoutTermsMatchesEveryTopicAndLandsOnTheFirstPage) {
  for (std::string_view query : {"", "   ", "\n", "\t \u2003"}) {
    EXPECT_EQ(matchingHelpTopics(query), every()) << "[" << query << "]";
    for (Topic topic : allHelpTopics()) EXPECT_EQ(landingPageIndex(topic, query), 0u);
  }
}

TEST(KestruneHelpSearch, TermsMatchRegardlessOfCaseAndAccents) {
  const Topics plain = matchingHelpTopics("protective copy");
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(matchingHelpTopics("PROTECTIVE COPY"), plain);
  EXPECT_EQ(matchingHelpTopics("PrOtEcTiVe CoPy"), plain);
  EXPECT_EQ(matchingHelpTopics("prötéctive cöpy"), plain);
  EXPECT_EQ(matchingHelpTopics("pro\u0301tective"), matchingHelpTopics("protective"));
}

TEST(KestruneHelpSearch, AnUnaccentedTermFindsAnAccentedTranslation) {
  testing::ScopedTranslation translation(L10n::Table::guide, {{"Administrator access", "Accès administrateur"}});
  if (!translation.unavailable().empty()) GTEST_SKIP() << translation.unavailable();
  EXPECT_EQ(matchingHelpTopics("acces administrateur"), Topics{Topic::administratorAccess});
  EXPECT_EQ(matchingHelpTopics("ACCÈS ADMINISTRATEUR"), Topics{Topic::administratorAccess});
  EXPECT_EQ(matchingHelpTopics("Accès"), matchingHelpTopics("acces")) << "the English texts hold access";
}

TEST(KestruneHelpSearch, AFragmentMatchesInsideLongerWords) {
  // "recov" stands for recover, recovery and recovered alike.
  Topics expected;
  for (Topic topic : allHelpTopics()) {
    const std::string text = unicode::searchFolded(searchableText(topic));
    if (text.find("recover") != std::string::npos) expected.push_back(topic);
  }
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(matchingHelpTopics("recov"), expected);
  EXPECT_EQ(matchingHelpTopics("RECOV"), expected);
  // And inside a word, not only at its start.
  EXPECT_EQ(matchingHelpTopics("kestrunecop"), matchingHelpTopics(".kestrunecopy"));
  EXPECT_EQ(matchingHelpTopics("estrunecopy"), Topics{Topic::protectiveCopy});
}

TEST(KestruneHelpSearch, EveryTermMustOccurButNotTogether) {
  // Both words occur in the topic, on different pages; neither alone narrows it down to it.
  const Topic topic = Topic::protectiveCopy;
  ASSERT_EQ(pagesHolding(topic, "Continue Copy"), std::vector<std::size_t>{1});
  ASSERT_EQ(pagesHolding(topic, "zeros"), std::vector<std::size_t>{3});
  EXPECT_TRUE(matches(topic, "continue zeros"));
  EXPECT_EQ(matchingHelpTopics("continue zeros"), Topics{topic});
  EXPECT_FALSE(matches(topic, "zeros xylophone"));
  EXPECT_TRUE(matchingHelpTopics("zeros xylophone").empty());
}

TEST(KestruneHelpSearch, RepeatingATermIsTheSameAsTypingItOnce) {
  EXPECT_EQ(matchingHelpTopics("scan scan"), matchingHelpTopics("scan"));
  for (Topic topic : allHelpTopics()) {
    EXPECT_EQ(landingPageIndex(topic, "zeros zeros"), landingPageIndex(topic, "zeros")) << rawValue(topic);
  }
}

TEST(KestruneHelpSearch, TermsTheHeaderAnswersLandOnTheFirstPage) {
  // "failing" is in the introduction and on a later page.
  const Topic topic = Topic::protectiveCopy;
  ASSERT_TRUE(holds(header(topic), "failing"));
  ASSERT_FALSE(pagesHolding(topic, "copy").empty());
  EXPECT_EQ(landingPageIndex(topic, "failing"), 0u);
  EXPECT_EQ(landingPageIndex(topic, "FAILING copy"), 0u);
}

TEST(KestruneHelpSearch, AHeaderTermAndAThirdPageTermLandOnTheThirdPage) {
  const Topic topic = Topic::savedSessions;
  ASSERT_TRUE(holds(header(topic), "safely"));
  ASSERT_TRUE(pagesHolding(topic, "safely").empty());
  ASSERT_EQ(pagesHolding(topic, "exceptionally"), std::vector<std::size_t>{2});
  EXPECT_EQ(landingPageIndex(topic, "safely exceptionally"), 2u);
  EXPECT_EQ(landingPageIndex(topic, "exceptionally safely"), 2u);
}

TEST(KestruneHelpSearch, KeptTermsOnNoSinglePageLandOnTheFirstPageHoldingEither) {
  const Topic topic = Topic::savedSessions;
  ASSERT_EQ(pagesHolding(topic, "forget"), std::vector<std::size_t>{1});
  ASSERT_EQ(pagesHolding(topic, "exceptionally"), std::vector<std::size_t>{2});
  EXPECT_EQ(landingPageIndex(topic, "exceptionally forget"), 1u);
  // Kept terms that one page holds together land there, even when an earlier page holds one.
  ASSERT_EQ(pagesHolding(topic, "fingerprint"), (std::vector<std::size_t>{0, 1}));
  ASSERT_EQ(pagesHolding(topic, "forget"), std::vector<std::size_t>{1});
  EXPECT_EQ(landingPageIndex(topic, "fingerprint forget"), 1u);
  EXPECT_EQ(landingPageIndex(topic, "fingerprint"), 0u);
}

TEST(KestruneHelpSearch, ATopicTheQueryDoesNotMatchLandsOnTheFirstPage) {
  const Topic topic = Topic::savedSessions;
  ASSERT_FALSE(matches(topic, "exceptionally xylophone"));
  EXPECT_EQ(landingPageIndex(topic, "exceptionally xylophone"), 0u);
  EXPECT_EQ(landingPageIndex(Topic::privacy, "exceptionally"), 0u);
}

// The examples the no-results hint offers each find something.
TEST(KestruneHelpSearch, TheHintsExampleTermsEachFindTopics) {
  for (std::string_view term : {"card", "scan", "badge", "session", "recovery", "support"}) {
    EXPECT_FALSE(matchingHelpTopics(term).empty()) << term;
  }
}

}  // namespace
}  // namespace kestrune
