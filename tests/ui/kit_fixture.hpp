#pragma once
// What the design-kit tests share: a fixture that puts the application's mode, palette and
// motion setting back afterwards and turns reduced motion on (so every state shows at once), a
// window styled in a chosen mode to host the controls, and colour comparisons of grabbed pixels.

#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QPalette>
#include <QTest>
#include <QVBoxLayout>
#include <QVariant>
#include <QWidget>

#include <memory>
#include <string>

#include "ui/base/themed_window_styler.hpp"
#include "ui/kit/motion.hpp"
#include "ui/kit/theme.hpp"

namespace kestrune::testing {

class KitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedMode_ = qApp->property(Theme::kModeProperty);
    savedPalette_ = QApplication::palette();
    savedMotion_ = Motion::reducesMotion();
    Motion::setReducesMotion(true);
  }
  void TearDown() override {
    Motion::setReducesMotion(savedMotion_);
    qApp->setProperty(Theme::kModeProperty, savedMode_);
    QApplication::setPalette(savedPalette_);
  }

 private:
  QVariant savedMode_;
  QPalette savedPalette_;
  bool savedMotion_ = false;
};

// A top-level window in `mode`, with a vertical layout and margins so focus rings have room.
class Host : public QWidget {
 public:
  explicit Host(ThemeMode mode, int margin = 12) {
    new ThemedWindowStyler(this, {mode, false, true, false});
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(margin, margin, margin, margin);
    layout_->setSpacing(12);
  }
  template <class W>
  W* add(W* widget, Qt::Alignment alignment = {}) {
    layout_->addWidget(widget, 0, alignment);
    return widget;
  }
  QVBoxLayout* column() { return layout_; }
  // Shows the window, waits for it and makes it the active one (so it can hold keyboard focus).
  void showActive() {
    show();
    activateWindow();
    QApplication::setActiveWindow(this);
    (void)QTest::qWaitForWindowActive(this);
  }

 private:
  QVBoxLayout* layout_;
};

inline const char* modeName(ThemeMode mode) { return mode == ThemeMode::dark ? "dark" : "light"; }

// Within `tolerance` on each channel (antialiasing and blending round).
inline ::testing::AssertionResult colorNear(const QColor& actual, const QColor& expected, int tolerance = 2) {
  const bool near = std::abs(actual.red() - expected.red()) <= tolerance &&
                    std::abs(actual.green() - expected.green()) <= tolerance &&
                    std::abs(actual.blue() - expected.blue()) <= tolerance;
  if (near) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << actual.name().toStdString() << ", expected "
                                       << expected.name().toStdString();
}

// `over` composited on `under` at `opacity` (colours with alpha count their own alpha too).
inline QColor composite(const QColor& under, const QColor& over, qreal opacity = 1.0) {
  const qreal a = over.alphaF() * opacity;
  const auto c = [a](int u, int o) { return static_cast<int>(std::lround(u + (o - u) * a)); };
  return QColor(c(under.red(), over.red()), c(under.green(), over.green()), c(under.blue(), over.blue()));
}

// The widget as drawn, at device pixel ratio 1, on its window's background.
inline QImage picture(QWidget& widget) { return widget.grab().toImage().convertToFormat(QImage::Format_RGB32); }

}  // namespace kestrune::testing

#include <QEnterEvent>

namespace kestrune::testing {

// The pointer entering and leaving a widget, as the window system reports it.
inline void hover(QWidget* widget) {
  const QPointF local(widget->width() / 2.0, widget->height() / 2.0);
  QEnterEvent enter(local, widget->mapTo(widget->window(), local), widget->mapToGlobal(local));
  QApplication::sendEvent(widget, &enter);
}

inline void unhover(QWidget* widget) {
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(widget, &leave);
}

}  // namespace kestrune::testing

namespace kestrune::testing {

// Keyboard focus as Tab gives it (also to a control the window already focused on opening).
inline void focusByKeyboard(QWidget* widget) {
  widget->clearFocus();
  widget->setFocus(Qt::TabFocusReason);
}

}  // namespace kestrune::testing

namespace kestrune::testing {

// Whether some pixel inside `area` is `color` (text leaves solid pixels in its stems).
inline bool containsColor(const QImage& image, const QRect& area, const QColor& color, int tolerance = 8) {
  const QRect inside = area.intersected(image.rect());
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    for (int x = inside.left(); x <= inside.right(); ++x) {
      if (colorNear(image.pixelColor(x, y), color, tolerance)) return true;
    }
  }
  return false;
}

}  // namespace kestrune::testing
