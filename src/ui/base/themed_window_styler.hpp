#pragma once
// Applies the light or dark choice to one window: the window's and the application's mode (which
// the colour tokens resolve against), the toolkit palette of both, the window's background, and
// optionally no minimise or maximise button. The window keeps the desktop's own decorations, so
// a transparent title bar and centring the title-bar buttons in a compact header have nothing to
// act on here: those two settings are kept but do nothing.

#include <QObject>
#include <QPointer>
#include <QWidget>

#include "shell/appearance_controller.hpp"

namespace kestrune {

class ThemedWindowStyler : public QObject {
  Q_OBJECT

 public:
  struct Options {
    ThemeMode themeMode = ThemeMode::light;
    bool suppressesMinimizeAndZoom = false;
    bool hidesTitleBar = true;
    bool centersTitleBarButtonsInCompactHeader = false;
  };

  // Styles the window that `rootView` is in, at once, and again whenever the view moves into
  // another window. Owned by the view.
  ThemedWindowStyler(QWidget* rootView, Options options);

  const Options& options() const { return options_; }

  // Each re-applies the window state at once, also when the value is unchanged.
  void setThemeMode(ThemeMode mode);
  void setSuppressesMinimizeAndZoom(bool suppresses);
  void setHidesTitleBar(bool hides);
  void setCentersTitleBarButtonsInCompactHeader(bool centers);

  void applyWindowState();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWidget> rootView_;
  Options options_;
};

}  // namespace kestrune
