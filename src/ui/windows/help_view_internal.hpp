#pragma once
// Small views the guide window is built from, shared by its source files and their tests. Each
// takes its colours from theme tokens when it paints, so a change of mode only repaints them.

#include <QAbstractButton>
#include <QLabel>
#include <QWidget>

#include <string_view>

#include "ui/kit/theme.hpp"

namespace kestrune::help {

// Reading text of the guide: it wraps to the width it is given, with `lineSpacing` points added
// between its lines, in a theme colour resolved against the window's mode at every paint. The text
// shows exactly as given (a guide text may hold characters that look like markup).
class ReadingLabel : public QLabel {
 public:
  ReadingLabel(const ColorToken& token, QWidget* parent = nullptr);

  void setWrappingText(const QString& text, qreal lineSpacing = 0);
  // The text as the user reads and copies it.
  const QString& plainText() const { return plainText_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  ColorToken token_;
  QString plainText_;
};

// A widget that fills itself with a token, for the panes and the header.
class PanelSurface : public QWidget {
 public:
  PanelSurface(const ColorToken& fill, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  ColorToken fill_;
};

// A plain button that shows one symbol tinted with a token and nothing else.
class SymbolButton : public QAbstractButton {
 public:
  SymbolButton(std::string_view symbolName, const ColorToken& tint, qreal pointSize, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string_view symbolName_;
  ColorToken tint_;
  qreal pointSize_;
};

// Text in the system font at exactly `points` points with the weight (not the theme's typeface).
QFont systemFont(qreal points, FontWeight weight);

// The guide's reading text: Geist Regular at 14 points when it is registered, else the system
// font of the body style.
QFont bodyFont(const ThemeFaces& faces = ThemeFaces::shared());

// The small capitals of the callout labels: the eyebrow type, upper-cased, with 0.66 points of
// tracking.
QFont eyebrowFont(const ThemeFaces& faces = ThemeFaces::shared());

}  // namespace kestrune::help
