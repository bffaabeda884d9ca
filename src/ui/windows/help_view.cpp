/*
 * Builds and runs the guide window: HelpView makes its widgets from a HelpViewState and never
 * keeps what it shows anywhere else. Every user action, whether a row click, a menu pick, a paging
 * button or key, a search edit or a search focus change, first writes to the state and then calls
 * refresh. refresh reads the matching topics and the shown topic back, then sets visibility,
 * selection, the menu, the article page and which shortcuts are enabled. build can run again when
 * the arrangement switches: it discards the old body, builds new widgets around the same state_,
 * and refreshes. showHelpWindow keeps at most one window through a guarded pointer, and
 * makeGuideAction opens it from the Help key.
 */
#include "ui/windows/help_view.hpp"

#include <QAccessible>
#include <QAction>
#include <QComboBox>
#include <QFocusEvent>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "platform/l10n.hpp"
#include "shell/app_metadata.hpp"
#include "ui/base/appearance_bridge.hpp"
#include "ui/base/screen_fit.hpp"
#include "ui/base/themed_window_styler.hpp"
#include "ui/base/window_close_keys.hpp"
#include "ui/kit/hairline_divider.hpp"
#include "ui/kit/kit_accessibility.hpp"
#include "ui/kit/section_label.hpp"
#include "ui/kit/symbol_icons.hpp"
#include "ui/kit/themed_label.hpp"
#include "ui/kit/veltra_button.hpp"
#include "ui/kit/veltra_focus_ring.hpp"
#include "ui/windows/help_view_internal.hpp"
#include "ui/windows/kestrune_help_block_view.hpp"

namespace kestrune {

namespace {

// Qt reads the std::string as UTF-8.
QString qs(const std::string& text) { return QString::fromStdString(text); }
// The English text is both what is passed to the localization lookup and the key it is looked up
// by; the result is converted with qs.
QString ui(const char* english) { return qs(L10n::string(english, L10n::Table::localizable)); }

// The id is copied with its explicit length, because a string_view need not end in a null
// character. For example, prefix "help.topic." plus a topic's raw value gives that row's object
// name.
QString objectID(const char* prefix, std::string_view id) {
  return QString::fromLatin1(prefix) + QString::fromUtf8(id.data(), static_cast<qsizetype>(id.size()));
}

// A linear search, made once per topic row on every refresh.
bool contains(const std::vector<KestruneHelpTopic>& topics, KestruneHelpTopic topic) {
  return std::find(topics.begin(), topics.end(), topic) != topics.end();
}

// The window keeps the desktop's own title bar, so the header needs no room for window buttons
// at its leading end.
constexpr int kHeaderLeading = 20;
// Equal to the leading inset, so the identity and the search card sit the same distance from their
// edges.
constexpr int kHeaderTrailing = 20;

// The symbol tile of the guide's identity.
class GuideSymbolTile : public QWidget {
 public:
  // A fixed 32-point square, so the header row's height does not depend on the symbol.
  explicit GuideSymbolTile(QWidget* parent) : QWidget(parent) { setFixedSize(32, 32); }

 protected:
  // The symbol pixmap is made at the device pixel ratio, so its pixel size is divided by that
  // ratio to get points before centring. For instance, a 28-pixel pixmap at ratio 2 counts as 14
  // points and is placed at (32 − 14) / 2 = 9.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::color(Theme::accentTint, this));
    painter.drawRoundedRect(QRectF(rect()), 8, 8);
    const qreal ratio = devicePixelRatioF();
    const QPixmap symbol = SymbolIcons::pixmap("book.closed.fill", 14, Theme::color(Theme::accentForeground, this),
                                               FontWeight::semibold, ratio);
    const QSizeF size(symbol.width() / ratio, symbol.height() / ratio);
    painter.drawPixmap(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), symbol);
  }
};

// The magnifying glass of the no-results view: a picture, not an element of its own.
class NoResultsSymbol : public QWidget {
 public:
  explicit NoResultsSymbol(QWidget* parent) : QWidget(parent) { setFixedSize(22, 22); }

 protected:
  // Centred vertically only; the symbol starts at the leading edge so it lines up with the heading
  // below it.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const qreal ratio = devicePixelRatioF();
    const QPixmap symbol = SymbolIcons::pixmap("magnifyingglass", 17, Theme::color(Theme::textSecondary, this),
                                               FontWeight::semibold, ratio);
    painter.drawPixmap(QPointF(0, (height() - symbol.height() / ratio) / 2), symbol);
  }
};

}  // namespace

namespace help {

// The search card: a rounded card-coloured field with a 1-point border drawn inside its edge.
class SearchCard : public QWidget {
 public:
  explicit SearchCard(QWidget* parent) : QWidget(parent) {}

 protected:
  // Insetting the rectangle by half a point keeps the whole 1-point antialiased pen inside the
  // widget, where it would otherwise be cut at the edges.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Theme::color(Theme::border, this), 1));
    painter.setBrush(Theme::color(Theme::card, this));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 5.5, 5.5);
  }
};

