#pragma once
// A window that shows the whole theme at once: every colour token, the type styles, every icon
// and a few of the toolkit's own widgets, so a picture of it in each mode shows what the theme
// gives every screen.

#include <QWidget>

namespace kestrune::testing {

// The swatches, type and icons, drawn from the tokens of the mode the window is in.
class ThemeSheetCanvas : public QWidget {
 public:
  explicit ThemeSheetCanvas(QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// The canvas above a row of the toolkit's own widgets.
class ThemeSheet : public QWidget {
 public:
  explicit ThemeSheet(QWidget* parent = nullptr);
};

}  // namespace kestrune::testing
