/*
 * Each mode change from the appearance controller sets the application's mode property and
 * palette, then signals every attached styler and repaints every top-level window and its
 * children. A styler gets the current mode when attached and each later one through the signal.
 */
#include "ui/base/appearance_bridge.hpp"

#include <QApplication>
#include <QWidget>

#include "ui/kit/theme.hpp"
#include "ui/kit/theme_palette.hpp"

namespace kestrune {

AppearanceBridge::AppearanceBridge(AppearanceController& controller, QObject* parent)
    : QObject(parent), controller_(controller) {
  subscription_ = controller_.changes().subscribe([this](ShellProperty property) { controllerChanged(property); });
}

void AppearanceBridge::attach(ThemedWindowStyler* styler) {
  if (styler == nullptr) return;
  // Set before connecting, so a styler attached after the last change starts with the current mode
  // rather than waiting for the next change.
  styler->setThemeMode(controller_.mode());
  connect(this, &AppearanceBridge::modeChanged, styler, &ThemedWindowStyler::setThemeMode);
}

void AppearanceBridge::controllerChanged(ShellProperty property) {
  if (property != ShellProperty::mode) return;
  const ThemeMode mode = controller_.mode();
  // Windows without a styler of their own still follow the application's palette and mode.
  qApp->setProperty(Theme::kModeProperty, QString::fromLatin1(rawValue(mode)));
  QApplication::setPalette(themePalette(mode));
  emit modeChanged(mode);
  for (QWidget* window : QApplication::topLevelWidgets()) {
    window->update();
    for (QWidget* child : window->findChildren<QWidget*>()) child->update();
  }
}

}  // namespace kestrune