// The search text field. While it has focus, however it got it, the kit's focus ring goes round
// the whole card it sits in.
class SearchField : public QLineEdit, public FocusRingTarget {
 public:
  // The card is kept so that the focus ring can take its geometry rather than the field's own.
  SearchField(QWidget* card) : QLineEdit(card), card_(card) {}

  // Maps the card's origin into field coordinates, so the ring's rectangle covers the whole card.
  // For example, a field placed at (33, 4) in the card gets a ring starting at (−33, −4) with the
  // card's size.
  QRect focusRingShape() const override { return {mapFrom(card_, QPoint(0, 0)), card_->size()}; }
  // Close to the card's own drawn corner radius of 5.5, so the ring follows the card's rounded
  // shape.
  qreal focusRingRadius() const override { return 6; }

 protected:
  // The base handler runs first so the line edit's own focus behaviour applies. The event's actual
  // reason is not passed on; the ring always follows with OtherFocusReason.
  void focusInEvent(QFocusEvent* event) override {
    QLineEdit::focusInEvent(event);
    VeltraFocusRing::follow(this, Qt::OtherFocusReason);
  }
  void focusOutEvent(QFocusEvent* event) override {
    QLineEdit::focusOutEvent(event);
    // The ring is released on every focus loss, so it never stays on the card after focus moves
    // elsewhere.
    VeltraFocusRing::release(this);
  }

 private:
  QWidget* card_;
};

// One topic of the list: its ordinal and title; the shown topic is tinted and marked with an
// accent bar at its leading edge. No hover or pressed look of its own.
class TopicRow : public QAbstractButton {
 public:
  // Only the first row ever constructed installs the factory; every later call does nothing.
  TopicRow(KestruneHelpTopic topic, QWidget* parent) : QAbstractButton(parent), topic_(topic) {
    installAccessibility();
    // A button that opens its topic, marked selected while the topic is shown; not a switch.
    setFocusPolicy(Qt::TabFocus);
    setObjectName(objectID("help.topic.", rawValue(topic)));
    // Stretches across the pane's width, while its height stays at sizeHint.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    retitle();
  }

  KestruneHelpTopic topic() const { return topic_; }

  // Caches the title and ordinal for paintEvent. The full title also goes into the tool tip and
  // the accessible name, because the painted title may be cut short.
  void retitle() {
    title_ = qs(title(topic_));
    ordinal_ = qs(ordinalLabel(topic_));
    setText(title_);
    setToolTip(title_);
    setAccessibleName(title_);
    updateGeometry();
  }

  // Returning early when nothing changed avoids sending screen readers a state change that did not
  // happen. The event flags only "selected" as changed, and update repaints the tint and the
  // accent bar.
  void setSelected(bool selected) {
    if (selected == selected_) return;
    selected_ = selected;
    QAccessible::State changed;
    changed.selected = true;
    QAccessibleStateChangeEvent event(this, changed);
    QAccessible::updateAccessibility(&event);
    update();
  }
  bool isSelected() const { return selected_; }

