/*
 * Tests the help window's view state: search text, selected and shown topic, article page, search
 * focus, and a counter of requests to focus the article. Paging clamps within the shown topic,
 * takes focus from the search field and adds a focus request. Typing filters the topics and opens
 * a matching topic's landing page without touching focus. A selection that stops matching is
 * replaced by a match and is not restored later. Topic counts and page numbers follow the help
 * content, such as the first topic having three pages.
 */
#include "shell/help_view_state.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kestrune {
namespace {

using Topic = KestruneHelpTopic;
using Topics = std::vector<Topic>;

// With an empty search all 16 topics match, and the first topic is both selected and shown.
TEST(HelpViewState, StartsEmptyOnTheFirstPageOfTheFirstTopic) {
  const HelpViewState state;
  EXPECT_EQ(state.searchText(), "");
  EXPECT_EQ(state.selectedTopic(), Topic::safetyFirst);
  EXPECT_EQ(state.shownTopic(), Topic::safetyFirst);
  EXPECT_EQ(state.articlePage(), 0);
  EXPECT_EQ(state.shownPageIndex(Topic::safetyFirst), 0u);
  EXPECT_EQ(state.articleFocusRequest(), 0u);
  EXPECT_FALSE(state.searchFocused());
  EXPECT_EQ(state.matchingTopics().size(), 16u);
  EXPECT_FALSE(state.canMoveToPreviousPage());
  EXPECT_TRUE(state.canMoveToNextPage());
  EXPECT_TRUE(state.pagingShortcutsActive());
}

TEST(HelpViewState, PagingStopsAtBothEndsAndAsksForArticleFocusEachTime) {
  HelpViewState state;
  state.focusSearch();
  state.moveToNextPage();
  EXPECT_FALSE(state.searchFocused()) << "paging takes focus out of the search field";
  EXPECT_EQ(state.articlePage(), 1);
  // focusSearch adds no request here, while each page move adds one. Two moves forward and one
  // back therefore leave the counter at 3.
  EXPECT_EQ(state.articleFocusRequest(), 1u);
  state.moveToNextPage();
  EXPECT_EQ(state.articlePage(), 2);
  EXPECT_FALSE(state.canMoveToNextPage()) << "safety-first has three pages";
  EXPECT_TRUE(state.canMoveToPreviousPage());
  state.moveToPreviousPage();
  EXPECT_EQ(state.articlePage(), 1);
  EXPECT_EQ(state.articleFocusRequest(), 3u);

  // A page asked for outside the topic is shown clamped.
  state.moveToPage(99);
  // The shown index is clamped to 0..2 for this three-page topic: 99 shows as 2 and -4 as 0.
  EXPECT_EQ(state.shownPageIndex(Topic::safetyFirst), 2u);
  EXPECT_FALSE(state.canMoveToNextPage());
  state.moveToPage(-4);
  EXPECT_EQ(state.shownPageIndex(Topic::safetyFirst), 0u);
  EXPECT_FALSE(state.canMoveToPreviousPage());
}

TEST(HelpViewState, ShortcutsPageOnlyWhileTheSearchFieldLacksFocus) {
  HelpViewState state;
  state.focusSearch();
  // Shortcuts are off exactly while the field has focus. Choosing a topic or moving to a page
  // takes focus away and turns them back on.
  EXPECT_FALSE(state.pagingShortcutsActive());
  state.chooseTopic(Topic::privacy);
  EXPECT_TRUE(state.pagingShortcutsActive());
  state.setSearchFocused(true);
  EXPECT_FALSE(state.pagingShortcutsActive());
  state.moveToPage(1);
  EXPECT_TRUE(state.pagingShortcutsActive());
}

TEST(HelpViewState, TypingKeepsAMatchingSelectionAndOpensItsLandingPage) {
  HelpViewState state;
  state.chooseTopic(Topic::savedSessions);
  state.focusSearch();
  const std::uint64_t focusRequests = state.articleFocusRequest();
  // savedSessions matches this text, so the selection stays and the page jumps to that topic's
  // landing page for the search, page 2.
  state.setSearchText("safely exceptionally");
  EXPECT_EQ(state.selectedTopic(), Topic::savedSessions);
  EXPECT_EQ(state.articlePage(), 2);
  EXPECT_TRUE(state.searchFocused()) << "typing leaves focus in the field";
  EXPECT_EQ(state.articleFocusRequest(), focusRequests) << "typing never moves assistive focus";
}

TEST(HelpViewState, ASelectionTheTextNoLongerMatchesGivesWayForGood) {
  HelpViewState state;
  state.chooseTopic(Topic::savedSessions);
  state.setSearchText("zeros");  // only the protective-copy topic holds it
  EXPECT_EQ(state.matchingTopics(), Topics{Topic::protectiveCopy});
  EXPECT_EQ(state.selectedTopic(), Topic::protectiveCopy);
  EXPECT_EQ(state.shownTopic(), Topic::protectiveCopy);
  // The replacement topic opens at its landing page for this text, page 3, rather than at its
  // first page.
  EXPECT_EQ(state.articlePage(), 3);

  // The earlier topic matching again does not bring it back.
  state.setSearchText("");
  // Clearing the search makes savedSessions match again, yet the selection stays on
  // protectiveCopy.
  EXPECT_EQ(state.selectedTopic(), Topic::protectiveCopy);
  EXPECT_EQ(state.articlePage(), 0) << "an empty search shows the first page";
}

TEST(HelpViewState, NoMatchShowsNothingResetsThePageAndKeepsTheSelection) {
  HelpViewState state;
  state.chooseTopic(Topic::protectiveCopy);
  state.moveToPage(2);
  state.setSearchText("zeros");
  state.setSearchText("zerosx");
  // "zerosx" matches nothing: no topic is shown, the page drops to 0 and both moves are disabled,
  // while the selection is kept.
  EXPECT_TRUE(state.matchingTopics().empty());
  EXPECT_EQ(state.shownTopic(), std::nullopt);
  EXPECT_EQ(state.selectedTopic(), Topic::protectiveCopy);
  EXPECT_EQ(state.articlePage(), 0);
  EXPECT_FALSE(state.canMoveToPreviousPage());
  EXPECT_FALSE(state.canMoveToNextPage());
  state.moveToNextPage();  // nothing shown: nothing to page
  EXPECT_EQ(state.articlePage(), 0);

  // A later edit that makes the selection match shows it again, at its landing page.
  state.setSearchText("zeros");
  // The kept selection is shown again because it matches once more, and it opens at its landing
  // page 3, not at the page 0 left before.
  EXPECT_EQ(state.shownTopic(), Topic::protectiveCopy);
  EXPECT_EQ(state.articlePage(), 3);
}

TEST(HelpViewState, ChoosingTheShownTopicReturnsToItsLandingPage) {
  HelpViewState state;
  state.setSearchText("zeros");
  state.moveToPage(0);
  state.focusSearch();
  state.chooseTopic(Topic::protectiveCopy);
  // Choosing the topic already shown under an active search returns to landing page 3 from page 0,
  // and takes focus from the field.
  EXPECT_EQ(state.articlePage(), 3);
  EXPECT_FALSE(state.searchFocused());

  // Without a search, a choice opens the first page.
  state.setSearchText("");
  state.moveToPage(1);
  state.chooseTopic(Topic::protectiveCopy);
  // With no search the landing page is the first page, so the hand-chosen page 1 gives way to 0.
  EXPECT_EQ(state.articlePage(), 0);
}

TEST(HelpViewState, AnUnchangedTextChangesNothing) {
  HelpViewState state;
  state.setSearchText("zeros");
  state.moveToPage(1);
  // Setting the same text again changes nothing, so the page chosen by hand after the first search
  // survives.
  state.setSearchText("zeros");
  EXPECT_EQ(state.articlePage(), 1);
}

}  // namespace
}  // namespace kestrune
