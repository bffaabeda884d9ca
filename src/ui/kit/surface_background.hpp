#pragma once
// The two raised surfaces grouped content sits on: the card (corner radius 8) and the panel
// (corner radius 10). Both fill the decorated widget's rectangle with the card colour behind its
// content and draw a 1-point border inside its edge above the content. They add no padding, no
// shadow and no clipping, and the widget keeps its size.

#include <QFocusFrame>
#include <QObject>
#include <QPointer>

namespace kestrune {

class SurfaceBackground : public QObject {
  Q_OBJECT

 public:
  // Decorates `content` (which owns the decoration); applying again changes the radius.
  static SurfaceBackground* apply(QWidget* content, qreal cornerRadius);
  // The decoration of `content`, if it has one.
  static SurfaceBackground* of(const QWidget* content);

  qreal cornerRadius() const { return cornerRadius_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class Border;

  SurfaceBackground(QWidget* content, qreal cornerRadius);

  QWidget* content_;
  qreal cornerRadius_;
  QPointer<Border> border_;
};

struct CardBackground {
  static constexpr qreal kCornerRadius = 8;
  static void apply(QWidget* content) { SurfaceBackground::apply(content, kCornerRadius); }
};

struct PanelBackground {
  static constexpr qreal kCornerRadius = 10;
  static void apply(QWidget* content) { SurfaceBackground::apply(content, kCornerRadius); }
};

// Puts the widget on the card background.
inline void themedCard(QWidget* content) { CardBackground::apply(content); }

}  // namespace kestrune