  // The height uses the semibold title metrics whatever the selection, so a row does not change
  // height when it becomes selected. For example, a line height of 15.3 gives ceil(15.3) + 8 = 24.
  // The width of 200 is nominal, because the policy is Expanding.
  QSize sizeHint() const override {
    const QFontMetricsF title(titleFont(true));
    const QFontMetricsF ordinal(ordinalFont());
    const qreal line = std::max(title.height(), ordinal.height());
    return {200, static_cast<int>(std::ceil(line)) + 8};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool selected = selected_;
    // Clipping to a rounded rectangle of radius 6 rounds the corners of both the tint fill and the
    // accent bar.
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), 6, 6);
    painter.setClipPath(clip);
    if (selected) {
      painter.fillRect(rect(), Theme::color(Theme::accentTint, this));
      painter.setPen(Qt::NoPen);
      painter.setBrush(Theme::color(Theme::accent, this));
      // The accent bar is 3 points wide, inset 4 points at the top and the bottom, with its own
      // 1.5 corner radius.
      painter.drawRoundedRect(QRectF(0, 4, 3, height() - 8), 1.5, 1.5);
    }
    const QColor foreground = Theme::color(selected ? Theme::accentForeground : Theme::textPrimary, this);

    // The ordinal, right-aligned in 20 points, shares its baseline with the title.
    const QFont titleType = titleFont(selected);
    const QFont ordinalType = ordinalFont();
    const QFontMetricsF titleMetrics(titleType);
    const QFontMetricsF ordinalMetrics(ordinalType);
    // Centres the title's line box vertically, then adds its ascent. For example, a height of 24,
    // a line height of 16 and an ascent of 12 give (24 − 16) / 2 + 12 = 16. The ordinal is drawn
    // on this same baseline although its font differs.
    const qreal baseline = (height() - titleMetrics.height()) / 2 + titleMetrics.ascent();
    painter.setFont(ordinalType);
    painter.setPen(Theme::color(selected ? Theme::accentForeground : Theme::textSecondary, this));
    const qreal ordinalWidth = ordinalMetrics.horizontalAdvance(ordinal_);
    // Right-aligned inside a 20-point column that starts 8 points in: x = 28 − the ordinal's
    // width.
    painter.drawText(QPointF(8 + 20 - ordinalWidth, baseline), ordinal_);

    // Every title in the list keeps one size; one too long for its row ends in "…" and reads
    // in full in the tool tip.
    const qreal left = 8 + 20 + 8;
    const qreal room = width() - left - 8;
    painter.setFont(titleType);
    painter.setPen(foreground);
    painter.drawText(QPointF(left, baseline), titleMetrics.elidedText(title_, Qt::ElideRight, room));
  }

 private:
  // The selected row's title is set semibold; sizeHint always measures with this heavier font.
  static QFont titleFont(bool selected) {
    return Theme::font(12, selected ? FontWeight::semibold : FontWeight::regular, TextStyle::callout);
  }
  static QFont ordinalFont() { return Theme::monoFont(10.5, FontWeight::medium, TextStyle::caption); }

  // Screen readers meet a row as a button whose value says whether its topic is the one shown. The
  // row has no class name of its own, so the factory asks each button whether it is one.
  static void installAccessibility() {
    // The factory is process-wide. Installing it once per row would add a copy for every row ever
    // built, including rows built again by later rebuilds.
    static std::once_flag once;
    std::call_once(once, [] {
      QAccessible::installFactory([](const QString& key, QObject* object) -> QAccessibleInterface* {
        // TopicRow has no Q_OBJECT, so Qt asks for it under QAbstractButton's class name. Any
        // other button, and any other key, gets nullptr, which leaves it to the remaining
        // factories.
        if (key != QLatin1String(QAbstractButton::staticMetaObject.className())) return nullptr;
        auto* row = dynamic_cast<TopicRow*>(object);
        if (row == nullptr) return nullptr;
        // Describes the row as a Button whose value reads "Selected" or "Not selected", whose
        // selected flag follows isSelected, and whose press action clicks the row.
        return new KitAccessibility::ElementInterface(
            row, {QAccessible::Button, [row] { return ui(row->isSelected() ? "Selected" : "Not selected"); },
                  [row] { return row->isSelected(); }, [row] { row->click(); }});
      });
    });
  }

  KestruneHelpTopic topic_;
  QString title_;
  QString ordinal_;
  bool selected_ = false;
};

}  // namespace help

HelpView::HelpView(AppearanceBridge& appearance, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("help.window"));
  // The window itself holds focus when it opens, so that the search field starts without it.
  setFocusPolicy(Qt::StrongFocus);
  setAccessibleName(ui("The Kestrune Guide"));
  // Attaching the styler to the bridge is what carries later appearance changes to this window; it
  // starts from the controller's current mode.
  auto* styler = new ThemedWindowStyler(this, {appearance.controller().mode(), false, true, false});
  appearance.attach(styler);
  closeWindowFromKeyboard(*this, EscapeCloses::yes);

  // QKeySequence::Find is the platform's Find key. WindowShortcut limits it to this window.
  findShortcut_ = new QShortcut(QKeySequence::Find, this);
  findShortcut_->setContext(Qt::WindowShortcut);
  connect(findShortcut_, &QShortcut::activated, this, [this] { focusSearch(); });
  previousShortcut_ = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Left), this);
  previousShortcut_->setContext(Qt::WindowShortcut);
  // The state is checked again when the key fires, so moveToPreviousPage is called only when the
  // state allows paging and allows that move.
  connect(previousShortcut_, &QShortcut::activated, this, [this] {
    if (state_.pagingShortcutsActive() && state_.canMoveToPreviousPage()) {
      state_.moveToPreviousPage();
      refresh();
    }
  });
  nextShortcut_ = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Right), this);
  nextShortcut_->setContext(Qt::WindowShortcut);
  connect(nextShortcut_, &QShortcut::activated, this, [this] {
    if (state_.pagingShortcutsActive() && state_.canMoveToNextPage()) {
      state_.moveToNextPage();
      refresh();
    }
  });

  rootLayout_ = new QVBoxLayout(this);
  rootLayout_->setContentsMargins(0, 0, 0, 0);
  rootLayout_->setSpacing(0);
  // The scroll area outlives rebuilds; only the body widget inside it is replaced.
  bodyScroll_ = scrollingWhereShort(this);
  rootLayout_->addWidget(bodyScroll_);
  // Called last because build ends in refresh, which reaches refreshShortcuts and so needs the
  // three shortcuts to exist already.
  build();
}

HelpView::~HelpView() = default;

void HelpView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Unless the state says the search field has focus, focus goes to the window when nothing has it
  // or when the field would take it. The field then shows its placeholder instead of a cursor.
  if (!state_.searchFocused() && (focusWidget() == nullptr || focusWidget() == searchField_)) setFocus();
}

// The stacked arrangement is taller, because it puts the topic bar above the article.
QSize HelpView::sizeHint() const { return {940, accessibilityLayout_ ? 800 : 680}; }

// Rebuilds only on a real change, because build replaces every widget.
void HelpView::setAccessibilityLayout(bool accessibility) {
  if (accessibility == accessibilityLayout_) return;
  accessibilityLayout_ = accessibility;
  build();
}

