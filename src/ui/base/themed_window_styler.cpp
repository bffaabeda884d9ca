#include "ui/base/themed_window_styler.hpp"

#include <QApplication>
#include <QEvent>

#include "ui/kit/theme.hpp"
#include "ui/kit/theme_palette.hpp"

namespace kestrune {

ThemedWindowStyler::ThemedWindowStyler(QWidget* rootView, Options options)
    : QObject(rootView), rootView_(rootView), options_(options) {
  if (rootView != nullptr) rootView->installEventFilter(this);
  applyWindowState();
}

void ThemedWindowStyler::setThemeMode(ThemeMode mode) {
  options_.themeMode = mode;
  applyWindowState();
}

void ThemedWindowStyler::setSuppressesMinimizeAndZoom(bool suppresses) {
  options_.suppressesMinimizeAndZoom = suppresses;
  applyWindowState();
}

void ThemedWindowStyler::setHidesTitleBar(bool hides) {
  options_.hidesTitleBar = hides;
  applyWindowState();
}

void ThemedWindowStyler::setCentersTitleBarButtonsInCompactHeader(bool centers) {
  options_.centersTitleBarButtonsInCompactHeader = centers;
  applyWindowState();
}

bool ThemedWindowStyler::eventFilter(QObject* watched, QEvent* event) {
  if (watched == rootView_ && event->type() == QEvent::ParentChange) applyWindowState();
  return QObject::eventFilter(watched, event);
}

void ThemedWindowStyler::applyWindowState() {
  if (rootView_ == nullptr) return;
  QWidget* window = rootView_->window();
  const QString mode = QString::fromLatin1(rawValue(options_.themeMode));
  const QPalette palette = themePalette(options_.themeMode);

  // The application follows the last styled window; every window applies the same choice.
  qApp->setProperty(Theme::kModeProperty, mode);
  QApplication::setPalette(palette);

  window->setProperty(Theme::kModeProperty, mode);
  window->setPalette(palette);
  window->setAutoFillBackground(true);

  if (options_.suppressesMinimizeAndZoom && window->isWindow()) {
    const Qt::WindowFlags current = window->windowFlags();
    // The hints only count once the window asks for its buttons one by one. Nothing is given
    // back when the option is turned off again.
    const Qt::WindowFlags wanted = (current | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                                    Qt::WindowCloseButtonHint) &
                                   ~(Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint);
    if (wanted != current) {
      const bool visible = window->isVisible();
      window->setWindowFlags(wanted);  // hides a shown window
      if (visible) window->show();
    }
  }

  // Views that draw themselves read the tokens when they paint.
  window->update();
  for (QWidget* child : window->findChildren<QWidget*>()) child->update();
}

}  // namespace kestrune
