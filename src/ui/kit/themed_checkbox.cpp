/*
 * Paints the kit's check box and switch on top of the toolkit's check box. ThemedToggle keeps the
 * on/off blend: on each toggle it records what was showing and restarts its transition. Both
 * subclasses read onAmount() while painting, so a toggle reversed in mid-ease turns back from
 * where it stands instead of jumping. The check box lays out box, gap and label and tracks hover
 * itself; the switch lays out label, gap and track and slides its knob by the blend. Each paint
 * draws the control into a layer that is dimmed as a whole when disabled, and every colour is
 * resolved against the widget's mode.
 */
#include "ui/kit/themed_checkbox.hpp"

#include <QEnterEvent>
#include <QFontMetrics>
#include <QKeySequence>
#include <QPainter>

#include <cmath>

#include "ui/kit/kit_painting.hpp"
#include "ui/kit/theme.hpp"

namespace kestrune {

namespace {

// The on/off blend: 0 off, 1 on, eased between while the value changes.
qreal amount(bool on, qreal from, const StateTransition& transition) {
  const qreal target = on ? 1.0 : 0.0;
  // While the transition runs, this moves linearly from `from` toward the target by its progress.
  // For example, from 0.3 toward on at progress 0.5 gives 0.3 + 0.7 × 0.5 = 0.65. When the
  // transition is idle the result is the target itself.
  return transition.isRunning() ? from + (target - from) * transition.progress() : target;
}

// What showed just before the value turned to `nowOn`: the blend starts from there.
qreal shownBefore(bool nowOn, qreal from, const StateTransition& transition) {
  // This is the blend toward the previous value, worked out with the old start and the transition
  // still as it was. A toggle during an ease therefore begins from the point currently on screen.
  return amount(!nowOn, from, transition);
}

}  // namespace

ThemedToggle::ThemedToggle(const QString& label, QWidget* parent) : FocusRingControl(label, parent), transition_(this) {
  // Labels may carry names from a card: an ampersand is drawn as written and makes no shortcut.
  setShortcut(QKeySequence());
  setFocusPolicy(Qt::TabFocus);
  setFont(Theme::Typography::body());
  connect(this, &QAbstractButton::toggled, this, [this](bool on) {
    // It is read before start() so that it still reflects the running transition; the new ease
    // then begins from this value.
    onFrom_ = shownBefore(on, onFrom_, transition_);
    transition_.start();
    update();
  });
}

qreal ThemedToggle::onAmount() const { return amount(isChecked(), onFrom_, transition_); }

// The whole rectangle counts as the button, so clicks on the gap or the label toggle too.
bool ThemedToggle::hitButton(const QPoint& pos) const { return rect().contains(pos); }

ThemedCheckbox::ThemedCheckbox(const QString& label, QWidget* parent) : ThemedToggle(label, parent) {}

// The box sits at the left edge, centred vertically; integer division rounds down, so a height of
// 21 puts its top at 3.
QRect ThemedCheckbox::boxRect() const { return {0, (height() - kBoxSize) / 2, kBoxSize, kBoxSize}; }

QSize ThemedCheckbox::labelSizeHint() const {
  if (text().isEmpty()) return {0, 0};
  const QFont font = Theme::Typography::body();
  return {KitPainting::textWidth(font, text()), QFontMetrics(font).height()};
}

QSize ThemedCheckbox::sizeHint() const {
  const QSize label = labelSizeHint();
  // The gap is added only when there is label content, so a bare box is exactly 14 wide.
  const int width = kBoxSize + (label.width() > 0 ? kSpacing + label.width() : 0);
  return {width, std::max(kBoxSize, label.height()) + 2 * verticalPadding()};
}

// The width may shrink to the box alone; paintLabel then fits the label into whatever width
// remains.
QSize ThemedCheckbox::minimumSizeHint() const { return {kBoxSize, sizeHint().height()}; }

QColor ThemedCheckbox::labelColor() const {
  return Theme::color(isEnabled() ? Theme::textPrimary : Theme::textDisabled, this);
}

void ThemedCheckbox::paintLabel(QPainter& painter, const QRect& area) {
  if (text().isEmpty()) return;
  const QFont font = Theme::Typography::body();
  painter.setFont(font);
  painter.setPen(labelColor());
  const QString shown = KitPainting::fitted(font, text(), area.width());
  painter.drawText(area, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, shown);
}

void ThemedCheckbox::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF box(boxRect());
  const QPainterPath shape = KitPainting::continuousRoundedRect(box, kBoxRadius);
  const qreal on = onAmount();