void HelpView::build() {
  // A new arrangement: everything of the old one goes, the state stays.
  if (body_ != nullptr) {
    // Hiding the old body takes focus from its field. Without removing the filter, that focus loss
    // would write to the state's search focus during teardown.
    if (searchField_ != nullptr) searchField_->removeEventFilter(this);
    // takeWidget stops setWidget from deleting the old body at once. deleteLater then defers its
    // destruction to the event loop, so build can safely run while one of its widgets is still
    // handling an event.
    bodyScroll_->takeWidget();
    body_->hide();
    body_->deleteLater();
  }
  // Pointers to widgets that only one arrangement has are reset here, because refresh tests each
  // one for null to know which controls exist.
  sectionHeadings_.clear();
  topicRows_.clear();
  topicsNoResults_ = topicBar_ = nullptr;
  articleNoResultsText_ = nullptr;
  topicMenu_ = nullptr;
  // Clearing the key makes refreshArticle fill the new block container even when the topic and
  // page are unchanged.
  shownArticle_.clear();

  body_ = new QWidget(this);
  auto* column = new QVBoxLayout(body_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(buildHeader());
  column->addWidget(new HairlineDivider(Qt::Horizontal, HairlineDivider::Role::separator, body_));
  // The stacked arrangement builds no topic list, so topicRows_ and sectionHeadings_ stay empty
  // and refresh drives the menu instead.
  if (accessibilityLayout_) {
    column->addWidget(buildTopicBar());
    column->addWidget(buildArticlePane(), 1);
  } else {
    auto* contents = new QHBoxLayout;
    contents->setContentsMargins(0, 0, 0, 0);
    contents->setSpacing(0);
    contents->addWidget(buildTopicsPane());
    contents->addWidget(new HairlineDivider(Qt::Vertical, HairlineDivider::Role::separator, body_));
    contents->addWidget(buildArticlePane(), 1);
    column->addLayout(contents, 1);
  }
  bodyScroll_->setWidget(body_);
  // The stacked arrangement asks for a larger minimum size.
  setMinimumSizeWithinScreen(*this, accessibilityLayout_ ? QSize(780, 760) : QSize(760, 640));
  // Fills the new widgets from the state, which survived the rebuild.
  refresh();
}

// The width is the hint's one-line width plus 16, capped at 460. For example, a hint measuring
// 520.3 points gives ceil(520.3) + 16 = 537, which is held to 460. The font matches the one
// buildNoResults sets on the hint.
void HelpView::measureNoResults() {
  // Does nothing until the article pane has been built.
  if (articleNoResultsText_ == nullptr) return;
  // As wide as the hint on one line, up to a comfortable measure; the hint wraps beyond that.
  const QString hint = ui("Clear the search or try a card, scan, badge, session, recovery, or support term.");
  const int natural =
      static_cast<int>(std::ceil(QFontMetricsF(Theme::Typography::supporting()).horizontalAdvance(hint))) + 16;
  articleNoResultsText_->setFixedWidth(std::min(natural, 460));
}

void HelpView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The desktop's text size changed: the measure follows the hint's new type.
  if (event->type() == QEvent::FontChange) measureNoResults();
}

QWidget* HelpView::buildHeader() {
  auto* header = new help::PanelSurface(Theme::panel, body_);
  auto* identityView = new QWidget(header);
  identityView->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  auto* identity = new QHBoxLayout(identityView);
  identity->setContentsMargins(0, 0, 0, 0);
  identity->setSpacing(12);
  identity->addWidget(new GuideSymbolTile(identityView));
  auto* names = new QVBoxLayout;
  names->setSpacing(1);
  auto* title =
      new ThemedLabel(ui("The Kestrune Guide"), Theme::textPrimary, Theme::Typography::identity(), identityView);
  // The topic count is widened to a 64-bit integer to match %lld.
  auto* subtitle = new ThemedLabel(qs(L10n::formatted("%@ · %lld topics", L10n::Table::localizable,
                                                      {AppMetadata::current().versionAndBuild(),
                                                       static_cast<std::int64_t>(allHelpTopics().size())})),
                                   Theme::textSecondary, help::systemFont(11.5, FontWeight::regular), identityView);
  names->addWidget(title);
  names->addWidget(subtitle);
  identity->addLayout(names);
  // The guide's identity is read as one element.
  identityView->setAccessibleName(title->text() + QStringLiteral(", ") + subtitle->text());

  // The same card serves both arrangements: stacked, it stretches to the full width; standard, it
  // is fixed at 240 × 28 below.
  QWidget* card = buildSearchCard();
  if (accessibilityLayout_) {
    auto* stack = new QVBoxLayout(header);
    stack->setContentsMargins(kHeaderLeading, 12, kHeaderTrailing, 12);
    stack->setSpacing(8);
    stack->addWidget(identityView);
    stack->addWidget(card);
  } else {
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(kHeaderLeading, 0, kHeaderTrailing, 0);
    row->setSpacing(12);
    row->addWidget(identityView, 0, Qt::AlignVCenter);
    row->addSpacing(16);
    row->addStretch(1);
    card->setFixedSize(240, 28);
    row->addWidget(card, 0, Qt::AlignVCenter);
    // Only the standard header has a fixed height; the stacked one grows with its two rows.
    header->setFixedHeight(52);
  }
  return header;
}

