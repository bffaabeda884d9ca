/*
 * Builds a stage card inside a scroll area. A column with a stretch above and below centres the
 * card vertically. A row with zero-factor stretches on either side lets the card widen up to its
 * maximum. ProgressStageBadge paints its own tile and cached symbol. installStageCard puts a
 * finished card into a screen and routes Return and Enter to a default button.
 */
#include "ui/kit/progress_stage_card.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "ui/kit/kit_accessibility.hpp"
#include "ui/kit/kit_painting.hpp"
#include "ui/kit/surface_background.hpp"
#include "ui/kit/theme.hpp"

namespace kestrune {

ProgressStageBadge::ProgressStageBadge(std::string symbol, QWidget* parent)
    : QWidget(parent), symbol_(std::move(symbol)) {
  // Registers the kit's decoration accessibility interface for the badge class. The badge has a
  // fixed 56-point square size.
  KitAccessibility::install<ProgressStageBadge, KitAccessibility::DecorationInterface>();
  setFixedSize(kSide, kSide);
}

void ProgressStageBadge::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  // The tile fills the whole widget in surfaceSubtle, with continuous corners of radius 10.
  painter.fillPath(KitPainting::continuousRoundedRect(QRectF(rect()), kCornerRadius),
                   Theme::color(Theme::surfaceSubtle, this));
  const QPixmap icon = KitPainting::symbol(symbol_, kSymbolSize, Theme::color(Theme::accentForeground, this),
                                           FontWeight::medium, devicePixelRatioF());
  // Centres the 24-point symbol in the 56-point tile: (56 - 24) / 2 = 16 points in from each edge.
  painter.drawPixmap(QPointF((kSide - kSymbolSize) / 2, (kSide - kSymbolSize) / 2), icon);
}

ProgressStageCard::ProgressStageCard(std::string symbol, const QString& status, const QString& statusIdentifier,
                                     const QString& footnote, QWidget* progress, const QList<QWidget*>& actions,
                                     QWidget* parent)
    : QWidget(parent) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);

  // Unscrolled while the card fits the height; scroll bars only when it does not.
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName(QStringLiteral("kit.stage-card.scroll"));
  scroll_->setFrameShape(QFrame::NoFrame);
  // A resizable widget lets the centred content take the viewport's full size, so the stretches
  // have room to centre the card. Scroll bars appear only when the content's minimum size exceeds
  // the viewport.
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // The buttons take the keyboard, not the area around them.
  scroll_->setFocusPolicy(Qt::NoFocus);
  // The viewport is left unfilled so the background painted by the card's paintEvent shows through
  // it.
  scroll_->viewport()->setAutoFillBackground(false);
  outer->addWidget(scroll_);

  auto* centered = new QWidget();
  centered->setAutoFillBackground(false);
  auto* column = new QVBoxLayout(centered);
  column->setContentsMargins(kOuterPadding, kOuterPadding, kOuterPadding, kOuterPadding);
  column->setSpacing(0);
  // This stretch, together with the one added after the row, splits any spare height evenly above
  // and below the card.
  column->addStretch(1);

  card_ = new QWidget(centered);
  card_->setObjectName(QStringLiteral("kit.stage-card"));
  // A 420-point minimum means a narrower window gets a horizontal scroll bar instead of a squeezed
  // card.
  card_->setMinimumWidth(kMinimumCardWidth);
  card_->setMaximumWidth(kMaximumCardWidth);
  card_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  themedCard(card_);
  auto* items = new QVBoxLayout(card_);
  items->setContentsMargins(kCardPadding, kCardPadding, kCardPadding, kCardPadding);
  items->setSpacing(kItemSpacing);

  // The symbol string is moved into the badge; the parameter is not used after this.
  badge_ = new ProgressStageBadge(std::move(symbol), card_);
  items->addWidget(badge_, 0, Qt::AlignHCenter);

  status_ =
      new ThemedLabel(status, Theme::textPrimary, Theme::font(15, FontWeight::semibold, TextStyle::headline), card_);
  status_->setObjectName(statusIdentifier);
  status_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  status_->setWordWrap(true);
  items->addWidget(status_);

  // A null progress widget leaves its slot out entirely; null actions are skipped in the same way.
  if (progress != nullptr) items->addWidget(progress);

  // The row arrangement (horizontal, 12 apart) is given first and the stacked arrangement
  // (vertical, 8 apart) second.
  actions_ = new AdaptiveRow({Qt::Horizontal, kActionSpacing}, {Qt::Vertical, kStackedActionSpacing});
  for (QWidget* action : actions) {
    if (action != nullptr) actions_->addWidget(action);
  }
  items->addLayout(actions_);

  footnote_ = new ThemedLabel(footnote, Theme::textSecondary, Theme::Typography::supporting(), card_);
  footnote_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  footnote_->setWordWrap(true);
  items->addWidget(footnote_);

  // The card takes what width there is up to its maximum; the two sides share the rest.
  auto* row = new QHBoxLayout();
  row->setSpacing(0);
  // The card has stretch factor 1 and the sides 0, so extra width goes to the card first. The
  // sides share only what is left once the card reaches 620.
  row->addStretch(0);
  row->addWidget(card_, 1);
  row->addStretch(0);
  column->addLayout(row);
  column->addStretch(1);
  // The scroll area shows the centred widget only once the whole column has been built.
  scroll_->setWidget(centered);
  centered->setAutoFillBackground(false);
}

void ProgressStageCard::setStatus(const QString& status) { status_->setText(status); }

void ProgressStageCard::setFootnote(const QString& footnote) { footnote_->setText(footnote); }

void ProgressStageCard::focusStatus() { status_->setFocus(Qt::OtherFocusReason); }

void ProgressStageCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Fills the whole widget, behind the scroll area and its unfilled viewport, in the window
  // background colour.
  painter.fillRect(rect(), Theme::color(Theme::background, this));
}

std::array<QShortcut*, 2> installStageCard(QWidget* screen, ProgressStageCard* card, QAbstractButton* defaultButton) {
  // Gives the screen a new box layout, so the screen must not already have one.
  auto* layout = new QVBoxLayout(screen);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(card);
  // Return is the main keyboard key and Enter the keypad key; both should act alike.
  const std::array<QShortcut*, 2> keys{new QShortcut(QKeySequence(Qt::Key_Return), screen),
                                       new QShortcut(QKeySequence(Qt::Key_Enter), screen)};
  for (QShortcut* key : keys) {
    // A window shortcut fires from any focused widget in the screen's window, not just from the
    // screen.
    key->setContext(Qt::WindowShortcut);
    // QAbstractButton::click does nothing on a disabled button, so the keys follow the button's
    // enabled state.
    QObject::connect(key, &QShortcut::activated, defaultButton, &QAbstractButton::click);
  }
  return keys;
}

}  // namespace kestrune
