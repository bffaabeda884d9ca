#include "shell/kestrune_menu_sanitizer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune {
namespace {

TEST(KestruneMenuSanitizer, SeparatorsAreTidied) {
  // "-" is a separator, any other text an item.
  struct Case {
    std::vector<std::string> items;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{"-", "-", "A", "-", "-", "-", "B", "-"}, {"A", "-", "B"}},
      {{"-", "-", "-"}, {}},
      {{}, {}},
      {{"Undo", "Copy", "Paste", "-", "-"}, {"Undo", "Copy", "Paste"}},
      {{"A", "-", "B", "-", "C"}, {"A", "-", "B", "-", "C"}},
      {{"A", "B"}, {"A", "B"}},
      {{"-", "A"}, {"A"}},
  };
  for (const auto& c : cases) {
    auto items = c.items;
    KestruneMenuSanitizer::removeRedundantSeparators(items, [](const std::string& item) { return item == "-"; });
    EXPECT_EQ(items, c.expected) << ::testing::PrintToString(c.items);
  }
}

}  // namespace
}  // namespace kestrune
