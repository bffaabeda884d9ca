#pragma once
// What the guide window shows and how it moves, without widgets: the search text, the topic the
// user chose last, the page asked for, and the signal that moves assistive focus to the article
// title. The window reads the derived values after each action and draws them; it keeps nothing
// of its own. A new window starts from the initial values: empty search, the first topic, its
// first page. Nothing is stored between windows or launches.
//
// Main thread only.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/kestrune_help_topic.hpp"

namespace kestrune {

class HelpViewState {
 public:
  HelpViewState() = default;

  const std::string& searchText() const { return searchText_; }
  KestruneHelpTopic selectedTopic() const { return selectedTopic_; }
  // The page asked for; the shown page is this clamped to the shown topic's pages.
  std::int64_t articlePage() const { return articlePage_; }
  // Grows by one at every topic choice and page move; each change asks the window to move an
  // active assistive technology to the article title. Typing never changes it.
  std::uint64_t articleFocusRequest() const { return articleFocusRequest_; }
  // Whether the search field has keyboard focus; while it has, the paging shortcuts are off.
  bool searchFocused() const { return searchFocused_; }

  // An edit of the search field (or the clear button). When no topic matches the new text the
  // page returns to the first and the selection stays; otherwise a selection the text no longer
  // matches gives way to the first matching topic, and the page becomes the selected topic's
  // landing page for the text. An unchanged text changes nothing.
  void setSearchText(std::string text);
  // The search button and Ctrl+F.
  void focusSearch() { searchFocused_ = true; }
  // The field gaining or losing focus by the user or the toolkit.
  void setSearchFocused(bool focused) { searchFocused_ = focused; }
  // A click on a topic row or a choice in the topic menu: focus leaves the search field, the
  // topic is selected and opens on its landing page for the current search, even when it is
  // already shown.
  void chooseTopic(KestruneHelpTopic topic);
  // Previous and Next: focus leaves the search field and the page becomes `index`.
  void moveToPage(std::int64_t index);

  // Derived afresh on each call.

  // The topics the search text matches, in reading order; all sixteen without a term.
  std::vector<KestruneHelpTopic> matchingTopics() const;
  // The selected topic while it matches, else the first matching one, else none (no results).
  std::optional<KestruneHelpTopic> shownTopic() const;
  // From a list of matching topics already computed.
  std::optional<KestruneHelpTopic> shownTopic(const std::vector<KestruneHelpTopic>& matching) const;
  // `articlePage` clamped to the pages of `topic` (which has at least one).
  std::size_t shownPageIndex(KestruneHelpTopic topic) const;

  // Previous and Next of the shown topic: each is possible only when a topic is shown and its
  // shown page is not the first (the last); moving is moveToPage with the page before (after).
  bool canMoveToPreviousPage() const;
  bool canMoveToNextPage() const;
  void moveToPreviousPage();
  void moveToNextPage();

  // Whether Ctrl+Left and Ctrl+Right page at all: only while the search field lacks focus.
  bool pagingShortcutsActive() const { return !searchFocused_; }

 private:
  std::string searchText_;
  KestruneHelpTopic selectedTopic_ = KestruneHelpTopic::safetyFirst;
  std::int64_t articlePage_ = 0;
  std::uint64_t articleFocusRequest_ = 0;
  bool searchFocused_ = false;
};

}  // namespace kestrune
