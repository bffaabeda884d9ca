#pragma once
// User texts: looked up by their English text in one of three tables, with the English
// text as the fallback, and formatted with the few placeholders the texts use.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace kestrune {

class L10n {
 public:
  enum class Table { localizable, model, guide };

  // The table's translation of the English text, or the English text itself.
  static std::string string(std::string_view english, Table table = Table::localizable);

  // Counted texts: the singular form when the count is exactly 1, the plural otherwise.
  static std::string plural(std::string_view singular, std::string_view pluralForm, std::int64_t count,
                            Table table = Table::localizable);

  // Replaces %@ (text), %ld and %lld (integers grouped in the current locale) and %% in
  // order. Missing arguments leave the placeholder as it stands; extra ones are ignored.
  using Arg = std::variant<std::string, std::int64_t>;
  static std::string format(std::string_view pattern, std::initializer_list<Arg> args);

  // string() then format().
  static std::string formatted(std::string_view english, Table table, std::initializer_list<Arg> args);

  // Where the tables are looked for: <folder of the executable>/../share/locale when it exists,
  // else the install prefix's share/locale.
  static std::string localeFolder();

  // Tests only: points all three tables at another locale folder.
  static void bindForTesting(const std::string& folder);
};

}  // namespace kestrune
