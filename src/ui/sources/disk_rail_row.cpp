/*
 * Builds each entry of the picker's rail from a RemovableDisk. SourceTexts turns the disk into a
 * symbol name, a supporting line, a size and an optional condition. DiskRailRow lays these out as
 * labels that ignore the mouse, and PickerRailRow wraps that content in a focusable button that
 * paints its own rounded fill. The fill depends on selected_, hovering_ and the pressed state.
 * Enter and leave save the old fill in fillFrom_ before changing hovering_, so paintEvent can
 * blend from it while the transition runs.
 */
#include "ui/sources/disk_rail_row.hpp"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <variant>

#include "catalog/byte_count_text.hpp"
#include "catalog/card_condition_text.hpp"
#include "platform/l10n.hpp"
#include "ui/kit/eliding_label.hpp"
#include "ui/kit/kit_painting.hpp"
#include "ui/kit/safe_display_text.hpp"
#include "ui/kit/theme.hpp"
#include "ui/kit/themed_label.hpp"

namespace kestrune {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// Gives the protective-copy descriptor only for a file source whose kind holds that alternative. A
// card, which has no fileSource, or a disk image gives nullptr, and symbol, supporting and
// condition use this to tell the three kinds apart.
const FileSourceDescriptor::ProtectiveCopy* copyOf(const RemovableDisk& disk) {
  if (!disk.fileSource) return nullptr;
  return std::get_if<FileSourceDescriptor::ProtectiveCopy>(&disk.fileSource->kind);
}

// A drawn symbol that screen readers skip.
QLabel* symbolLabel(const std::string& symbol, qreal points, int side, QWidget* parent) {
  auto* label = new QLabel(parent);
  // The square side keeps the icon column at one width, for example 20 by 20 around a 15-point
  // symbol in the rail row.
  label->setFixedSize(side, side);
  label->setAlignment(Qt::AlignCenter);
  label->setPixmap(KitPainting::symbol(symbol, points, Theme::color(Theme::accentForeground, parent),
                                       FontWeight::regular, parent->devicePixelRatioF()));
  label->setAccessibleName(QString());
  return label;
}

}  // namespace

namespace SourceTexts {

std::string symbol(const RemovableDisk& disk) {
  // File sources are checked before isRemovable, so a file source always gets a file symbol,
  // whatever its isRemovable says.
  if (disk.fileSource) return copyOf(disk) != nullptr ? "shippingbox" : "doc.zipper";
  return disk.isRemovable ? "sdcard" : "internaldrive";
}

std::string supporting(const RemovableDisk& disk) {
  if (disk.fileSource) return L10n::string(copyOf(disk) != nullptr ? "Protective copy" : "Disk image");
  // A card whose media name is "Card" and whose id is "d2" gives "Card · d2"; callers pass it
  // through safeDisplayText before showing it.
  return disk.mediaName + " \u00B7 " + disk.id;
}

std::string size(const RemovableDisk& disk) { return ByteCountText::file(disk.sizeBytes); }

std::optional<std::string> condition(const RemovableDisk& disk) {
  const auto* copy = copyOf(disk);
  if (copy == nullptr) return std::nullopt;
  return CardConditionText::describe(copy->summary);
}

}  // namespace SourceTexts

