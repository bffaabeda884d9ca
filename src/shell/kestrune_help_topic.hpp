#pragma once
// The offline guide: four sections, sixteen topics, and for each topic a short run of pages of
// one to three blocks. The whole content is compiled in (kestrune_help_content.cpp); only the
// translations come from the "Guide" table, where every text's English wording is its own key.
// Every value is built afresh on each read, so a change of language shows at the next read, and
// ids are made from the English keys, so they never depend on the translation.
//
// The search over the guide (which topics a query matches, where a topic opens for it) is the
// last part of this header and lives in kestrune_help_search.cpp.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrune {

enum class KestruneHelpSection { begin, scan, recover, solve };

// begin, scan, recover, solve.
std::span<const KestruneHelpSection> allHelpSections();
// The case name, which is also the section's id.
std::string_view rawValue(KestruneHelpSection section);
// Exact, case-sensitive matches only.
std::optional<KestruneHelpSection> helpSectionFromRawValue(std::string_view raw);
// "Start safely", "Scan and review", "Recover and return", "Care and support", translated.
std::string title(KestruneHelpSection section);

// In reading order, which is the guide's order everywhere.
enum class KestruneHelpTopic {
  safetyFirst,
  supportedMedia,
  administratorAccess,
  scanPauseResume,
  integrityBadges,
  namesAndFolders,
  reviewResults,
  protectiveCopy,
  recoverPhotos,
  savedSessions,
  previewStorage,
  accessAndMedia,
  privacy,
  updatesAndUninstall,
  troubleshooting,
  whatsComing,
};

struct KestruneHelpBlock {
  // A numbered instruction; the number is what its badge shows.
  struct Step {
    int number = 0;
    friend bool operator==(const Step&, const Step&) = default;
  };
  // Plain prose.
  struct Paragraph {
    friend bool operator==(const Paragraph&, const Paragraph&) = default;
  };
  // A callout with a helpful hint.
  struct Tip {
    friend bool operator==(const Tip&, const Tip&) = default;
  };
  // A warning callout.
  struct Important {
    friend bool operator==(const Important&, const Important&) = default;
  };
  using Kind = std::variant<Step, Paragraph, Tip, Important>;

  // "step-<number>-<key>", "paragraph-<key>", "tip-<key>" or "important-<key>".
  std::string id;
  Kind kind;
  // The translated text shown.
  std::string text;

  // Finished blocks of one English key: id, kind and the translated text.
  static KestruneHelpBlock step(int number, std::string_view key);
  static KestruneHelpBlock paragraph(std::string_view key);
  static KestruneHelpBlock tip(std::string_view key);
  static KestruneHelpBlock important(std::string_view key);

  friend bool operator==(const KestruneHelpBlock&, const KestruneHelpBlock&) = default;
};

struct KestruneHelpPage {
  // The topic's id, a hyphen and the page's 1-based number ("safety-first-1").
  std::string id;
  // One to three, in reading order.
  std::vector<KestruneHelpBlock> blocks;

  friend bool operator==(const KestruneHelpPage&, const KestruneHelpPage&) = default;
};

// All sixteen, in reading order.
std::span<const KestruneHelpTopic> allHelpTopics();
// The topic's id ("safety-first").
std::string_view rawValue(KestruneHelpTopic topic);
// Exact, case-sensitive matches of the sixteen ids only.
std::optional<KestruneHelpTopic> helpTopicFromRawValue(std::string_view raw);
KestruneHelpSection section(KestruneHelpTopic topic);
// The 1-based position as two digits, "01" to "16".
std::string ordinalLabel(KestruneHelpTopic topic);
// Translated.
std::string title(KestruneHelpTopic topic);
std::string introduction(KestruneHelpTopic topic);
// The topic's pages in order, built anew on each call.
std::vector<KestruneHelpPage> pages(KestruneHelpTopic topic);

// Search.
//
// A query's terms are its pieces between runs of Unicode white space, used exactly as typed.
// A text contains a term when the term occurs anywhere in it, also inside a longer word,
// ignoring letter case and accents. Everything here reads the translated texts, so a translated
// guide is searched in the language it shows.

// The pieces of the query between white space, in query order; repeats are kept.
std::vector<std::string> helpSearchTerms(std::string_view query);

// The section title, the title, the introduction and every block of every page, in reading
// order, joined with line feeds.
std::string searchableText(KestruneHelpTopic topic);

// Whether the topic's searchable text contains every term of the query; a query without terms
// matches every topic.
bool matches(KestruneHelpTopic topic, std::string_view query);

// The topics the query matches, in reading order.
std::vector<KestruneHelpTopic> matchingHelpTopics(std::string_view query);

// The 0-based page at which the topic opens for the query: the first page, unless the topic
// matches and some terms are answered neither by its section title, title nor introduction;
// then the first page holding all of those terms, else the first holding any of them.
std::size_t landingPageIndex(KestruneHelpTopic topic, std::string_view query);

}  // namespace kestrune
