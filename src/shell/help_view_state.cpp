/*
 * Keeps the guide window's search text, selected topic and requested page, and derives what is
 * shown from them on demand. The requested page is stored unclamped. shownPageIndex clamps it
 * against the shown topic's pages at each read, and Previous and Next start from that clamped
 * index. Topic choices and page moves increase the focus counter.
 */
#include "shell/help_view_state.hpp"

#include <algorithm>
#include <utility>

namespace kestrune {

namespace {

bool contains(const std::vector<KestruneHelpTopic>& topics, KestruneHelpTopic topic) {
  return std::find(topics.begin(), topics.end(), topic) != topics.end();
}

}  // namespace

void HelpViewState::setSearchText(std::string text) {
  if (text == searchText_) return;
  searchText_ = std::move(text);
  const std::vector<KestruneHelpTopic> matching = matchingTopics();
  if (matching.empty()) {
    articlePage_ = 0;
    return;
  }
  if (!contains(matching, selectedTopic_)) selectedTopic_ = matching.front();
  articlePage_ = static_cast<std::int64_t>(landingPageIndex(selectedTopic_, searchText_));
}

void HelpViewState::chooseTopic(KestruneHelpTopic topic) {
  searchFocused_ = false;
  selectedTopic_ = topic;
  articlePage_ = static_cast<std::int64_t>(landingPageIndex(topic, searchText_));
  // Counts up even when the topic was already shown, so the window moves focus again.
  ++articleFocusRequest_;
}

void HelpViewState::moveToPage(std::int64_t index) {
  searchFocused_ = false;
  articlePage_ = index;
  ++articleFocusRequest_;
}

std::vector<KestruneHelpTopic> HelpViewState::matchingTopics() const { return matchingHelpTopics(searchText_); }

std::optional<KestruneHelpTopic> HelpViewState::shownTopic() const { return shownTopic(matchingTopics()); }

std::optional<KestruneHelpTopic> HelpViewState::shownTopic(const std::vector<KestruneHelpTopic>& matching) const {
  if (matching.empty()) return std::nullopt;
  return contains(matching, selectedTopic_) ? selectedTopic_ : matching.front();
}

std::size_t HelpViewState::shownPageIndex(KestruneHelpTopic topic) const {
  const std::size_t count = pages(topic).size();
  // A request of zero or less, or a topic without pages, gives 0; any other request is capped, so
  // a request of 7 on a three-page topic shows index 2.
  if (articlePage_ <= 0 || count == 0) return 0;
  return std::min(static_cast<std::size_t>(articlePage_), count - 1);
}

bool HelpViewState::canMoveToPreviousPage() const {
  const auto topic = shownTopic();
  return topic && shownPageIndex(*topic) > 0;
}

bool HelpViewState::canMoveToNextPage() const {
  const auto topic = shownTopic();
  return topic && shownPageIndex(*topic) + 1 < pages(*topic).size();
}

void HelpViewState::moveToPreviousPage() {
  const auto topic = shownTopic();
  if (!topic) return;
  // Works from the shown index, not the request: with a request of 7 on three pages, Previous goes
  // to page 1, not 6.
  const std::size_t page = shownPageIndex(*topic);
  moveToPage(page > 0 ? static_cast<std::int64_t>(page) - 1 : 0);
}

void HelpViewState::moveToNextPage() {
  const auto topic = shownTopic();
  if (!topic) return;
  const std::size_t count = pages(*topic).size();
  const std::size_t page = shownPageIndex(*topic);
  moveToPage(static_cast<std::int64_t>(std::min(page + 1, count - 1)));
}

}  // namespace kestrune
