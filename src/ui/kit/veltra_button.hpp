#pragma once
// The push buttons of every screen, in four looks: primary for the one main action of a screen
// or sheet, secondary for the other actions, ghost for quiet toolbar, header and icon buttons,
// and pill for small rounded status-like buttons. A screen picks a style and a size; the button
// holds every metric, colour and state rule. It paints itself, is hit only inside its rounded
// shape, eases hover and press over 0.17 seconds, draws at opacity 0.45 while disabled and shows
// keyboard focus only through the kit's ring.

#include <QAbstractButton>

#include <optional>
#include <string>
#include <variant>

#include "ui/kit/motion.hpp"
#include "ui/kit/veltra_focus_ring.hpp"

namespace kestrune {

// Two sizes for the whole kit: compact controls are 28 points high, main ones 36, at the design's
// text size.
enum class VeltraControlSize { compact, main };

struct PrimaryButtonStyle {
  VeltraControlSize size = VeltraControlSize::main;
};
struct SecondaryButtonStyle {
  VeltraControlSize size = VeltraControlSize::main;
};
struct GhostButtonStyle {
  VeltraControlSize size = VeltraControlSize::compact;
  bool iconOnly = false;
};
struct PillButtonStyle {
  enum class Tone { neutral, warning };
  Tone tone = Tone::neutral;
};

using VeltraButtonStyle = std::variant<PrimaryButtonStyle, SecondaryButtonStyle, GhostButtonStyle, PillButtonStyle>;

// What a button looks like.
struct VeltraButtonKind {
  enum class Look { pill, primary, secondary, ghost };
  Look look = Look::primary;
  PillButtonStyle::Tone tone = PillButtonStyle::Tone::neutral;  // pills only
  friend bool operator==(const VeltraButtonKind&, const VeltraButtonKind&) = default;
};

class VeltraButton : public FocusRingControl<QAbstractButton> {
  Q_OBJECT

 public:
  // The metrics of a size, in points, for the design's type; a titled button grows with its title
  // when the desktop's text is larger.
  static int controlHeight(VeltraControlSize size) { return size == VeltraControlSize::main ? 36 : 28; }
  static int horizontalPadding(VeltraControlSize size) { return size == VeltraControlSize::main ? 16 : 10; }
  static constexpr qreal kCornerRadius = 6;
  static constexpr qreal kDisabledOpacity = 0.45;
  // The side of a symbol drawn beside or instead of the title.
  static constexpr qreal kSymbolSize = 14;
  static constexpr int kSymbolSpacing = 6;

  // `title` is drawn (unless the style is icon-only) and is the button's accessible name.
  VeltraButton(const QString& title, VeltraButtonStyle style, QWidget* parent = nullptr);

  // Sets the drawn title and the accessible name, both verbatim.
  void setTitle(const QString& title);
  void setButtonStyle(VeltraButtonStyle style);
  const VeltraButtonStyle& buttonStyle() const { return style_; }
  // A system symbol drawn before the title, or alone on an icon-only button.
  void setSymbol(std::optional<std::string> symbolName);
  const std::optional<std::string>& symbol() const { return symbol_; }
  // A key cap drawn after the title showing the button's shortcut ("⌘R" shows "Ctrl+R"). It is
  // part of the button's picture only: screen readers hear the title, not the key.
  void setKeyCap(std::optional<QString> keys);
  // The key cap's text as drawn, if there is one.
  const std::optional<QString>& keyCapText() const { return keyCap_; }
  static constexpr int kKeyCapSpacing = 8;

  VeltraButtonKind kind() const;
  VeltraControlSize size() const;
  bool iconOnly() const;
  qreal cornerRadius() const;
  bool isHovering() const { return hovering_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

  QRect focusRingShape() const override { return rect(); }
  qreal focusRingRadius() const override { return cornerRadius(); }

  // The colours the button is drawn with in its present state and mode, before the opacity.
  struct Look {
    QColor fill;    // transparent for none
    QColor border;  // transparent for none
    QColor foreground;
    friend bool operator==(const Look&, const Look&) = default;
  };
  Look targetLook() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool hitButton(const QPoint& pos) const override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QFont labelFont() const;
  int shownHeight() const;
  void paintBody(QPainter& painter, const Look& look) const;
  QPainterPath shape() const;
  void restyle();

  VeltraButtonStyle style_;
  std::optional<std::string> symbol_;
  std::optional<QString> keyCap_;
  bool hovering_ = false;
  StateTransition transition_;
  Look from_;
  Look lastTarget_;
};

}  // namespace kestrune