  // The box dims as one picture; the label keeps full opacity.
  KitPainting::paintLayer(painter, boxRect(), isEnabled() ? 1.0 : kDisabledOpacity, [&](QPainter& layer) {
    // Below full on, the off look (fill and outline) is drawn first, and the accent fill fades in
    // over it by `on`. At exactly 1 the off look is skipped.
    if (on < 1) {
      // The hover fill switches at once; only the value eases.
      layer.fillPath(shape, Theme::color(hovering_ ? Theme::controlHover : Theme::card, this));
      KitPainting::strokeInside(layer, box, kBoxRadius, Theme::color(Theme::textSecondary, this), 1);
    }
    if (on > 0) {
      layer.save();
      // Multiplying, rather than setting, keeps the layer's own disabled opacity.
      layer.setOpacity(layer.opacity() * on);
      layer.fillPath(shape, Theme::color(Theme::accent, this));
      constexpr qreal kCheckSize = 8.5;
      const QPixmap check = KitPainting::symbol("checkmark", kCheckSize, Theme::color(Theme::onAccent, this),
                                                FontWeight::heavy, devicePixelRatioF());
      // The glyph is drawn half its size up and left of the box centre, so it is centred in the
      // box.
      layer.drawPixmap(box.center() - QPointF(kCheckSize, kCheckSize) / 2, check);
      layer.restore();
    }
  });

  const int left = kBoxSize + kSpacing;
  const int padding = verticalPadding();
  // The label area starts after the box and the gap and is inset by the padding above and below.
  // max(0, …) keeps its width from going negative when the control is narrower than 22.
  paintLabel(painter, QRect(left, padding, std::max(0, width() - left), height() - 2 * padding));
}

void ThemedCheckbox::enterEvent(QEnterEvent* event) {
  // Entering a disabled toggle leaves it unhovered; becoming disabled later keeps the flag
  // until the pointer leaves.
  hovering_ = isEnabled();
  update();
  QCheckBox::enterEvent(event);
}

void ThemedCheckbox::leaveEvent(QEvent* event) {
  hovering_ = false;
  update();
  QCheckBox::leaveEvent(event);
}

ThemedSwitch::ThemedSwitch(const QString& label, QWidget* parent) : ThemedToggle(label, parent) {}

int ThemedSwitch::labelWidth() const {
  return text().isEmpty() ? 0 : KitPainting::textWidth(Theme::Typography::body(), text());
}

QRect ThemedSwitch::trackRect() const {
  const int label = labelWidth();
  // The track follows the label and the gap; with no label it starts at 0.
  const int x = label > 0 ? label + kSpacing : 0;
  return {x, (height() - kTrackHeight) / 2, kTrackWidth, kTrackHeight};
}

QRectF ThemedSwitch::knobRect() const {
  const QRect track = trackRect();
  // travel = 30 − 14 − 4 = 12, so the knob's left edge moves from 2 to 14 inside the track as the
  // blend goes from 0 to 1.
  const qreal travel = kTrackWidth - kKnobSize - 2 * kKnobInset;
  // Vertically the knob is centred: (18 − 14) / 2 = 2 points below the track's top.
  return {track.left() + kKnobInset + travel * onAmount(), track.top() + (kTrackHeight - kKnobSize) / 2.0,
          static_cast<qreal>(kKnobSize), static_cast<qreal>(kKnobSize)};
}

QSize ThemedSwitch::sizeHint() const {
  const int label = labelWidth();
  const QFontMetrics metrics(Theme::Typography::body());
  return {(label > 0 ? label + kSpacing : 0) + kTrackWidth,
          std::max(kTrackHeight, text().isEmpty() ? 0 : metrics.height())};
}

void ThemedSwitch::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (!text().isEmpty()) {
    painter.setFont(Theme::Typography::body());
    painter.setPen(Theme::color(isEnabled() ? Theme::textPrimary : Theme::textDisabled, this));
    painter.drawText(QRect(0, 0, labelWidth() + 1, height()), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                     text());
  }
  const qreal on = onAmount();
  // The shadow reaches a little past the track; the layer leaves room for it.
  const QRect area = trackRect().adjusted(-2, -2, 2, 3);
  KitPainting::paintLayer(painter, area, isEnabled() ? 1.0 : kDisabledOpacity, [&](QPainter& layer) {
    layer.fillPath(KitPainting::capsule(QRectF(trackRect())),
                   KitPainting::mix(Theme::color(Theme::textDisabled, this), Theme::color(Theme::accent, this), on));
    QPainterPath knob;
    knob.addEllipse(knobRect());
    KitPainting::drawShadow(layer, knob, Theme::shadow(), 1, QPointF(0, 0.5));
    layer.fillPath(knob, Theme::color(Theme::card, this));
  });
}

}  // namespace kestrune
