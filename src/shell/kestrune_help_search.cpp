// The guide's search. There is no index: the content is sixteen short topics, so every
// evaluation reads the translated texts afresh and folds them; this keeps a change of language
// effective at once.

#include <string>
#include <string_view>
#include <vector>

#include "catalog/unicode_text.hpp"
#include "shell/kestrune_help_topic.hpp"

namespace kestrune {

namespace {

// Puts a line feed between parts and none after the last: {"a", "b"} gives "a\nb", a single part
// gives itself, and no parts give an empty string.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += parts[i];
  }
  return out;
}

// The section title, title and introduction, in the same order as the head of searchableText;
// landingPageIndex uses it to find the terms that need no page.
std::string headerText(KestruneHelpTopic topic) {
  return joined({title(section(topic)), title(topic), introduction(topic)});
}

// One page's block texts in order, folded by the caller so that each page can be tested on its
// own.
std::string pageText(const KestruneHelpPage& page) {
  std::vector<std::string> texts;
  texts.reserve(page.blocks.size());
  for (const KestruneHelpBlock& block : page.blocks) texts.push_back(block.text);
  return joined(texts);
}

// Each term folded once; a folded text then holds a term when it holds its folded form.
std::vector<std::string> foldedTerms(std::string_view query) {
  // A query of only white space yields no terms, which every caller treats as matching everything.
  std::vector<std::string> terms;
  for (std::string_view term : unicode::whitespaceSeparated(query)) terms.push_back(unicode::searchFolded(term));
  return terms;
}

// A plain substring test on text already folded, so a term may sit inside a longer word: "cop" is
// held by "copy".
bool holds(const std::string& foldedText, const std::string& foldedTerm) {
  return foldedText.find(foldedTerm) != std::string::npos;
}

// True for an empty list of terms.
bool holdsAll(const std::string& foldedText, const std::vector<std::string>& foldedTerms) {
  for (const std::string& term : foldedTerms) {
    if (!holds(foldedText, term)) return false;
  }
  return true;
}

bool holdsAny(const std::string& foldedText, const std::vector<std::string>& foldedTerms) {
  for (const std::string& term : foldedTerms) {
    if (holds(foldedText, term)) return true;
  }
  return false;
}

}  // namespace

// Unlike foldedTerms, keeps each piece exactly as typed: not folded and not deduplicated.
std::vector<std::string> helpSearchTerms(std::string_view query) {
  std::vector<std::string> terms;
  for (std::string_view term : unicode::whitespaceSeparated(query)) terms.emplace_back(term);
  return terms;
}

std::string searchableText(KestruneHelpTopic topic) {
  std::vector<std::string> parts{title(section(topic)), title(topic), introduction(topic)};
  for (const KestruneHelpPage& page : pages(topic)) {
    for (const KestruneHelpBlock& block : page.blocks) parts.push_back(block.text);
  }
  return joined(parts);
}

bool matches(KestruneHelpTopic topic, std::string_view query) {
  const std::vector<std::string> terms = foldedTerms(query);
  if (terms.empty()) return true;
  return holdsAll(unicode::searchFolded(searchableText(topic)), terms);
}

std::vector<KestruneHelpTopic> matchingHelpTopics(std::string_view query) {
  const std::vector<std::string> terms = foldedTerms(query);
  std::vector<KestruneHelpTopic> topics;
  // The query is folded once, but each topic's text is rebuilt and folded on every call, so the
  // results follow the current language.
  for (KestruneHelpTopic topic : allHelpTopics()) {
    if (terms.empty() || holdsAll(unicode::searchFolded(searchableText(topic)), terms)) topics.push_back(topic);
  }
  return topics;
}

std::size_t landingPageIndex(KestruneHelpTopic topic, std::string_view query) {
  const std::vector<std::string> terms = foldedTerms(query);
  if (terms.empty()) return 0;
  if (!holdsAll(unicode::searchFolded(searchableText(topic)), terms)) return 0;

  // Terms the header already answers need no page.
  const std::string header = unicode::searchFolded(headerText(topic));
  // For the query "badge copy" on a topic whose title holds "badge", only "copy" is kept, and the
  // topic opens at the first page holding "copy".
  std::vector<std::string> kept;
  for (const std::string& term : terms) {
    if (!holds(header, term)) kept.push_back(term);
  }
  if (kept.empty()) return 0;

  std::vector<std::string> foldedPages;
  for (const KestruneHelpPage& page : pages(topic)) foldedPages.push_back(unicode::searchFolded(pageText(page)));
  // A page with all kept terms beats an earlier page with only some: kept {"a", "b"}, with "a" on
  // page 0 and both on page 2, gives 2.
  for (std::size_t i = 0; i < foldedPages.size(); ++i) {
    if (holdsAll(foldedPages[i], kept)) return i;
  }
  for (std::size_t i = 0; i < foldedPages.size(); ++i) {
    if (holdsAny(foldedPages[i], kept)) return i;
  }
  return 0;
}

}  // namespace kestrune
