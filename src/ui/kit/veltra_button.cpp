/*
 * Implements the kit's push button. The style variant picks a kind and a size, which decide
 * height, padding, font and corner radius. targetLook maps the kind plus hover, press and enabled
 * state to fill, border and foreground colours. State changes call restyle, which starts a
 * transition from the colours on screen toward the new target; paintEvent blends the two while it
 * runs and otherwise paints the target. paintBody lays out the symbol, the fitted title and the
 * key cap as one centred group, and hitButton accepts clicks only inside the rounded shape.
 */
#include "ui/kit/veltra_button.hpp"

#include <QEnterEvent>
#include <QKeySequence>
#include <QPainter>

#include <cmath>

#include "ui/kit/key_cap.hpp"
#include "ui/kit/kit_painting.hpp"
#include "ui/kit/theme.hpp"

namespace kestrune {

namespace {

// Mixes each of the three colours; t is the transition's progress, so 0 gives `from` and 1 gives
// `to`.
VeltraButton::Look blend(const VeltraButton::Look& from, const VeltraButton::Look& to, qreal t) {
  return {KitPainting::mix(from.fill, to.fill, t), KitPainting::mix(from.border, to.border, t),
          KitPainting::mix(from.foreground, to.foreground, t)};
}

// A clear fill keeps the colour of the fill it fades from, so a blend to "none" fades instead of
// darkening through black.
QColor clearOf(const QColor& color) { return KitPainting::withOpacity(color, 0); }

}  // namespace

VeltraButton::VeltraButton(const QString& title, VeltraButtonStyle style, QWidget* parent)
    : FocusRingControl(parent), style_(style), transition_(this) {
  setTitle(title);
  // Keyboard focus only, as on the desktop the design was drawn for: a click does not move
  // focus to a button.
  setFocusPolicy(Qt::TabFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // Press and release restyle, so the pressed look eases in and out the way hover does.
  connect(this, &QAbstractButton::pressed, this, &VeltraButton::restyle);
  connect(this, &QAbstractButton::released, this, &VeltraButton::restyle);
  // Both start at the first target, so the first restyle has a baseline and nothing animates at
  // construction.
  lastTarget_ = targetLook();
  from_ = lastTarget_;
}

void VeltraButton::setTitle(const QString& title) {
  setText(title);
  // Titles may carry names from a card ("M&M"): an ampersand is drawn and read as written and
  // makes no keyboard shortcut.
  setShortcut(QKeySequence());
  setAccessibleName(title);
  updateGeometry();
  update();
}

void VeltraButton::setButtonStyle(VeltraButtonStyle style) {
  style_ = style;
  // A new style switches at once: any running transition is finished and the baseline becomes the
  // new style's look, so no blend between two styles is ever drawn.
  transition_.finish();
  lastTarget_ = targetLook();
  updateGeometry();
  update();
}

void VeltraButton::setSymbol(std::optional<std::string> symbolName) {
  symbol_ = std::move(symbolName);
  updateGeometry();
  update();
}

void VeltraButton::setKeyCap(std::optional<QString> keys) {
  // Stored in its displayed form, so keyCapText and the size computations use exactly what is
  // drawn.
  keyCap_ = keys ? std::optional<QString>(KeyCap::displayKeys(*keys)) : std::nullopt;
  updateGeometry();
  update();
}

VeltraButtonKind VeltraButton::kind() const {
  // Each alternative returns a kind; only a pill carries a tone.
  return std::visit(
      [](const auto& style) -> VeltraButtonKind {
        using Style = std::decay_t<decltype(style)>;
        if constexpr (std::is_same_v<Style, PrimaryButtonStyle>) return {VeltraButtonKind::Look::primary};
        if constexpr (std::is_same_v<Style, SecondaryButtonStyle>) return {VeltraButtonKind::Look::secondary};
        if constexpr (std::is_same_v<Style, GhostButtonStyle>) return {VeltraButtonKind::Look::ghost};
        if constexpr (std::is_same_v<Style, PillButtonStyle>) return {VeltraButtonKind::Look::pill, style.tone};
      },
      style_);
}

VeltraControlSize VeltraButton::size() const {
  return std::visit(
      [](const auto& style) -> VeltraControlSize {
        using Style = std::decay_t<decltype(style)>;
        // A pill is compact whatever size the screen's other buttons use.
        if constexpr (std::is_same_v<Style, PillButtonStyle>) {
          return VeltraControlSize::compact;
        } else {
          return style.size;
        }
      },
      style_);
}

bool VeltraButton::iconOnly() const {
  const auto* ghost = std::get_if<GhostButtonStyle>(&style_);
  return ghost != nullptr && ghost->iconOnly;
}

qreal VeltraButton::cornerRadius() const {
  // A pill is fully rounded, with a radius of half its height.
  return kind().look == VeltraButtonKind::Look::pill ? shownHeight() / 2.0 : kCornerRadius;
}

QFont VeltraButton::labelFont() const {
  if (kind().look == VeltraButtonKind::Look::primary) return Theme::font(13, FontWeight::semibold, TextStyle::body);
  return Theme::Typography::control();
}

int VeltraButton::shownHeight() const {
  // A symbol alone keeps its size at every text size, and so does the button around it; a title
  // takes the button up with it.
  if (iconOnly() && symbol_) return controlHeight(size());
  return Theme::heightHoldingText(controlHeight(size()), labelFont());
}

QSize VeltraButton::sizeHint() const {
  const int height = shownHeight();
  const bool showsSymbol = symbol_.has_value();
  // An icon-only style still shows its title when no symbol is set, so the button is never empty.
  const bool showsTitle = !iconOnly() || !showsSymbol;
  int content = 0;
  if (showsSymbol) content += static_cast<int>(std::ceil(kSymbolSize));
  if (showsTitle && !text().isEmpty()) {
    if (content > 0) content += kSymbolSpacing;
    content += KitPainting::textWidth(labelFont(), text());
  }
  if (keyCap_) {
    if (content > 0) content += kKeyCapSpacing;
    content += KeyCap::sizeFor(*keyCap_).width();
  }
  // Icon-only buttons get no side padding but are at least as wide as they are high. For example,
  // a main button with a symbol, a 60-wide title and no key cap is 14 + 6 + 60 + 32 = 112 wide.
  int width = content + (iconOnly() ? 0 : 2 * horizontalPadding(size()));
  if (iconOnly()) width = std::max(width, height);
  return {width, height};
}

VeltraButton::Look VeltraButton::targetLook() const {
  const auto c = [this](const ColorToken& token) { return Theme::color(token, this); };
  const bool enabled = isEnabled();
  // Hover counts only while enabled; the pressed state comes from isDown.
  const bool hovered = hovering_ && enabled;
  const bool pressed = isDown();
  const QColor none = Qt::transparent;
  switch (kind().look) {
    case VeltraButtonKind::Look::primary: {
      // The primary fill dims as feedback: opacity 0.92 when hovered and 0.82 when pressed.
      const qreal opacity = pressed ? 0.82 : hovered ? 0.92 : 1.0;
      return {KitPainting::withOpacity(c(Theme::accent), opacity), none, c(Theme::onAccent)};
    }
    case VeltraButtonKind::Look::secondary: {
      const bool active = (pressed && enabled) || hovered;
      return {active ? c(Theme::controlHover) : c(Theme::card), c(Theme::border), c(Theme::textPrimary)};
    }
    case VeltraButtonKind::Look::ghost: {
      // At rest the ghost fill is the control colour at zero opacity, so easing into hover fades
      // that colour in.
      const QColor fill = pressed ? c(Theme::controlHover) : hovered ? c(Theme::control) : clearOf(c(Theme::control));
      const bool strong = enabled && (hovered || pressed);
      return {fill, none, strong ? c(Theme::textPrimary) : c(Theme::textSecondary)};
    }
    case VeltraButtonKind::Look::pill: {
      const bool active = (pressed && enabled) || hovered;
      const QColor foreground =
          kind().tone == PillButtonStyle::Tone::warning ? c(Theme::warning) : c(Theme::textPrimary);
      return {active ? c(Theme::controlHover) : c(Theme::control), none, foreground};
    }
  }
  return {};
}

QPainterPath VeltraButton::shape() const { return KitPainting::continuousRoundedRect(QRectF(rect()), cornerRadius()); }

void VeltraButton::restyle() {
  const Look target = targetLook();
  // An unchanged target starts nothing, so repeated enter or press notifications do not restart
  // the transition.
  if (target == lastTarget_) return;
  // While a transition is running, the new one starts from the blend on screen now, so leaving
  // before a hover has finished continues smoothly instead of jumping.
  from_ = transition_.isRunning() ? blend(from_, lastTarget_, transition_.progress()) : lastTarget_;
  lastTarget_ = target;
  transition_.start();
  update();
}

void VeltraButton::paintEvent(QPaintEvent*) {
  Look look;
  if (transition_.isRunning()) {
    look = blend(from_, lastTarget_, transition_.progress());
  } else {
    look = targetLook();
    // While idle, the target is recomputed on every paint, which picks up theme or mode changes
    // without a transition, and is stored as the baseline for the next restyle.
    lastTarget_ = look;
  }
  QPainter target(this);
  target.setRenderHint(QPainter::Antialiasing);
  target.setRenderHint(QPainter::SmoothPixmapTransform);
  // Label, fill and border dim together, as one picture.
  KitPainting::paintLayer(target, rect(), isEnabled() ? 1.0 : kDisabledOpacity,
                          [&](QPainter& painter) { paintBody(painter, look); });
}

void VeltraButton::paintBody(QPainter& painter, const Look& look) const {
  // A fully transparent fill or border is skipped; that is how "none" is drawn.
  if (look.fill.alpha() > 0) painter.fillPath(shape(), look.fill);
  if (look.border.alpha() > 0) KitPainting::strokeInside(painter, QRectF(rect()), cornerRadius(), look.border, 1);

  const QFont font = labelFont();
  const bool showsSymbol = symbol_.has_value();
  const bool showsTitle = !iconOnly() || !showsSymbol;
  const int padding = iconOnly() ? 0 : horizontalPadding(size());
  const int available = std::max(0, width() - 2 * padding);
  const int symbolWidth = showsSymbol ? static_cast<int>(std::ceil(kSymbolSize)) : 0;
  const QSize keySize = keyCap_ ? KeyCap::sizeFor(*keyCap_) : QSize();
  const int keyRoom = keyCap_ ? keySize.width() + kKeyCapSpacing : 0;
  QString title;
  int titleWidth = 0;
  if (showsTitle && !text().isEmpty()) {
    // The title gives way first: the symbol and the key keep their size.
    const int room = std::max(0, available - (showsSymbol ? symbolWidth + kSymbolSpacing : 0) - keyRoom);
    title = KitPainting::fitted(font, text(), room);
    titleWidth = KitPainting::textWidth(font, title);
  }
  // The spacing after the symbol counts only when a title is drawn, so a symbol alone is centred
  // by itself.
  int content = symbolWidth + (showsSymbol && titleWidth > 0 ? kSymbolSpacing : 0) + titleWidth;
  if (keyCap_) content += (content > 0 ? kKeyCapSpacing : 0) + keySize.width();
  qreal x = (width() - content) / 2.0;
  if (showsSymbol) {
    const QPixmap icon =
        KitPainting::symbol(*symbol_, kSymbolSize, look.foreground, FontWeight::medium, devicePixelRatioF());
    painter.drawPixmap(QPointF(std::round(x), std::round((height() - kSymbolSize) / 2.0)), icon);
    x += symbolWidth + kSymbolSpacing;
  }
  if (titleWidth > 0) {
    painter.setFont(font);
    painter.setPen(look.foreground);
    // One pixel wider than the measured title, leaving slack for the rounded x.
    painter.drawText(QRectF(std::round(x), 0, titleWidth + 1, height()),
                     Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, title);
  }
  if (keyCap_) {
    // The key ends the label. It is drawn in the label's colour so it reads on every look: a
    // faint key on the fill.
    const QRectF key(std::round((width() + content) / 2.0 - keySize.width()),
                     std::round((height() - keySize.height()) / 2.0), keySize.width(), keySize.height());
    KeyCap::paint(painter, key, *keyCap_, KitPainting::withOpacity(look.foreground, 0.16),
                  KitPainting::withOpacity(look.foreground, 0.3), KitPainting::withOpacity(look.foreground, 0.92));
  }
}

// Tests the pixel's centre against the rounded shape, so clicks in the cut-away corners miss.
bool VeltraButton::hitButton(const QPoint& pos) const { return shape().contains(QPointF(pos) + QPointF(0.5, 0.5)); }

void VeltraButton::enterEvent(QEnterEvent* event) {
  hovering_ = true;
  restyle();
  QAbstractButton::enterEvent(event);
}

void VeltraButton::leaveEvent(QEvent* event) {
  hovering_ = false;
  restyle();
  QAbstractButton::leaveEvent(event);
}

void VeltraButton::changeEvent(QEvent* event) {
  if (event->type() == QEvent::EnabledChange) {
    // Enabling and disabling switch at once; only hover and press ease.
    transition_.finish();
    // The baseline becomes the new state's look, so the next hover eases from it.
    lastTarget_ = targetLook();
    update();
  }
  QAbstractButton::changeEvent(event);
}

}  // namespace kestrune
