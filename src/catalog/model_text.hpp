#pragma once
// Lookups in the "Model" strings table. A counted text takes its singular form for a count of
// exactly 1 and its plural form for every other count, whatever a translation's own plural
// rules would say, because the texts were written with that choice in mind.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/l10n.hpp"

namespace kestrune::model_text {

inline std::string text(std::string_view english) { return L10n::string(english, L10n::Table::model); }

inline std::string formatted(std::string_view english, std::initializer_list<L10n::Arg> args) {
  return L10n::formatted(english, L10n::Table::model, args);
}

inline std::string counted(std::string_view singular, std::string_view plural, std::int64_t count,
                           std::initializer_list<L10n::Arg> args) {
  return L10n::formatted(count == 1 ? singular : plural, L10n::Table::model, args);
}

}  // namespace kestrune::model_text
