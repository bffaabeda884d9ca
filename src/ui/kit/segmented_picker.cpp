/*
 * Implements a segmented control. SegmentedPicker owns one SegmentButton per segment in a
 * fixed-size row and reads its selection through the binding's getter. A click calls choose(),
 * which writes through the setter and then re-reads, so the selection shown is whatever the getter
 * returns afterwards. The picker paints the track and, behind each segment, a chip at that
 * button's chipOpacity(); each button paints only its symbol and title. Every transition frame
 * repaints the picker, so the chip and the text colour fade together.
 */
#include "ui/kit/segmented_picker.hpp"

#include <QEnterEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QPainter>

#include <cmath>

#include "platform/l10n.hpp"
#include "ui/kit/kit_accessibility.hpp"
#include "ui/kit/kit_painting.hpp"
#include "ui/kit/theme.hpp"

namespace kestrune {

namespace {

constexpr int kTitlePadding = 10;
constexpr int kIconTitleSpacing = 5;

// Looks up the English text as a key through L10n and converts the result to a QString.
QString localized(std::string_view english) { return QString::fromStdString(L10n::string(english)); }

// The picker is a group named by its label, whose segments stay separate elements.
class PickerInterface : public QAccessibleWidget {
 public:
  explicit PickerInterface(SegmentedPicker* picker) : QAccessibleWidget(picker, QAccessible::Grouping) {}
  QString text(QAccessible::Text t) const override {
    // The value comes from the picker's own accessibleValue, which setAccessibleValue stores and
    // announces.
    if (t == QAccessible::Value) return static_cast<const SegmentedPicker*>(widget())->accessibleValue();
    return QAccessibleWidget::text(t);
  }
};

class SegmentInterface : public KitAccessibility::ElementInterface {
 public:
  // After the button role come callables: one gives the localized "Selected" or an empty string,
  // one gives the selection as a bool, and one clicks the segment.
  explicit SegmentInterface(SegmentButton* segment)
      : ElementInterface(segment, {QAccessible::Button,
                                   [segment] { return segment->isSelected() ? localized("Selected") : QString(); },
                                   [segment] { return segment->isSelected(); }, [segment] { segment->click(); }}) {}
};

}  // namespace

SegmentedPicker::SegmentedPicker(const QString& label, Binding selection, std::vector<Segment> segments,
                                 Presentation presentation, VeltraControlSize size, QWidget* parent)
    : QWidget(parent), binding_(std::move(selection)), presentation_(presentation), size_(size) {
  KitAccessibility::install<SegmentedPicker, PickerInterface>();
  KitAccessibility::install<SegmentButton, SegmentInterface>();
  setAccessibleName(label);
  // The picker always takes its own size.
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(kTrackPadding, kTrackPadding, kTrackPadding, kTrackPadding);
  row->setSpacing(kSegmentSpacing);
  // SetFixedSize keeps the picker at its layout's size hint. It resizes again whenever a segment's
  // hint changes, such as when the title weight changes on selection.
  row->setSizeConstraint(QLayout::SetFixedSize);
  for (Segment& segment : segments) {
    auto* button = new SegmentButton(std::move(segment), this);
    buttons_.push_back(button);
    row->addWidget(button, 0, Qt::AlignVCenter);
  }
  // refresh() runs setSelected, which starts transitions. Finishing them straight after means the
  // initial selection appears without a fade.
  refresh();
  // The first reading shows at once.
  for (SegmentButton* button : buttons_) button->transition_.finish();
}

SegmentButton* SegmentedPicker::segmentButton(int index) const {
  // An index out of range yields null instead of reading past the vector.
  return index >= 0 && index < count() ? buttons_[static_cast<std::size_t>(index)] : nullptr;
}

void SegmentedPicker::refresh() {
  // Without a getter the selection is an empty QVariant. Only a segment whose value compares equal
  // to it then shows as selected.
  selection_ = binding_.get ? binding_.get() : QVariant();
  // More than one segment can show as selected when their values compare equal.
  for (SegmentButton* button : buttons_) button->setSelected(button->segment().value == selection_);
}

void SegmentedPicker::setAccessibleValue(const QString& value) {
  // An unchanged value sends no accessibility event.
  if (value == accessibleValue_) return;
  accessibleValue_ = value;
  QAccessibleValueChangeEvent event(this, value);
  QAccessible::updateAccessibility(&event);
}

void SegmentedPicker::choose(const QVariant& value) {
  // Without a setter, refresh() re-reads an unchanged getter, so a click changes nothing shown.
  if (binding_.set) binding_.set(value);
  refresh();
}

void SegmentedPicker::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillPath(KitPainting::continuousRoundedRect(QRectF(rect()), kTrackRadius),
                   Theme::color(Theme::control, this));
  for (SegmentButton* button : buttons_) {
    const qreal opacity = button->chipOpacity();
    // At rest, unselected segments have opacity 0 and draw no chip.
    if (opacity <= 0) continue;
    const QRectF chip(button->geometry());
    const QPainterPath shape = KitPainting::continuousRoundedRect(chip, kChipRadius);
    // The opacity is set per chip, so the shadow, fill and border fade as one. The track is
    // already drawn at full opacity.
    painter.setOpacity(opacity);
    // Uses a soft shadow with blur 1, moved half a point down.
    KitPainting::drawShadow(painter, shape, Theme::shadow(), 1, QPointF(0, 0.5));
    painter.fillPath(shape, Theme::color(Theme::card, this));
    KitPainting::strokeInside(painter, chip, kChipRadius, Theme::color(Theme::border, this), 1);
  }
}