QWidget* HelpView::buildSearchCard() {
  auto* card = new help::SearchCard(body_);
  searchCard_ = card;
  card->setObjectName(QStringLiteral("help.search"));
  card->setMinimumHeight(28);
  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(12, 0, 12, 0);
  row->setSpacing(8);

  auto* searchButton = new help::SymbolButton("magnifyingglass", Theme::textSecondary, 13, card);
  searchButton->setObjectName(QStringLiteral("help.search-button"));
  searchButton->setAccessibleName(ui("Search Help"));
  searchButton->setToolTip(ui("Search Help (Ctrl+F)"));
  // Clicking the magnifying glass acts like the Find shortcut.
  connect(searchButton, &QAbstractButton::clicked, this, [this] { focusSearch(); });

  searchField_ = new help::SearchField(card);
  searchField_->setObjectName(QStringLiteral("help.search-field"));
  searchField_->setPlaceholderText(ui("Search help"));
  searchField_->setAccessibleName(ui("Search help"));
  searchField_->setFrame(false);
  searchField_->setFont(Theme::Typography::body());
  // The card draws the field's background and border.
  searchField_->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; padding: 0; }"));
  // The text comes back from the state, so a rebuild keeps the search. It is set before
  // textChanged is connected, so restoring it does not call searchTextEdited.
  searchField_->setText(QString::fromStdString(state_.searchText()));
  // The filter mirrors the field's focus into the state.
  searchField_->installEventFilter(this);
  connect(searchField_, &QLineEdit::textChanged, this, &HelpView::searchTextEdited);

  clearButton_ = new help::SymbolButton("xmark.circle.fill", Theme::textSecondary, 13, card);
  clearButton_->setObjectName(QStringLiteral("help.clear-search"));
  clearButton_->setAccessibleName(ui("Clear help search"));
  // Clearing emits textChanged, which passes through searchTextEdited to the state and refresh;
  // refresh then hides this button.
  connect(clearButton_, &QAbstractButton::clicked, this, [this] { searchField_->clear(); });

  row->addWidget(searchButton);
  row->addWidget(searchField_, 1);
  row->addWidget(clearButton_);
  return card;
}

QWidget* HelpView::buildTopicsPane() {
  auto* pane = new help::PanelSurface(Theme::panel, body_);
  pane->setObjectName(QStringLiteral("help.topics"));
  pane->setFixedWidth(220);
  auto* list = new QVBoxLayout(pane);
  list->setContentsMargins(8, 0, 8, 8);
  list->setSpacing(1);
  // For each section, its heading comes first and then its topics, in the order of allHelpTopics.
  // The section and heading pairs are kept so that refresh can hide headings with no matches.
  for (KestruneHelpSection section : allHelpSections()) {
    auto* heading = new QWidget(pane);
    heading->setObjectName(objectID("help.section.", rawValue(section)));
    auto* headingRow = new QVBoxLayout(heading);
    headingRow->setContentsMargins(8, 12, 8, 4);
    headingRow->addWidget(new SectionLabel(qs(title(section)), heading));
    list->addWidget(heading);
    sectionHeadings_.emplace_back(section, heading);
    for (KestruneHelpTopic topic : allHelpTopics()) {
      // Qualified because the loop variable named section hides the function of the same name.
      if (kestrune::section(topic) != section) continue;
      auto* row = new help::TopicRow(topic, pane);
      // The topic is captured by value, so each row opens its own topic.
      connect(row, &QAbstractButton::clicked, this, [this, topic] { chooseTopic(topic); });
      list->addWidget(row);
      topicRows_.push_back(row);
    }
  }
  // The list's own no-results view; refresh shows it only when nothing matches.
  topicsNoResults_ = buildNoResults(pane);
  topicsNoResults_->setContentsMargins(12, 12, 12, 12);
  list->addWidget(topicsNoResults_);
  // The stretch keeps the rows at the top when some are hidden.
  list->addStretch(1);
  return pane;
}

QWidget* HelpView::buildTopicBar() {
  auto* bar = new QWidget(body_);
  auto* stack = new QVBoxLayout(bar);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);
  auto* surface = new help::PanelSurface(Theme::panel, bar);
  auto* row = new QHBoxLayout(surface);
  row->setContentsMargins(24, 12, 24, 12);
  row->setSpacing(12);
  auto* label = new ThemedLabel(ui("Help topic"), Theme::textPrimary, Theme::Typography::control(), surface);
  topicMenu_ = new QComboBox(surface);
  topicMenu_->setObjectName(QStringLiteral("help.topic-menu"));
  topicMenu_->setAccessibleName(ui("Help topic"));
  topicMenu_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  label->setBuddy(topicMenu_);
  // activated fires only for the user's choice, not for refresh setting the index. Items carry
  // their topic as an int, and an item without data is ignored.
  connect(topicMenu_, &QComboBox::activated, this, [this](int index) {
    const QVariant value = topicMenu_->itemData(index);
    if (!value.isValid()) return;
    chooseTopic(static_cast<KestruneHelpTopic>(value.toInt()));
  });
  row->addWidget(label);
  row->addWidget(topicMenu_, 1);
  stack->addWidget(surface);
  stack->addWidget(new HairlineDivider(Qt::Horizontal, HairlineDivider::Role::separator, bar));
  topicBar_ = bar;
  return bar;
}

