#pragma once
// The Unicode operations the catalog needs (case mapping, canonical normalisation, the
// localised name order), kept behind plain UTF-8 strings so that nothing above sees ICU.
// Invalid UTF-8 from a card is read with U+FFFD in place of each bad sequence.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::unicode {

bool isASCII(std::string_view text);

// Full Unicode lower-casing independent of the user's locale, then NFC.
std::string lowercasedNFC(std::string_view text);
std::string nfc(std::string_view text);
// Full Unicode upper-casing independent of the user's locale.
std::string uppercased(std::string_view text);

// Removes Unicode white space and line breaks at both ends.
std::string_view trimmed(std::string_view text);

// The pieces of the text between runs of Unicode white space (line breaks included), in order;
// white space at either end gives no empty piece.
std::vector<std::string_view> whitespaceSeparated(std::string_view text);

// The text with letter case and accents folded away, for a search that ignores both: full case
// folding independent of the user's locale, canonical decomposition without its non-spacing
// marks, then NFC. Only for comparing; never shown.
std::string searchFolded(std::string_view text);

// The name order of file browsers: case-insensitive, digit runs by numeric value, following
// the current locale. Sort keys let a large list compare by bytes instead of by collation.
class StandardCollator {
 public:
  StandardCollator();
  ~StandardCollator();
  StandardCollator(const StandardCollator&) = delete;
  StandardCollator& operator=(const StandardCollator&) = delete;

  // Negative, zero or positive as a comes before, ties with or comes after b.
  int compare(std::string_view a, std::string_view b) const;
  // Appends the key of text; keys compare with memcmp (shorter prefix first) as compare() does.
  // Keeps a scratch buffer: one collator serves one thread at a time.
  void appendSortKey(std::string_view text, std::string& out) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The locale the collator follows (the ICU name); tests pin it with setCurrentLocale.
std::string currentLocale();
void setCurrentLocale(std::string_view name);

}  // namespace kestrune::unicode
