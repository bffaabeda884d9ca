#include "ui/kit/application_theme.hpp"

#include <QApplication>
#include <QPointer>
#include <QWidget>

#include <algorithm>
#include <utility>
#include <vector>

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

void applyTextScale(qreal factor) {
  const qreal before = Theme::textScale();
  Theme::setTextScale(factor);
  const qreal ratio = Theme::textScale() / before;
  if (ratio == 1) return;
  const auto scaled = [ratio](QFont font) {
    if (font.pointSizeF() > 0) {
      font.setPointSizeF(font.pointSizeF() * ratio);
    } else if (font.pixelSize() > 0) {
      font.setPixelSize(std::max(1, qRound(font.pixelSize() * ratio)));
    }
    return font;
  };
  // Every font a widget was given was made at the scale before. They are all read before any is
  // changed: a widget whose font leaves the size to its parent would otherwise grow twice.
  std::vector<std::pair<QPointer<QWidget>, QFont>> given;
  for (QWidget* widget : QApplication::allWidgets()) {
    if (widget->testAttribute(Qt::WA_SetFont)) given.emplace_back(widget, widget->font());
  }
  QApplication::setFont(scaled(QApplication::font()));
  for (auto& [widget, font] : given) {
    if (widget != nullptr) widget->setFont(scaled(font));
  }
}

}  // namespace kestrune
