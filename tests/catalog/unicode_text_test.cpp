#include "catalog/unicode_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kestrune {
namespace {

using Pieces = std::vector<std::string_view>;

TEST(UnicodeWhitespaceSeparated, SplitsAtEveryKindOfUnicodeSpaceAndDropsEmptyPieces) {
  struct Case {
    std::string_view text;
    Pieces expected;
  };
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {"\n", {}},
      {"scan", {"scan"}},
      {"  card   scan  ", {"card", "scan"}},
      {"card\tscan", {"card", "scan"}},
      {"card\nscan\r\n", {"card", "scan"}},
      // No-break space, em space, ideographic space, line separator.
      {"card\u00A0scan\u2003r\u00E9sum\u00E9\u3000x\u2028y", {"card", "scan", "r\u00E9sum\u00E9", "x", "y"}},
      // A bad byte is part of a piece, never a separator.
      {"a\xFF b", {"a\xFF", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode::whitespaceSeparated(c.text), c.expected) << c.text;
}

TEST(UnicodeSearchFolded, FoldsLetterCaseAndAccentsButNotOtherLetters) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {"SCAN Card", "scan card"},
      {"R\u00C9SUM\u00C9", "resume"},
      {"re\u0301sume\u0301", "resume"},  // already decomposed
      {"\u00C5ngstr\u00F6m", "angstrom"},
      {"Stra\u00DFe", "strasse"},
      {"\u0130stanbul", "istanbul"},     // the dot above goes with the accent
      {"\u00D8resund", "\u00F8resund"},  // a letter of its own, not an accented o
      {"\u3053\u3093\u306B\u3061\u306F", "\u3053\u3093\u306B\u3061\u306F"},
      {"\u0301", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode::searchFolded(c.text), c.expected) << c.text;
}

TEST(UnicodeSearchFolded, FoldedTextsFindFoldedTermsWhateverTheirSpelling) {
  const std::string text = unicode::searchFolded("Vérifiez la Récupération des photos");
  for (std::string_view term : {"verifiez", "RÉCUP", "recuperation", "PHOTOS", "e\u0301ration"}) {
    EXPECT_NE(text.find(unicode::searchFolded(term)), std::string::npos) << term;
  }
  EXPECT_EQ(text.find(unicode::searchFolded("recovery")), std::string::npos);
}

}  // namespace
}  // namespace kestrune