SegmentButton::SegmentButton(SegmentedPicker::Segment segment, SegmentedPicker* picker)
    : FocusRingControl(picker), picker_(picker), segment_(std::move(segment)), transition_(this) {
  setText(segment_.title);
  // Clearing the shortcut undoes any mnemonic that setText would take from an '&' in the title.
  setShortcut(QKeySequence());  // an ampersand in a title is drawn, not a shortcut
  setAccessibleName(segment_.title);
  // The tool tip shows the segment's help when present, and the title otherwise.
  setToolTip(segment_.help.value_or(segment_.title));
  // Tab focus only, so clicking a segment does not move the keyboard focus to it.
  setFocusPolicy(Qt::TabFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // The chip is drawn by the picker, so each frame repaints the picker (and this segment over it).
  transition_.setOnFrame([this] { picker_->update(); });
  // The segment only asks the picker to choose; its own selection changes when refresh() reads the
  // binding back.
  connect(this, &QAbstractButton::clicked, this, [this] { picker_->choose(segment_.value); });
}

qreal SegmentButton::chipOpacity() const {
  const qreal target = selected_ ? 1.0 : 0.0;
  // During a fade the opacity blends linearly from the start value to the target. For example, a
  // deselection from 1 at progress 0.4 gives 1 + (0 - 1) × 0.4 = 0.6.
  return transition_.isRunning() ? selectedFrom_ + (target - selectedFrom_) * transition_.progress() : target;
}

void SegmentButton::setSelected(bool selected) {
  if (selected == selected_) return;
  // Starting from the current opacity lets a reversal mid-fade continue from where the chip is,
  // instead of jumping.
  selectedFrom_ = chipOpacity();
  selected_ = selected;
  transition_.start();
  // Updating geometry lets the fixed-size row resize for the new title width.
  updateGeometry();  // the title's weight changes its width
  picker_->update();
}

bool SegmentButton::showsSymbol() const {
  return segment_.systemImage.has_value() && picker_->presentation() != SegmentedPicker::Presentation::titleOnly;
}

bool SegmentButton::showsTitle() const {
  // The title is hidden only in icon-only mode on a segment that has a symbol; a segment without a
  // symbol always shows its title.
  return picker_->presentation() != SegmentedPicker::Presentation::iconOnly || !segment_.systemImage.has_value();
}

qreal SegmentButton::symbolSize() const {
  // The symbol is 12 points when alone and 11 points next to a title.
  return picker_->presentation() == SegmentedPicker::Presentation::iconOnly ? 12 : 11;
}

QFont SegmentButton::titleFont() const {
  return Theme::font(12.5, selected_ ? FontWeight::semibold : FontWeight::medium, TextStyle::body);
}

QSize SegmentButton::sizeHint() const {
  const int height = SegmentedPicker::segmentHeight(picker_->controlSize());
  const QFontMetrics metrics(titleFont());
  int content = 0;
  if (showsSymbol()) content += static_cast<int>(std::ceil(symbolSize()));
  if (showsTitle()) {
    if (content > 0) content += kIconTitleSpacing;
    content += KitPainting::textWidth(titleFont(), segment_.title);
  }
  const bool iconOnly = picker_->presentation() == SegmentedPicker::Presentation::iconOnly;
  // For example, an 11-point symbol, 5 points of spacing, a 50-point title and 10 points of
  // padding on each side give 86.
  int width = content + (iconOnly ? 0 : 2 * kTitlePadding);
  // An icon-only segment is at least 2 points wider than it is tall, whatever its symbol size.
  if (iconOnly) width = std::max(width, height + 2);
  // The height is never less than the title font's line height.
  return {width, std::max(height, metrics.height())};
}

QColor SegmentButton::foreground() const {
  const QColor primary = Theme::color(Theme::textPrimary, this);
  // Hover shows the primary colour at once. Otherwise the colour blends from secondary to primary
  // along with the chip's fade.
  if (hovering_) return primary;
  return KitPainting::mix(Theme::color(Theme::textSecondary, this), primary, chipOpacity());
}

void SegmentButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  const QColor color = foreground();
  const QFont font = titleFont();
  const QFontMetrics metrics(font);
  const int symbolWidth = showsSymbol() ? static_cast<int>(std::ceil(symbolSize())) : 0;
  const int spacing = showsSymbol() && showsTitle() ? kIconTitleSpacing : 0;
  const bool iconOnly = picker_->presentation() == SegmentedPicker::Presentation::iconOnly;
  const int padding = iconOnly ? 0 : kTitlePadding;
  QString title;
  if (showsTitle()) {
    // The title is cut to the space left after padding, symbol and spacing; that space is clamped
    // at 0.
    title = KitPainting::fitted(font, segment_.title, std::max(0, width() - 2 * padding - symbolWidth - spacing));
  }
  const int titleWidth = title.isEmpty() ? 0 : KitPainting::textWidth(font, title);
  // Centres the symbol-and-title group. For example, width 86 and content 66 give x = 10.
  qreal x = std::round((width() - (symbolWidth + spacing + titleWidth)) / 2.0);
  if (showsSymbol()) {
    painter.drawPixmap(
        QPointF(x, std::round((height() - symbolSize()) / 2.0)),
        KitPainting::symbol(*segment_.systemImage, symbolSize(), color, FontWeight::medium, devicePixelRatioF()));
    x += symbolWidth + spacing;
  }
  // An empty or fully cut title draws nothing, so an icon-only segment paints just its symbol.
  if (titleWidth > 0) {
    painter.setFont(font);
    painter.setPen(color);
    painter.drawText(QRectF(x, 0, titleWidth + 1, height()), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                     title);
  }
}

bool SegmentButton::hitButton(const QPoint& pos) const {
  // Only presses inside the chip's rounded shape count as hits. The half-point offset tests the
  // pixel's centre, not its corner.
  return KitPainting::continuousRoundedRect(QRectF(rect()), SegmentedPicker::kChipRadius)
      .contains(QPointF(pos) + QPointF(0.5, 0.5));
}

void SegmentButton::enterEvent(QEnterEvent* event) {
  // A disabled segment never becomes hovered.
  hovering_ = isEnabled();
  update();
  // The base class is called after the hover flag is set, so its own handling sees the new state.
  QAbstractButton::enterEvent(event);
}

void SegmentButton::leaveEvent(QEvent* event) {
  // Leaving always clears the hover, whatever the enabled state.
  hovering_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

}  // namespace kestrune
