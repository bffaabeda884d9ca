/*
 * Maps each shell property to the name the shell spells it with; a value outside the enumeration
 * yields an empty view.
 */
#include "shell/shell_changes.hpp"

namespace kestrune {

std::string_view propertyName(ShellProperty property) noexcept {
  switch (property) {
    case ShellProperty::defaults:
      return "defaults";
    case ShellProperty::hasCompletedWelcomeTour:
      return "hasCompletedWelcomeTour";
    case ShellProperty::mode:
      return "mode";
  }
  return {};
}

}  // namespace kestrune
