/*
 * Shows the focused photo's details in a two-page stacked layout: a hint page while nothing has
 * the focus, and a scrolling page with the picture, name, Select pill, condition card, Preview and
 * Open buttons, and detail rows. The bridge's changed signal runs refresh() for the properties
 * that alter what is shown. Every other property only re-reads the gate on the two buttons.
 * refresh() reads the model each time, rebuilds the detail rows from scratch and ends by placing
 * the name and pill, which resizeEvent also does. The pill's click toggles the shown photo's
 * selection, the only change made to the model.
 */
#include "ui/results/results_inspector.hpp"

#include <QBoxLayout>
#include <QEnterEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QStackedLayout>

#include "catalog/result_condition.hpp"
#include "catalog/results_inspector_details.hpp"
#include "platform/l10n.hpp"
#include "ui/base/model_bridge.hpp"
#include "ui/kit/date_text.hpp"
#include "ui/kit/kit_accessibility.hpp"
#include "ui/kit/kit_painting.hpp"
#include "ui/kit/safe_display_text.hpp"
#include "ui/kit/section_label.hpp"
#include "ui/kit/symbol_mark.hpp"
#include "ui/kit/theme.hpp"
#include "ui/kit/themed_label.hpp"
#include "ui/kit/veltra_button.hpp"
#include "ui/results/inspector_thumbnail.hpp"

namespace kestrune {

namespace {

// loc looks the English text up through L10n and converts it; q converts a std::string, which
// fromStdString reads as UTF-8.
QString loc(std::string_view english) { return QString::fromStdString(L10n::string(english)); }
QString q(const std::string& s) { return QString::fromStdString(s); }

// The condition card: a rounded fill in the condition's colour at its opacity.
class ConditionCard final : public QWidget {
 public:
  using QWidget::QWidget;
  // Stores the token and opacity, then schedules a repaint; paintEvent multiplies the theme
  // colour's own alpha by the opacity, so an opaque warning colour at 0.12 fills at alpha 0.12.
  void setFill(ColorToken token, qreal opacity) {
    token_ = token;
    opacity_ = opacity;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = Theme::color(token_, this);
    fill.setAlphaF(fill.alphaF() * opacity_);
    QPainterPath shape;
    // Radius 8 on both axes gives the card its rounded corners; the path is filled with no
    // outline.
    shape.addRoundedRect(QRectF(rect()), 8, 8);
    painter.fillPath(shape, fill);
  }

