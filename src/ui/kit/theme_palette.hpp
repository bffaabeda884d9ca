#pragma once
// The toolkit's palette for one mode, so that the widgets the toolkit draws itself (buttons,
// fields, lists, menus, tooltips) wear the theme's colours like the views the design system
// draws.

#include <QPalette>

#include "shell/appearance_controller.hpp"

namespace kestrune {

QPalette themePalette(ThemeMode mode);

}  // namespace kestrune
