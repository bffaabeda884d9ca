#pragma once
// What the application does to its toolkit once at start, before any window: registers the
// embedded faces, makes the theme's body text the default font of every widget, chooses a widget
// style that draws from the palette on every desktop, and applies the chosen mode's palette.

#include <QtGlobal>

#include "shell/appearance_controller.hpp"

namespace kestrune {

// Main thread, after the application object exists.
void installApplicationTheme(ThemeMode mode);

// Grows (or shrinks back) every type size by the desktop's text scale `factor`: the theme's fonts
// from now on, the application font, and the fonts already set on the widgets that exist. Main
// thread.
void applyTextScale(qreal factor);

}  // namespace kestrune