QWidget* HelpView::buildNoResults(QWidget* parent) {
  auto* view = new QWidget(parent);
  view->setObjectName(QStringLiteral("help.no-results"));
  auto* stack = new QVBoxLayout(view);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(8);
  stack->addWidget(new NoResultsSymbol(view));
  const QString title = ui("No matching help topics");
  auto* heading =
      new ThemedLabel(title, Theme::textPrimary, Theme::font(15, FontWeight::semibold, TextStyle::body), view);
  // Its text wraps, unlike the one-line heading above it.
  auto* hint = new help::ReadingLabel(Theme::textSecondary, view);
  const QString hintText = ui("Clear the search or try a card, scan, badge, session, recovery, or support term.");
  hint->setWrappingText(hintText);
  hint->setFont(Theme::Typography::supporting());
  stack->addWidget(heading);
  stack->addWidget(hint);
  // The whole view is read as one element made of the title and the hint.
  view->setAccessibleName(title + QStringLiteral(". ") + hintText);
  return view;
}

QWidget* HelpView::buildArticlePane() {
  // The stacked arrangement has tighter margins around the article.
  const int horizontal = accessibilityLayout_ ? 24 : 28;
  const int vertical = accessibilityLayout_ ? 16 : 20;
  auto* pane = new QWidget(body_);
  // Only the standard arrangement sets a minimum width; the stacked one lets the pane shrink.
  pane->setMinimumWidth(accessibilityLayout_ ? 0 : 500);
  auto* frame = new QVBoxLayout(pane);
  frame->setContentsMargins(0, 0, 0, 0);
  frame->setSpacing(0);

  // The article: a column at most 680 points wide at the top left of the pane.
  auto* holder = new QWidget(pane);
  auto* holderRow = new QHBoxLayout(holder);
  holderRow->setContentsMargins(horizontal, vertical, horizontal, vertical);
  holderRow->setSpacing(0);
  article_ = new QWidget(holder);
  article_->setObjectName(QStringLiteral("help.article"));
  article_->setMaximumWidth(680);
  holderRow->addWidget(article_, 1);
  // A zero stretch after the article, which is capped at 680 points, keeps it at the pane's
  // leading edge when the pane is wider.
  holderRow->addStretch(0);
  article_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

  auto* column = new QVBoxLayout(article_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* eyebrow = new QHBoxLayout;
  eyebrow->setSpacing(8);
  eyebrowSection_ = new SectionLabel(QString(), article_);
  eyebrowTopic_ = new SectionLabel(QString(), article_);
  eyebrow->addWidget(eyebrowSection_);
  eyebrow->addWidget(eyebrowTopic_);
  eyebrow->addStretch(1);
  column->addLayout(eyebrow);
  column->addSpacing(4);
  articleTitle_ = new ThemedLabel(QString(), Theme::textPrimary,
                                  Theme::font(20, FontWeight::semibold, TextStyle::title2), article_);
  articleTitle_->setObjectName(QStringLiteral("help.article-title"));
  articleTitle_->setWordWrap(true);
  column->addWidget(articleTitle_);
  column->addSpacing(8);
  articleIntroduction_ = new help::ReadingLabel(Theme::textSecondary, article_);
  articleIntroduction_->setFont(Theme::font(14, FontWeight::medium, TextStyle::body));
  articleIntroduction_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(articleIntroduction_);
  column->addSpacing(12);
  // The container whose block views refreshArticle replaces on each new topic or page.
  blocks_ = new QWidget(article_);
  auto* blockStack = new QVBoxLayout(blocks_);
  blockStack->setContentsMargins(0, 0, 0, 0);
  blockStack->setSpacing(8);
  column->addWidget(blocks_);
  column->addSpacing(8);
  // Pushes the paging row to the bottom of the article.
  column->addStretch(1);

  auto* paging = new QHBoxLayout;
  previousButton_ = new VeltraButton(ui("Previous"), SecondaryButtonStyle{VeltraControlSize::compact}, article_);
  previousButton_->setObjectName(QStringLiteral("help.previous"));
  connect(previousButton_, &QAbstractButton::clicked, this, [this] {
    // pageBy does not check the bounds itself, so each button checks them first.
    if (state_.canMoveToPreviousPage()) pageBy(-1);
  });
  nextButton_ = new VeltraButton(ui("Next"), SecondaryButtonStyle{VeltraControlSize::compact}, article_);
  nextButton_->setObjectName(QStringLiteral("help.next"));
  connect(nextButton_, &QAbstractButton::clicked, this, [this] {
    if (state_.canMoveToNextPage()) pageBy(+1);
  });
  pageIndicator_ = new ThemedLabel(QString(), Theme::textSecondary, help::systemFont(12, FontWeight::medium), article_);
  pageIndicator_->setObjectName(QStringLiteral("help.page-indicator"));
  paging->addWidget(previousButton_);
  paging->addStretch(1);
  paging->addWidget(pageIndicator_);
  paging->addStretch(1);
  paging->addWidget(nextButton_);
  column->addLayout(paging);
  frame->addWidget(holder, 1);

  // Without a shown topic: the no-results view, centred in the pane.
  auto* empty = new QWidget(pane);
  auto* emptyColumn = new QVBoxLayout(empty);
  emptyColumn->setContentsMargins(30, 30, 30, 30);
  emptyColumn->addStretch(1);
  auto* emptyRow = new QHBoxLayout;
  // The article pane has its own no-results view, separate from the one in the topic list.
  QWidget* noResults = buildNoResults(empty);
  articleNoResultsText_ = noResults;
  // Measured right away, because the refresh at the end of build may show this view.
  measureNoResults();
  emptyRow->addStretch(1);
  emptyRow->addWidget(noResults);
  emptyRow->addStretch(1);
  emptyColumn->addLayout(emptyRow);
  emptyColumn->addStretch(1);
  frame->addWidget(empty, 1);
  articleNoResults_ = empty;
  return pane;
}

// Each action below writes to the state before calling refresh, because refresh only reads the
// state.
void HelpView::chooseTopic(KestruneHelpTopic topic) {
  state_.chooseTopic(topic);
  refresh();
}

// Only the sign counts: any value that is not below zero, including 0, moves to the next page.
void HelpView::pageBy(int direction) {
  if (direction < 0) {
    state_.moveToPreviousPage();
  } else {
    state_.moveToNextPage();
  }
  refresh();
}

void HelpView::focusSearch() {
  // The state is told first, so the refresh below sees the search field as focused even before Qt
  // delivers the focus event.
  state_.focusSearch();
  if (searchField_ != nullptr) searchField_->setFocus(Qt::ShortcutFocusReason);
  refresh();
}

void HelpView::searchTextEdited(const QString& text) {
  // The text reaches the state as UTF-8.
  state_.setSearchText(text.toStdString());
  refresh();
}

bool HelpView::eventFilter(QObject* watched, QEvent* event) {
  // Only the search field's focus changes are mirrored; this updates the shortcuts but does not
  // call a full refresh. The event is never consumed.
  if (watched == searchField_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
    state_.setSearchFocused(event->type() == QEvent::FocusIn);
    refreshShortcuts();
  }
  return QWidget::eventFilter(watched, event);
}

void HelpView::refresh() {
  // Computed once and then used for every control, so the list, the menu and the article agree on
  // what matches.
  const std::vector<KestruneHelpTopic> matching = state_.matchingTopics();
  const std::optional<KestruneHelpTopic> shown = state_.shownTopic(matching);

  if (clearButton_ != nullptr) clearButton_->setVisible(!state_.searchText().empty());

  // A heading is shown only if at least one matching topic belongs to its section.
  for (const auto& [section, heading] : sectionHeadings_) {
    const bool any = std::any_of(matching.begin(), matching.end(),
                                 [section](KestruneHelpTopic topic) { return kestrune::section(topic) == section; });
    heading->setVisible(any);
  }
  for (help::TopicRow* row : topicRows_) {
    row->setVisible(contains(matching, row->topic()));
    // An empty optional compares unequal to every topic, so no row is selected while nothing is
    // shown.
    row->setSelected(shown == row->topic());
  }
  if (topicsNoResults_ != nullptr) topicsNoResults_->setVisible(matching.empty());

  if (topicMenu_ != nullptr) {
    // The menu is emptied and refilled on every refresh; blocking its signals keeps those changes
    // from reaching any connection.
    const QSignalBlocker quiet(topicMenu_);
    topicMenu_->clear();
    for (KestruneHelpTopic topic : matching) {
      topicMenu_->addItem(qs(ordinalLabel(topic) + "  " + title(topic)), static_cast<int>(topic));
    }
    // Selects the shown topic, or the state's selected topic when none is shown. If neither
    // matches, the index stays where Qt put it, which is the first item after adding to an empty
    // menu.
    const auto current = std::find(matching.begin(), matching.end(), shown.value_or(state_.selectedTopic()));
    if (current != matching.end()) topicMenu_->setCurrentIndex(static_cast<int>(current - matching.begin()));
    topicMenu_->setAccessibleDescription(shown ? qs(title(*shown)) : QString());
  }
  // With no shown topic the bar is hidden and only the article pane's no-results view remains.
  if (topicBar_ != nullptr) topicBar_->setVisible(shown.has_value());

  refreshArticle(shown);

  // Choosing a topic or paging takes focus out of the search field.
  if (!state_.searchFocused() && searchField_ != nullptr && searchField_->hasFocus()) searchField_->clearFocus();
  refreshShortcuts();

  // The state's request counter is compared with the last value acted on, so each new request
  // sends one accessibility focus event and repeated refreshes send none.
  if (state_.articleFocusRequest() != shownFocusRequest_) {
    shownFocusRequest_ = state_.articleFocusRequest();
    // Moves an active assistive technology to the new article's title; nothing visible.
    if (QAccessible::isActive() && articleTitle_ != nullptr && articleTitle_->isVisible()) {
      QAccessibleEvent focus(articleTitle_, QAccessible::Focus);
      QAccessible::updateAccessibility(&focus);
    }
  }
}

void HelpView::refreshArticle(std::optional<KestruneHelpTopic> shown) {
  if (article_ == nullptr) return;
  // The article's parent is the holder that carries its margins, so it is hidden together with the
  // article.
  article_->parentWidget()->setVisible(shown.has_value());
  article_->setVisible(shown.has_value());
  articleNoResults_->setVisible(!shown.has_value());
  if (!shown) {
    shownArticle_.clear();
    return;
  }
  const KestruneHelpTopic topic = *shown;
  // The page list is fetched again on every refresh.
  const std::vector<KestruneHelpPage> topicPages = pages(topic);
  const std::size_t page = state_.shownPageIndex(topic);
  const std::size_t count = topicPages.size();

  eyebrowSection_->setTitle(qs(title(section(topic))));
  eyebrowTopic_->setTitle(qs(L10n::formatted("TOPIC %@", L10n::Table::localizable, {ordinalLabel(topic)})));
  articleTitle_->setText(qs(title(topic)));
  articleTitle_->setAccessibleName(qs(title(topic)));
  articleIntroduction_->setWrappingText(qs(introduction(topic)), 3);

  // A new topic or page replaces the blocks rather than updating them.
  const std::string key = std::string(rawValue(topic)) + "-" + std::to_string(page);
  // An index outside the page list leaves the old blocks and key in place.
  if (key != shownArticle_ && page < count) {
    shownArticle_ = key;
    auto* stack = static_cast<QVBoxLayout*>(blocks_->layout());
    // takeAt(0) returns null once the layout is empty. Widgets are hidden at once but deleted
    // later; the layout item itself is deleted now.
    while (QLayoutItem* item = stack->takeAt(0)) {
      if (QWidget* old = item->widget()) {
        old->hide();
        old->deleteLater();
      }
      delete item;
    }
    for (const KestruneHelpBlock& block : topicPages[page].blocks) {
      auto* view = new KestruneHelpBlockView(block, blocks_);
      stack->addWidget(view);
      // Children added to a parent that is already visible stay hidden until they are shown.
      view->show();
    }
  }

  // The index is zero-based and the label one-based. For example, index 0 of 3 reads "Page 1 of
  // 3", with Previous disabled and Next enabled.
  const auto pageNumber = static_cast<std::int64_t>(page + 1);
  const auto pageCount = static_cast<std::int64_t>(count);
  pageIndicator_->setText(qs(L10n::formatted("Page %lld of %lld", L10n::Table::localizable, {pageNumber, pageCount})));
  pageIndicator_->setAccessibleName(
      qs(L10n::formatted("Help article page %lld of %lld", L10n::Table::localizable, {pageNumber, pageCount})));
  previousButton_->setEnabled(page > 0);
  nextButton_->setEnabled(page + 1 < count);
}

void HelpView::refreshShortcuts() {
  // While the search field has focus the paging keys belong to it.
  const bool paging = state_.pagingShortcutsActive();
  previousShortcut_->setEnabled(paging && state_.canMoveToPreviousPage());
  nextShortcut_->setEnabled(paging && state_.canMoveToNextPage());
}

HelpView* showHelpWindow(AppearanceBridge& appearance) {
  // The guarded pointer becomes null once WA_DeleteOnClose deletes the closed window. While a
  // window exists, the appearance passed to later calls is not used.
  static QPointer<HelpView> window;
  if (window == nullptr) {
    window = new HelpView(appearance);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(ui("The Kestrune Guide"));
    window->resize(window->sizeHint());
    if (const QScreen* screen = QGuiApplication::primaryScreen(); screen != nullptr) {
      QRect frame = window->frameGeometry();
      // Centred on the primary screen's available area; with no primary screen the window keeps
      // its default position.
      frame.moveCenter(screen->availableGeometry().center());
      window->move(frame.topLeft());
    }
  }
  window->show();
  // Raise and activate bring an already open window to the front.
  window->raise();
  window->activateWindow();
  return window;
}

QAction* makeGuideAction(AppearanceBridge& appearance, QObject* parent) {
  auto* action = new QAction(ui("The Kestrune Guide"), parent);
  action->setShortcut(QKeySequence::HelpContents);
  // ApplicationShortcut makes F1 work from any window of the application.
  action->setShortcutContext(Qt::ApplicationShortcut);
  // The appearance is captured by reference, so it must outlive the action.
  QObject::connect(action, &QAction::triggered, action, [&appearance] { showHelpWindow(appearance); });
  return action;
}

}  // namespace kestrune
