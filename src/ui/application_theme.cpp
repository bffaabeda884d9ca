#include "ui/application_theme.hpp"

#include <QApplication>
#include <QStyleFactory>

#include "ui/theme.hpp"
#include "ui/theme_palette.hpp"

namespace kestrune {

void installApplicationTheme(ThemeMode mode) {
  ThemeFaces::shared();
  // Fusion takes every colour from the palette; the desktop's own style may not, and would
  // then draw light controls in a dark window.
  if (QStyle* style = QStyleFactory::create(QStringLiteral("Fusion")); style != nullptr) QApplication::setStyle(style);
  QApplication::setFont(Theme::Typography::body());
  qApp->setProperty(Theme::kModeProperty, QString::fromLatin1(rawValue(mode)));
  QApplication::setPalette(themePalette(mode));
}

}  // namespace kestrune
