#include "ui/kit/application_theme.hpp"

#include <QApplication>

#include "ui/kit/theme.hpp"
#include "ui/kit/theme_palette.hpp"
#include "ui/kit/themed_proxy_style.hpp"

namespace kestrune {

void installApplicationTheme(ThemeMode mode) {
  ThemeFaces::shared();
  // Fusion takes every colour from the palette; the desktop's own style may not, and would
  // then draw light controls in a dark window. The proxy over it draws what the design draws
  // differently.
  QApplication::setStyle(new ThemedProxyStyle());
  QApplication::setFont(Theme::Typography::body());
  qApp->setProperty(Theme::kModeProperty, QString::fromLatin1(rawValue(mode)));
  QApplication::setPalette(themePalette(mode));
}

}  // namespace kestrune