 private:
  // Until setFill is called the card paints the subtle surface at full opacity, the same fill as
  // the intact and not-checked looks.
  ColorToken token_ = Theme::surfaceSubtle;
  qreal opacity_ = 1;
};

// Symbol name, colour tokens for the icon, the title text and the card fill, and the opacity
// applied to that fill.
struct ConditionLook {
  const char* symbol;
  ColorToken icon;
  ColorToken title;
  ColorToken fill;
  qreal fillOpacity;
};

// Intact keeps a plain card, while partial and unreadable tint it with their warning or error
// colour at 12% and 10%. notChecked breaks out of the switch, as any unlisted value would, and
// gets the clock look with a secondary-coloured icon.
ConditionLook lookOf(ResultCondition condition) {
  switch (condition) {
    case ResultCondition::looksIntact:
      return {"checkmark.circle", Theme::textPrimary, Theme::textPrimary, Theme::surfaceSubtle, 1};
    case ResultCondition::partial:
      return {"exclamationmark.triangle", Theme::warning, Theme::warning, Theme::warning, 0.12};
    case ResultCondition::couldNotBeRead:
      return {"xmark.circle", Theme::error, Theme::error, Theme::error, 0.1};
    case ResultCondition::notChecked:
      break;
  }
  return {"clock", Theme::textSecondary, Theme::textPrimary, Theme::surfaceSubtle, 1};
}

// Body-style theme font at the given size and weight, used for the pill, hint and row labels.
QFont sans(qreal size, FontWeight weight) { return Theme::font(size, weight, TextStyle::body); }

}  // namespace

// ---- Select pill ----

SelectPill::SelectPill(QWidget* parent) : FocusRingControl<QAbstractButton>(parent) {
  setObjectName(QStringLiteral("results.inspector.select"));
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  // The accessible name stays "Select" in both states; the state itself is carried by the
  // accessible description that setSelectedLook sets.
  setAccessibleName(loc("Select"));
  setSelectedLook(false);
}

// The text changes width between "Select" and "Selected", so updateGeometry makes layouts ask
// sizeHint again; placeNameAndPill's fit test also reads that hint.
void SelectPill::setSelectedLook(bool selected) {
  selected_ = selected;
  setText(selected ? loc("Selected") : loc("Select"));
  setAccessibleDescription(selected ? loc("Selected") : loc("Not selected"));
  updateGeometry();
  update();
}

// Width is 9 px of padding on each side plus the text, and a selected pill adds a 9 px check and a
// 4 px gap. For example, 40 px of text gives 58 unselected and 71 selected. The height holds the
// font within a 24 px base.
QSize SelectPill::sizeHint() const {
  const QFont font = sans(11.5, FontWeight::medium);
  int width = 9 + KitPainting::textWidth(font, text()) + 9;
  if (selected_) width += 9 + 4;
  return {width, Theme::heightHoldingText(24, font)};
}

// Hover state only chooses the fill colour in paintEvent; enter and leave both repaint and then
// pass the event on.
void SelectPill::enterEvent(QEnterEvent* event) {
  hovering_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void SelectPill::leaveEvent(QEvent* event) {
  hovering_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

void SelectPill::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // A pressed pill is drawn at 85% opacity.
  if (isDown()) painter.setOpacity(0.85);
  // Insetting by half a pixel keeps the 1 px border on pixel centres, and a radius of half the
  // height turns the rectangle into a capsule.
  const QRectF capsule = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  const qreal radius = capsule.height() / 2;
  // Accent when selected, otherwise the hover colour under the pointer, otherwise the card colour.
  // The border is drawn only when unselected.
  const QColor fill = Theme::color(selected_ ? Theme::accent : hovering_ ? Theme::controlHover : Theme::card, this);
  painter.setPen(selected_ ? QPen(Qt::NoPen) : QPen(Theme::color(Theme::border, this), 1));
  painter.setBrush(fill);
  painter.drawRoundedRect(capsule, radius, radius);
  const QColor ink = Theme::color(selected_ ? Theme::onAccent : Theme::textPrimary, this);
  // Drawing starts at the same 9 px padding that sizeHint counts. The check is a 9 px square
  // centred vertically, and the text rect stops 9 px before the right edge.
  qreal x = 9;
  if (selected_) {
    const QPixmap check = KitPainting::symbol("checkmark", 9, ink, FontWeight::heavy, devicePixelRatioF());
    painter.drawPixmap(QRectF(x, (height() - 9) / 2.0, 9, 9), check, QRectF(check.rect()));
    x += 9 + 4;
  }
  painter.setFont(sans(11.5, FontWeight::medium));
  painter.setPen(ink);
  painter.drawText(QRectF(x, 0, width() - x - 9, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}

// ---- Inspector ----

ResultsInspector::ResultsInspector(ModelBridge& bridge, std::function<void()> onQuickLook, std::function<void()> onOpen,
                                   QWidget* parent)
    : QWidget(parent), bridge_(bridge), onQuickLook_(std::move(onQuickLook)), onOpen_(std::move(onOpen)) {
  setObjectName(QStringLiteral("results.inspector"));
  // The hint is added first and the scroll area second; refresh switches between them with
  // setCurrentWidget.
  pages_ = new QStackedLayout(this);
  hint_ = makeHint();
  pages_->addWidget(hint_);
  scroll_ = new QScrollArea(this);
  // A stop of its own, so that the keys scroll the details at large text. Marked before anything
  // asks for its accessible description, which the toolkit keeps once made.
  KitAccessibility::exposeAsPane(scroll_);
  scroll_->setObjectName(QStringLiteral("results.inspector.details"));
  scroll_->setAccessibleName(loc("Details"));
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->viewport()->setAutoFillBackground(false);
  scroll_->setWidget(makeDetails());
  scroll_->widget()->setAutoFillBackground(false);
  pages_->addWidget(scroll_);
  // These properties change the shown photo or its content, so they rebuild the whole page.
  connect(&bridge_, &ModelBridge::changed, this, [this](ModelProperty property) {
    switch (property) {
      case ModelProperty::focusedResultID:
      case ModelProperty::displayedFilesCache:
      case ModelProperty::files:
      case ModelProperty::meta:
      case ModelProperty::selection:
      case ModelProperty::previewCacheRevision:
      case ModelProperty::currentSourceMap:
      case ModelProperty::isScanning:
      case ModelProperty::isRecovering:
        refresh();
        break;
      default:
        // The action gates depend on many flags; they are cheap to read again.
        if (quickLook_ != nullptr && shownID_) {
          const AppModel& m = bridge_.model();
          const bool enabled = m.canStartMediaWork() && m.canContinueResultFileAction();
          quickLook_->setEnabled(enabled);
          open_->setEnabled(enabled);
        }
        break;
    }
  });
  // Picks the starting page and fills it from the model's current focus.
  refresh();
}

QWidget* ResultsInspector::makeHint() {
  auto* hint = new QWidget(this);
  hint->setObjectName(QStringLiteral("results.inspector.hint"));
  // Equal stretches above and below centre the symbol and the wrapped text vertically; the page's
  // accessible name reuses the label text.
  auto* column = new QVBoxLayout(hint);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(8);
  column->addStretch(1);
  column->addWidget(new SymbolMark("photo", 18, Theme::textSecondary, FontWeight::regular, hint), 0, Qt::AlignHCenter);
  auto* label = new ThemedLabel(loc("Select a photo to see its details."), Theme::textSecondary,
                                sans(12.5, FontWeight::regular), hint);
  label->setAlignment(Qt::AlignHCenter);
  label->setWordWrap(true);
  column->addWidget(label);
  column->addStretch(1);
  hint->setAccessibleName(label->text());
  return hint;
}

QWidget* ResultsInspector::makeDetails() {
  // Made without a parent: setWidget in the constructor hands it to the scroll area. From top to
  // bottom the page holds the picture, name row, condition card, buttons and detail rows, with a
  // final stretch taking any spare height.
  auto* details = new QWidget;
  auto* column = new QVBoxLayout(details);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(12);

  thumbnail_ = new InspectorThumbnail(details);
  column->addWidget(thumbnail_);

  auto* nameHolder = new QWidget(details);
  nameRow_ = new QBoxLayout(QBoxLayout::LeftToRight, nameHolder);
  nameRow_->setContentsMargins(0, 0, 0, 0);
  nameRow_->setSpacing(8);
  name_ =
      new ThemedLabel({}, Theme::textPrimary, Theme::monoFont(12.5, FontWeight::medium, TextStyle::body), nameHolder);
  name_->setObjectName(QStringLiteral("results.inspector.name"));
  name_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  pill_ = new SelectPill(nameHolder);
  // Ignored while nothing is shown; the pill's look is not set here but by the refresh that a
  // selection change runs.
  connect(pill_, &QAbstractButton::clicked, this, [this] {
    if (!shownID_) return;
    bridge_.model().toggle(*shownID_);
  });
  column->addWidget(nameHolder);

  auto* card = new ConditionCard(details);
  condition_ = card;
  card->setObjectName(QStringLiteral("results.inspector.condition"));
  auto* cardColumn = new QVBoxLayout(card);
  cardColumn->setContentsMargins(10, 10, 10, 10);
  cardColumn->setSpacing(4);
  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(6);
  // The icon is not kept in a member; refresh finds it again by its object name.
  conditionIcon_ = nullptr;
  auto* icon = new SymbolMark("clock", 12, Theme::textSecondary, FontWeight::semibold, card);
  icon->setObjectName(QStringLiteral("results.inspector.condition-icon"));
  titleRow->addWidget(icon, 0, Qt::AlignVCenter);
  conditionTitle_ = new ThemedLabel({}, Theme::textPrimary, sans(12.5, FontWeight::semibold), card);
  titleRow->addWidget(conditionTitle_, 1);
  cardColumn->addLayout(titleRow);
  conditionDetail_ = new ThemedLabel({}, Theme::textSecondary, Theme::Typography::supporting(), card);
  conditionDetail_->setWordWrap(true);
  cardColumn->addWidget(conditionDetail_);
  // Stays in the card but is shown only when refresh finds that the photo has bytes in unreadable
  // regions.
  conditionMissing_ = new ThemedLabel(loc("Part of this photo sits where the card could not be read."),
                                      Theme::textSecondary, Theme::Typography::supporting(), card);
  conditionMissing_->setWordWrap(true);
  cardColumn->addWidget(conditionMissing_);
  column->addWidget(card);

  auto* buttons = new QVBoxLayout;
  buttons->setSpacing(6);
  quickLook_ = new VeltraButton(loc("Preview"), SecondaryButtonStyle{VeltraControlSize::compact}, details);
  quickLook_->setObjectName(QStringLiteral("results.quick-look"));
  quickLook_->setSymbol("eye");
  quickLook_->setToolTip(loc("Preview this photo at full size."));
  // Expanding width lets both buttons fill the column at the same width.
  quickLook_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // The key cap shows the key the grid uses for Quick Look; it is not a shortcut of this button. It
  // is part of the button's label, centred with the symbol and the title, so it is measured with
  // them at every text size instead of lying over the title.
  quickLook_->setKeyCap(loc("Space"));
  connect(quickLook_, &QAbstractButton::clicked, this, [this] {
    if (onQuickLook_) onQuickLook_();
  });
  open_ = new VeltraButton(loc("Open"), SecondaryButtonStyle{VeltraControlSize::compact}, details);
  open_->setObjectName(QStringLiteral("results.open"));
  open_->setSymbol("arrow.up.forward.app");
  open_->setToolTip(loc("Open this photo in its default app."));
  open_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  connect(open_, &QAbstractButton::clicked, this, [this] {
    if (onOpen_) onOpen_();
  });
  buttons->addWidget(quickLook_);
  buttons->addWidget(open_);
  column->addLayout(buttons);

  auto* detailColumn = new QVBoxLayout;
  detailColumn->setSpacing(6);
  detailColumn->addWidget(new SectionLabel(loc("Details"), details));
  rows_ = new QVBoxLayout;
  rows_->setSpacing(6);
  detailColumn->addLayout(rows_);
  column->addLayout(detailColumn);
  column->addStretch(1);
  return details;
}

bool ResultsInspector::showsHint() const { return pages_->currentWidget() == hint_; }

QString ResultsInspector::conditionTitle() const { return conditionTitle_->text(); }

std::vector<std::pair<QString, QString>> ResultsInspector::detailRows() const { return shownRows_; }

void ResultsInspector::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeNameAndPill();
}

// The 24 px matches the details page's 12 px margins on each side. The name shares the pill's row
// when its width plus the 8 px spacing plus the pill's hint fits. For example, at width 280 a 170
// px name and a 71 px pill need 249 of 256 px and stay on one row, while a 180 px name needs 259
// and the pill goes below it.
void ResultsInspector::placeNameAndPill() {
  const int available = width() - 24;
  const int nameWidth = KitPainting::textWidth(name_->font(), name_->text());
  const bool fits = nameWidth + 8 + pill_->sizeHint().width() <= available;
  while (nameRow_->count() > 0) delete nameRow_->takeAt(0);
  nameOnPillRow_ = fits;
  if (fits) {
    nameRow_->setDirection(QBoxLayout::LeftToRight);
    name_->setWordWrap(false);
    nameRow_->addWidget(name_, 0, Qt::AlignBaseline);
    nameRow_->addStretch(1);
    nameRow_->addWidget(pill_, 0, Qt::AlignVCenter);
  } else {
    nameRow_->setDirection(QBoxLayout::TopToBottom);
    name_->setWordWrap(true);
    nameRow_->addWidget(name_);
    nameRow_->addWidget(pill_, 0, Qt::AlignLeft);
  }
}

// With no focused result the hint is shown. The thumbnail is swapped for a new one only when
// leaving the details page, so repeated empty refreshes create nothing.
void ResultsInspector::refresh() {
  AppModel& m = bridge_.model();
  const SharedRecoveredFile file = m.focusedResult();
  if (!file) {
    shownID_.reset();
    // Leaving the photo column ends its pending picture request.
    if (pages_->currentWidget() != hint_) {
      auto* oldThumbnail = thumbnail_;
      auto* replacement = new InspectorThumbnail(oldThumbnail->parentWidget());
      // The layout hands back the old widget's item: ours to delete.
      delete oldThumbnail->parentWidget()->layout()->replaceWidget(oldThumbnail, replacement);
      delete oldThumbnail;
      thumbnail_ = replacement;
    }
    pages_->setCurrentWidget(hint_);
    return;
  }
  shownID_ = file->id;
  pages_->setCurrentWidget(scroll_);

  // meta stays null when the model has no metadata map or the map has no entry for this photo.
  const FileMeta* meta = nullptr;
  if (const auto& map = m.meta()) {
    if (auto found = map->find(file->id); found != map->end()) meta = &found->second;
  }
  const ResultCondition condition = resultCondition(meta);
  // True only with a source map present and copyMap returning true for this file.
  const bool missingBytes = m.currentSourceMap() && AppModel::copyMap(*m.currentSourceMap(), *file);
  // Only a protective copy carries a map of the card's unreadable regions.
  const bool isProtectiveCopy = m.currentSourceMap().has_value();

  thumbnail_->update(*file, m.thumbnailer(), m.previewCacheRevision());
  // A photo whose condition was not checked is drawn at 60% opacity.
  thumbnail_->setContentOpacity(condition == ResultCondition::notChecked ? 0.6 : 1.0);

  setSafeLabelText(*name_, q(file->suggestedName()));
  pill_->setSelectedLook(m.selection().contains(file->id));

  const ConditionLook look = lookOf(condition);
  // condition_ was created as a ConditionCard in makeDetails, which is what this cast relies on.
  static_cast<ConditionCard*>(condition_)->setFill(look.fill, look.fillOpacity);
  if (auto* icon = condition_->findChild<QWidget*>(QStringLiteral("results.inspector.condition-icon")))
    static_cast<SymbolMark*>(icon)->set(look.symbol, look.icon);
  conditionTitle_->setText(q(title(condition)));
  conditionTitle_->setColorToken(look.title);
  conditionDetail_->setText(q(detail(condition)));
  conditionMissing_->setVisible(missingBytes);
  // Screen readers hear the title and the detail as one name, joined by ". ".
  condition_->setAccessibleName(conditionTitle_->text() + QStringLiteral(". ") + conditionDetail_->text());

  // The same two model gates the constructor's default branch reads.
  const bool enabled = m.canStartMediaWork() && m.canContinueResultFileAction();
  quickLook_->setEnabled(enabled);
  open_->setEnabled(enabled);

  // The rows come from the file, its metadata, the copy and missing-byte flags, the locale name
  // and the current time zone.
  const auto rows = ResultsInspectorDetails::rows(*file, meta, isProtectiveCopy, missingBytes, DateText::localeName(),
                                                  ResultsInspectorDetails::currentTimeZone());
  // Takes items until the layout is empty, deleting each row widget and its item. shownRows_ is
  // then rebuilt in the same order as the new rows.
  while (QLayoutItem* item = rows_->takeAt(0)) {
    if (QWidget* w = item->widget()) delete w;
    delete item;
  }
  shownRows_.clear();
  // Uses the rows layout's parent widget, and the scroll area's page if it has none.
  auto* holder = rows_->parentWidget() ? rows_->parentWidget() : scroll_->widget();
  for (const ResultsDetailRow& row : rows) {
    auto* line = new QWidget(holder);
    auto* h = new QHBoxLayout(line);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(12);
    auto* label = new ThemedLabel(q(row.label), Theme::textSecondary, sans(12, FontWeight::regular), line);
    const QFont valueFont = row.monospaced ? Theme::monoFont(11, FontWeight::regular, TextStyle::body)
                                           : KitPainting::systemFont(12, FontWeight::regular);
    auto* value = new ThemedLabel({}, Theme::textPrimary, valueFont, line);
    // Names, folders, camera model and serial come from the card.
    setSafeLabelText(*value, q(row.value));
    value->setWordWrap(true);
    value->setAlignment(Qt::AlignRight | Qt::AlignTop);
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    h->addWidget(label, 0, Qt::AlignTop);
    h->addSpacing(8);
    h->addWidget(value, 1);
    // Each row's object name is its label text, and its tooltip is the help text when there is
    // one; an empty string clears any earlier tooltip.
    line->setObjectName(q(row.label));
    line->setToolTip(row.help ? safeToolTipText(q(*row.help)) : QString());
    line->setAccessibleName(label->text() + QStringLiteral(": ") + value->text());
    rows_->addWidget(line);
    shownRows_.emplace_back(label->text(), value->text());
  }
  // The name text may have changed, so the one-row or stacked arrangement is chosen again.
  placeNameAndPill();
}

}  // namespace kestrune