// With stacksSize false, the texts get one line each and the size sits at the end of the
// supporting line. With it true, names and supporting lines get three lines, the condition four,
// and the size moves to the bottom of the column.
DiskRailRow::DiskRailRow(const RemovableDisk& disk, bool stacksSize, QWidget* parent) : QWidget(parent) {
  setToolTip(safeToolTipText(q(disk.displayName())));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  auto* icon = symbolLabel(SourceTexts::symbol(disk), 15, 20, this);
  row->addWidget(icon, 0, Qt::AlignTop);

  auto* column = new QVBoxLayout;
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(1);
  name_ = new ElidingLabel(safeDisplayText(q(disk.displayName())), Theme::textPrimary,
                           Theme::font(13, FontWeight::semibold, TextStyle::body), stacksSize ? 3 : 1, Qt::ElideRight,
                           this);
  name_->setObjectName(QStringLiteral("rail.row.name"));
  column->addWidget(name_);

  auto* sizeLabel = new ThemedLabel(q(SourceTexts::size(disk)), Theme::textSecondary,
                                    KitPainting::systemFont(11.5, FontWeight::regular), this);
  sizeLabel->setObjectName(QStringLiteral("rail.row.size"));
  sizeLabel->setTextFormat(Qt::PlainText);
  // A fixed policy keeps the size whole while the supporting text beside it, whose horizontal
  // policy is Ignored, shrinks and elides instead.
  sizeLabel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  size_ = sizeLabel;

  supporting_ = new ElidingLabel(safeDisplayText(q(SourceTexts::supporting(disk))), Theme::textSecondary,
                                 Theme::Typography::supporting(), stacksSize ? 3 : 1, Qt::ElideRight, this);
  supporting_->setObjectName(QStringLiteral("rail.row.supporting"));
  supporting_->setMinimumWidth(0);
  supporting_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  auto* supportingRow = new QHBoxLayout;
  supportingRow->setContentsMargins(0, 0, 0, 0);
  supportingRow->setSpacing(6);
  supportingRow->addWidget(supporting_, 1, Qt::AlignBaseline);
  // The size label goes into exactly one layout: here when unstacked, or at the end of the column
  // when stacked.
  if (!stacksSize) supportingRow->addWidget(sizeLabel, 0, Qt::AlignBaseline);
  column->addLayout(supportingRow);

  if (const auto condition = SourceTexts::condition(disk)) {
    condition_ = new ElidingLabel(q(*condition), Theme::textSecondary, KitPainting::systemFont(11, FontWeight::regular),
                                  stacksSize ? 4 : 1, Qt::ElideRight, this);
    condition_->setObjectName(QStringLiteral("rail.row.condition"));
    condition_->setToolTip(safeToolTipText(q(*condition)));
    condition_->setMinimumWidth(0);
    condition_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    column->addWidget(condition_);
  }
  if (stacksSize) column->addWidget(sizeLabel, 0, Qt::AlignLeft);
  row->addLayout(column, 1);
  // A zero minimum and the Ignored policy make a long name elide rather than widen the rail.
  name_->setMinimumWidth(0);
  name_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  // The whole row answers clicks: its texts hand them to the row's button.
  for (QWidget* child : findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
}

// The content ignores the mouse so that clicks and hover land on this button.
PickerRailRow::PickerRailRow(const RemovableDisk& disk, bool isSelected, bool stacksSize, QWidget* parent)
    : FocusRingControl(parent),
      diskID_(disk.id),
      selected_(isSelected),
      content_(new DiskRailRow(disk, stacksSize, this)),
      transition_(this) {
  setObjectName(QStringLiteral("workflow.picker.row"));
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_Hover);
  setToolTip(content_->toolTip());
  setAccessibleName(safeDisplayText(q(disk.displayName())));
  // The row is not checkable, so this description is what tells screen readers the selection
  // state.
  setAccessibleDescription(q(L10n::string(isSelected ? "Selected" : "Not selected")));
  setCheckable(false);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(10, 8, 10, 8);
  layout->addWidget(content_);
  content_->setAttribute(Qt::WA_TransparentForMouseEvents);
  setSizePolicy(QSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed));
  // Seeding fillFrom_ with the first fill makes a transition that starts before any hover begin
  // from the right colour.
  fillFrom_ = fill();
}

QColor PickerRailRow::fill() const {
  if (selected_) return Theme::color(Theme::accentTint, this);
  if (hovering_ || isDown()) return Theme::color(Theme::control, this);
  return Qt::transparent;
}

QSize PickerRailRow::sizeHint() const { return layout()->sizeHint(); }

// A 40-pixel minimum width lets the rail squeeze the row, while the height still comes from the
// layout.
QSize PickerRailRow::minimumSizeHint() const { return {40, layout()->minimumSize().height()}; }

void PickerRailRow::changeEvent(QEvent* event) {
  FocusRingControl::changeEvent(event);
  if (event->type() != QEvent::EnabledChange) return;
  // The texts dim with the chrome.
  if (isEnabled()) {
    content_->setGraphicsEffect(nullptr);
  } else {
    // Setting a new effect replaces the widget's old one, so repeated disable and enable cycles do
    // not stack effects.
    auto* effect = new QGraphicsOpacityEffect(content_);
    effect->setOpacity(kDisabledOpacity);
    content_->setGraphicsEffect(effect);
  }
}

void PickerRailRow::enterEvent(QEnterEvent* event) {
  // fillFrom_ is read before hovering_ changes, so it holds the colour shown before the hover.
  fillFrom_ = fill();
  hovering_ = true;
  // A selected row shows the tint whether or not it is hovered, so it has nothing to animate.
  if (!selected_) transition_.start();
  FocusRingControl::enterEvent(event);
}

void PickerRailRow::leaveEvent(QEvent* event) {
  fillFrom_ = fill();
  hovering_ = false;
  if (!selected_) transition_.start();
  FocusRingControl::leaveEvent(event);
}

void PickerRailRow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The chrome dims by the same 0.45 that the content's opacity effect uses.
  if (!isEnabled()) painter.setOpacity(kDisabledOpacity);
  const QPainterPath shape = KitPainting::continuousRoundedRect(QRectF(rect()), kCornerRadius);
  painter.setClipPath(shape);
  const QColor target = fill();
  // While the transition runs, the colour is blended from fillFrom_ toward the present fill by its
  // progress.
  const QColor shown = transition_.isRunning() ? KitPainting::mix(fillFrom_, target, transition_.progress()) : target;
  if (shown.alpha() > 0) painter.fillPath(shape, shown);
  // The 2-pixel accent bar on the left edge is clipped by the rounded shape, so its ends follow
  // the corners.
  if (selected_) painter.fillRect(QRectF(0, 0, kSelectionBarWidth, height()), Theme::color(Theme::accent, this));
}

}  // namespace kestrune
