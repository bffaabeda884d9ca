/*
 * Builds and runs the first-run welcome tour sheet. The free functions in WelcomeTour map a page
 * to its symbol, translated title, three body lines and step texts, and hold requested indexes
 * within the five pages. WelcomeTourView builds the fixed frame once (header, card host, dots,
 * footer buttons); refresh() then throws away the step card and builds a new one for the current
 * page. Every page turn goes through go(), which clamps, redraws and then queues a move of
 * screen-reader focus to the new title for a later turn of the event loop. Skip, Escape and Get
 * Started all end in complete(), which stores completion before accepting.
 */
#include "ui/windows/welcome_tour_view.hpp"
#include "ui/kit/token_fill.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollArea>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "platform/l10n.hpp"
#include "shell/app_settings_store.hpp"
#include "ui/base/appearance_bridge.hpp"
#include "ui/base/screen_fit.hpp"
#include "ui/base/themed_window_styler.hpp"
#include "ui/base/window_close_keys.hpp"
#include "ui/kit/hairline_divider.hpp"
#include "ui/kit/kit_accessibility.hpp"
#include "ui/kit/section_label.hpp"
#include "ui/kit/surface_background.hpp"
#include "ui/kit/symbol_icons.hpp"
#include "ui/kit/theme.hpp"
#include "ui/kit/themed_label.hpp"
#include "ui/kit/veltra_button.hpp"

namespace kestrune {

namespace WelcomeTour {

namespace {

// Guide strings come from the guide table, not the localizable one that the step counters use.
std::string guide(std::string_view english) { return L10n::string(english, L10n::Table::guide); }

}  // namespace

std::optional<KestruneWelcomeTourPage> page(int raw) {
  // Anything outside 0…4 gives nothing: -1 and 5 both return nullopt, and 2 gives reviewIntegrity.
  if (raw < 0 || raw >= kPageCount) return std::nullopt;
  return kAllPages[static_cast<std::size_t>(raw)];
}

int rawValue(KestruneWelcomeTourPage page) { return static_cast<int>(page); }

std::string_view symbolName(KestruneWelcomeTourPage page) {
  switch (page) {
    case KestruneWelcomeTourPage::protectSource:
      return "checkmark.shield";
    case KestruneWelcomeTourPage::authorizeAndScan:
      return "magnifyingglass";
    case KestruneWelcomeTourPage::reviewIntegrity:
      return "checkmark.seal";
    case KestruneWelcomeTourPage::recoverAndResume:
      return "square.and.arrow.down";
    case KestruneWelcomeTourPage::privacyHelpLimits:
      return "hand.raised";
  }
  // Reached only for a value outside the enum's five cases; such a value is drawn with the first
  // page's symbol.
  return "checkmark.shield";
}

std::string title(KestruneWelcomeTourPage page) {
  switch (page) {
    case KestruneWelcomeTourPage::protectSource:
      return guide("Protect the source card");
    case KestruneWelcomeTourPage::authorizeAndScan:
      return guide("Authorize, scan, and pause");
    case KestruneWelcomeTourPage::reviewIntegrity:
      return guide("Review results and integrity");
    case KestruneWelcomeTourPage::recoverAndResume:
      return guide("Recover elsewhere and resume later");
    case KestruneWelcomeTourPage::privacyHelpLimits:
      return guide("Private photos and clear limits");
  }
  // An out-of-range value gets an empty title rather than some other page's text.
  return {};
}

std::array<std::string, 3> body(KestruneWelcomeTourPage page) {
  switch (page) {
    case KestruneWelcomeTourPage::protectSource:
      return {guide("The selected card is opened for reading only. Previews, sessions, and recovered files are never "
                    "saved onto it."),
              guide("Recover to this computer's internal storage or another separate drive, never to a folder, "
                    "partition, or volume on the source device."),
              guide("Reading cannot heal a failing card. Stop if it disconnects, stalls, or becomes unstable, and use "
                    "Make Protective Copy\u2026 to copy it to another drive first.")};
    case KestruneWelcomeTourPage::authorizeAndScan:
      return {guide("Scan for Photos asks for read-only access to your selected card through the system's "
                    "authentication dialog, once per card. The Kestrune never receives your password."),
              guide("Discoveries appear live as the app reads forward through the card. Keep the reader connected and "
                    "avoid other card utilities."),
              guide("Choose Pause & Show Results, or Pause on the results screen, before previewing or recovering. "
                    "Verification begins after a pause or a completed scan.")};
    case KestruneWelcomeTourPage::reviewIntegrity:
      return {guide("Badges show bounded evidence. Green is the strongest structural result, amber means partial or "
                    "uncertain, and red means the isolated decoder could not read the file."),
              guide("Ctrl+F focuses search. Search and Looks intact only narrow the grid. Clear Filters returns to "
                    "every photo, keeping selection and Sort."),
              guide("Press Space for Preview or choose Open (Ctrl+O). Offscreen thumbnails render automatically while "
                    "idle. Refresh Previews rebuilds them without leaving Results.")};
    case KestruneWelcomeTourPage::recoverAndResume:
      return {guide("Pick photos, or choose Select All Shown, then choose Recover N Photos (N is how many you picked). "
                    "Use Choose Folder\u2026 to pick storage that is not the card. The folder window includes New "
                    "Folder for verified locations."),
              guide("Each recovered file is published only after its full byte range is written. Cancelling never "
                    "presents an unfinished file."),
              guide("View Results reopens a saved catalog. Continue Scan resumes an incomplete scan; completed scans "
                    "are clearly labeled. New Scan (Start Over) scans the card again.")};
    case KestruneWelcomeTourPage::privacyHelpLimits:
      // The two sentences are looked up separately and joined with a space, so each keeps its own
      // translation entry.
      return {guide("Photo processing stays on this computer.") + " " +
                  guide("Photo bytes, filenames, and camera metadata are never uploaded."),
              guide("Get Help opens the offline guide."),
              guide("Original names and folders come back when the card's own directory still lists them. Each result "
                    "says whether it is still on the card, deleted but listed, or found by scan only.")};
  }
  // An out-of-range value gets three empty lines.
  return {};
}

std::string progressText(int pageIndex) {
  // The index is 0-based and the text is 1-based: index 2 gives "Step 3 of 5". Both numbers are
  // widened to 64 bits to match the %lld placeholders.
  return L10n::formatted("Step %lld of %lld", L10n::Table::localizable,
                         {std::int64_t{pageIndex + 1}, std::int64_t{kPageCount}});
}

std::string dotsAccessibleText(int pageIndex) {
  return L10n::formatted("Welcome Tour, step %lld of %lld", L10n::Table::localizable,
                         {std::int64_t{pageIndex + 1}, std::int64_t{kPageCount}});
}

// Holds any request within the pages: -1 becomes 0 and 7 becomes 4, so Back on the first page or
// Next past the last cannot leave the array.
int clampedIndex(int requested) { return std::clamp(requested, 0, kPageCount - 1); }

}  // namespace WelcomeTour

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }
QString guideText(std::string_view english) { return qs(L10n::string(english, L10n::Table::guide)); }

// A rounded tile or circle with a symbol centred on it; a picture only.
class SymbolTile : public QWidget {
 public:
  // side sets both dimensions of the fixed size; symbolSize is the symbol's own size, drawn
  // centred inside that square.
  SymbolTile(std::string symbol, const ColorToken& fill, const ColorToken& tint, qreal side, qreal symbolSize,
             bool circle, QWidget* parent)
      : QWidget(parent),
        symbol_(std::move(symbol)),
        fill_(fill),
        tint_(tint),
        symbolSize_(symbolSize),
        circle_(circle) {
    setFixedSize(static_cast<int>(side), static_cast<int>(side));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // Colours are resolved from the tokens on every paint, so a change of appearance mode shows on
    // the next repaint without rebuilding the tile.
    painter.setBrush(Theme::color(fill_, this));
    if (circle_) {
      painter.drawEllipse(QRectF(rect()));
    } else {
      painter.drawRoundedRect(QRectF(rect()), 8, 8);
    }
    // The pixmap is made at the screen's pixel ratio for sharpness, so its logical size is its
    // pixel size divided by that ratio. For example, a 44-pixel pixmap at ratio 2 is 22 logical
    // pixels, and in a 48-pixel tile it starts at (48 - 22) / 2 = 13.
    const qreal ratio = devicePixelRatioF();
    const QPixmap pixmap =
        SymbolIcons::pixmap(symbol_, symbolSize_, Theme::color(tint_, this), FontWeight::semibold, ratio);
    const QSizeF size(pixmap.width() / ratio, pixmap.height() / ratio);
    painter.drawPixmap(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), pixmap);
  }

 private:
  std::string symbol_;
  ColorToken fill_;
  ColorToken tint_;
  qreal symbolSize_;
  bool circle_;
};

// Presents a WelcomeTourTitle to assistive technologies as a heading whose name is the label's
// current text.
class TitleInterface : public QAccessibleWidget {
 public:
  explicit TitleInterface(WelcomeTourTitle* title) : QAccessibleWidget(title, QAccessible::Heading), title_(title) {}

  QString text(QAccessible::Text t) const override {
    return t == QAccessible::Name ? title_->text() : QAccessibleWidget::text(t);
  }
  // Focused follows the title's own accessibility flag rather than keyboard focus, which stays on
  // the footer buttons.
  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.focused = title_->hasAccessibilityFocus();
    return state;
  }

 private:
  WelcomeTourTitle* title_;
};

// The body lines are set 3 points apart beyond the font's own line height. A plain label cannot
// space its lines, so the text goes in as an escaped paragraph whose block format adds the gap.
constexpr int kBodyLineGap = 3;

// The text is HTML-escaped before it goes into the paragraph, so markup characters in a
// translation show literally. The accessible name is set to the plain text, so readers never speak
// the wrapper markup.
ThemedLabel* bodyLine(const QString& text, QWidget* parent) {
  auto* line =
      new ThemedLabel(QString(), Theme::textPrimary, Theme::font(14, FontWeight::regular, TextStyle::body), parent);
  line->setTextFormat(Qt::RichText);
  line->setText(QStringLiteral("<p style=\"margin:0; -qt-line-height-type:line-distance; line-height:%1px\">%2</p>")
                    .arg(kBodyLineGap)
                    .arg(text.toHtmlEscaped()));
  line->setAccessibleName(text);
  line->setWordWrap(true);
  return line;
}

// One capsule per page; the current one wide and in the accent colour.
class PageDots : public QWidget {
 public:
  // The width fits one 18-point current capsule, four 8-point capsules and four 8-point gaps: 18 +
  // 32 + 32 = 82 for five pages.
  explicit PageDots(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("welcome-tour.dots"));
    setFixedSize(18 + 8 * (WelcomeTour::kPageCount - 1) + 8 * (WelcomeTour::kPageCount - 1), 8);
  }
  // Also renames the widget for readers, so the dots announce the step rather than just draw it.
  void setCurrent(int index) {
    current_ = index;
    setAccessibleName(qs(WelcomeTour::dotsAccessibleText(index)));
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    qreal x = 0;
    for (int index = 0; index < WelcomeTour::kPageCount; ++index) {
      const bool current = index == current_;
      const qreal width = current ? 18 : 8;
      QColor color = Theme::color(current ? Theme::accent : Theme::textDisabled, this);
      if (!current) color.setAlphaF(0.5);
      painter.setBrush(color);
      painter.drawRoundedRect(QRectF(x, 0, width, 8), 4, 4);
      // Each capsule is followed by an 8-point gap. With page 0 current, the capsules start at 0,
      // 26, 42, 58 and 74; the last one ends at 82, the fixed width.
      x += width + 8;
    }
  }

 private:
  int current_ = 0;
};

}  // namespace

WelcomeTourTitle::WelcomeTourTitle(const QString& text, const QFont& font, QWidget* parent)
    : ThemedLabel(text, Theme::textPrimary, font, parent) {
  // Pairs this class with TitleInterface, so readers see the heading role and the focus flag
  // instead of a plain label.
  KitAccessibility::install<WelcomeTourTitle, TitleInterface>();
  setAccessibleName(text);
}

void WelcomeTourTitle::takeAccessibilityFocus() {
  // The flag is set even while hidden, so the interface reports the title as focused once it
  // appears. Only a visible title is moved to, since readers cannot land on a hidden widget.
  accessibilityFocus_ = true;
  if (!isVisible()) return;
  // Readers move to the title and speak it, while keyboard focus stays on the button that
  // turned the page.
  KitAccessibility::moveFocus(this);
}

WelcomeTourView::WelcomeTourView(AppearanceBridge& appearance, AppSettingsStore& settings, QWidget* parent)
    : QDialog(parent), settings_(settings) {
  setObjectName(QStringLiteral("welcome-tour.window"));
  setWindowTitle(guideText("Welcome to The Kestrune"));
  setWindowModality(Qt::WindowModal);
  setModal(true);
  // The styler takes the current appearance mode, and attaching it lets the bridge pass on later
  // mode changes.
  auto* styler = new ThemedWindowStyler(this, {appearance.controller().mode(), true, true, false});
  appearance.attach(styler);

  // build() must run before refresh(), which fills the card host and updates the dots and buttons
  // that build() creates.
  build();
  fixSizeWithinScreen(*this, kStandardSize);
  // Escape skips the tour (keyPressEvent); Ctrl+W closes the sheet as its close button does.
  closeWindowFromKeyboard(*this, EscapeCloses::no);
  refresh();
}

WelcomeTourView::~WelcomeTourView() = default;

void WelcomeTourView::build() {
  // Zero margins and spacing let the header, dividers and footer fills reach the sheet's edges and
  // meet without gaps.
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  auto* header = new TokenFill(Theme::panel, this);
  header->setFixedHeight(52);
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(20, 0, 20, 0);
  headerRow->setSpacing(12);
  headerRow->addWidget(new SymbolTile("sdcard.fill", Theme::accent, Theme::onAccent, 32, 14, false, header));
  auto* identity = new QWidget(header);
  auto* identityColumn = new QVBoxLayout(identity);
  identityColumn->setContentsMargins(0, 0, 0, 0);
  identityColumn->setSpacing(1);
  auto* title = new ThemedLabel(guideText("Welcome to The Kestrune"), Theme::textPrimary, Theme::Typography::identity(),
                                identity);
  auto* subtitle = new ThemedLabel(guideText("A safe first recovery in five short steps"), Theme::textSecondary,
                                   Theme::Typography::supporting(), identity);
  identityColumn->addWidget(title);
  identityColumn->addWidget(subtitle);
  identity->setAccessibleName(title->text() + QStringLiteral(", ") + subtitle->text());
  headerRow->addWidget(identity, 0, Qt::AlignVCenter);
  headerRow->addStretch(1);
  root->addWidget(header);
  root->addWidget(new HairlineDivider(Qt::Horizontal, HairlineDivider::Role::separator, this));

  // Only the card area is wrapped for scrolling; the header, dots and footer stay fixed around it.
  auto* cardArea = new QWidget(this);
  cardHost_ = new QVBoxLayout(cardArea);
  cardHost_->setContentsMargins(20, 16, 20, 0);
  cardHost_->setSpacing(0);
  // Stretch factor 1 gives all extra height to the card area, not to the header or footer.
  root->addWidget(scrollingWhereShort(this, cardArea), 1);

  auto* dotsRow = new QHBoxLayout();
  dotsRow->setContentsMargins(0, 12, 0, 12);
  dots_ = new PageDots(this);
  dotsRow->addStretch(1);
  dotsRow->addWidget(dots_);
  dotsRow->addStretch(1);
  root->addLayout(dotsRow);
  root->addWidget(new HairlineDivider(Qt::Horizontal, HairlineDivider::Role::separator, this));

  auto* footer = new TokenFill(Theme::panel, this);
  auto* footerRow = new QHBoxLayout(footer);
  footerRow->setContentsMargins(20, 12, 20, 12);
  footerRow->setSpacing(8);
  skip_ = new VeltraButton(guideText("Skip Tour"), SecondaryButtonStyle{VeltraControlSize::main}, footer);
  skip_->setObjectName(QStringLiteral("welcome-tour.skip"));
  skip_->setAccessibleDescription(guideText("Records the tour as complete and closes it"));
  // Skip stores completion just as finishing does; it does not merely close the sheet.
  connect(skip_, &VeltraButton::clicked, this, [this] { complete(); });
  back_ = new VeltraButton(guideText("Back"), SecondaryButtonStyle{VeltraControlSize::main}, footer);
  back_->setObjectName(QStringLiteral("welcome-tour.back"));
  // No first-page check is needed here: the button is hidden on page 0, and go() clamps the index
  // anyway.
  connect(back_, &VeltraButton::clicked, this, [this] { go(pageIndex_ - 1); });
  // A shortcut, not a key press: a focused button takes the arrow keys for moving the focus.
  auto* backKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Left), this);
  backKey->setContext(Qt::WindowShortcut);
  connect(backKey, &QShortcut::activated, this, &WelcomeTourView::goBack);
  next_ = new VeltraButton(guideText("Next"), PrimaryButtonStyle{VeltraControlSize::main}, footer);
  // The same button finishes on the last page (shown as "Get Started") and advances on every other
  // page; Return reaches it through click().
  connect(next_, &VeltraButton::clicked, this, [this] {
    if (pageIndex_ == WelcomeTour::kPageCount - 1) {
      complete();
    } else {
      go(pageIndex_ + 1);
    }
  });
  footerRow->addWidget(skip_);
  // The spacer is derived from the row's spacing (12 - 8 = 4), so it keeps its relation to the
  // 12-point gap if the spacing changes.
  footerRow->addSpacing(12 - footerRow->spacing());
  footerRow->addStretch(1);
  footerRow->addWidget(back_);
  footerRow->addWidget(next_);
  root->addWidget(footer);
}

void WelcomeTourView::refresh() {
  // number is 1-based, so the card's object name matches the "Step N of 5" the user sees.
  const KestruneWelcomeTourPage shown = page();
  const int number = pageIndex_ + 1;
  // A new card for every page: nothing of the last page's card is kept.
  if (card_ != nullptr) {
    cardHost_->removeWidget(card_);
    card_->hide();
    // Out of the tree at once, so that nothing finds the old controls by name meanwhile.
    card_->setParent(nullptr);
    // deleteLater rather than delete, because refresh can run while the old card's widgets are
    // still in use within the current event.
    card_->deleteLater();
  }
  // The card is parented to the widget that owns cardHost_, the one placed in the scrolling
  // wrapper. title_ is replaced along with the card, so the old title is never used after this
  // point.
  card_ = new QWidget(cardHost_->parentWidget());
  card_->setObjectName(QStringLiteral("welcome-tour.page.%1").arg(number));
  PanelBackground::apply(card_);
  auto* column = new QVBoxLayout(card_);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(16);
  auto* top = new QHBoxLayout();
  top->setSpacing(12);
  // The accessibility layout enlarges the step circle from 48 to 56 and its symbol from 22 to 26.
  const qreal iconSide = accessibilityLayout_ ? 56 : 48;
  const qreal symbolSize = accessibilityLayout_ ? 26 : 22;
  top->addWidget(new SymbolTile(std::string(WelcomeTour::symbolName(shown)), Theme::accentTint, Theme::accentForeground,
                                iconSide, symbolSize, true, card_));
  auto* heading = new QVBoxLayout();
  heading->setSpacing(4);
  auto* progress = new SectionLabel(qs(WelcomeTour::progressText(pageIndex_)), card_);
  progress->setObjectName(QStringLiteral("welcome-tour.progress"));
  heading->addWidget(progress);
  title_ = new WelcomeTourTitle(qs(WelcomeTour::title(shown)), Theme::font(20, FontWeight::semibold, TextStyle::title3),
                                card_);
  title_->setObjectName(QStringLiteral("welcome-tour.title"));
  title_->setWordWrap(true);
  heading->addWidget(title_);
  top->addLayout(heading, 1);
  column->addLayout(top);
  auto* lines = new QVBoxLayout();
  lines->setSpacing(12);
  int position = 0;
  for (const std::string& text : WelcomeTour::body(shown)) {
    auto* line = bodyLine(qs(text), card_);
    // Lines are numbered from 1 in their object names: "welcome-tour.line.1" through ".3".
    line->setObjectName(QStringLiteral("welcome-tour.line.%1").arg(++position));
    lines->addWidget(line);
  }
  column->addLayout(lines);
  column->addStretch(1);
  cardHost_->addWidget(card_);
  card_->show();
  // The same page drawn anew (a larger layout) keeps readers on its title.
  if (focusedPage_ == shown) title_->takeAccessibilityFocus();

  // dots_ is held as a plain widget, but it is always the PageDots made in build(), so this cast
  // holds.
  static_cast<PageDots*>(dots_)->setCurrent(pageIndex_);
  back_->setVisible(pageIndex_ != 0);
  const bool last = pageIndex_ == WelcomeTour::kPageCount - 1;
  // The last page's primary button reads "Get Started" and is renamed "welcome-tour.finish", so
  // automation finds it under the finishing name.
  next_->setTitle(guideText(last ? "Get Started" : "Next"));
  next_->setObjectName(last ? QStringLiteral("welcome-tour.finish") : QStringLiteral("welcome-tour.next"));
}

void WelcomeTourView::keyPressEvent(QKeyEvent* event) {
  // Escape skips the tour (it never just closes the sheet), Return is the primary button and
  // Ctrl+Left goes back (also through the window's shortcut, which a button cannot take); the
  // buttons themselves take only Space.
  const bool plain = event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier;
  if (event->key() == Qt::Key_Escape && plain) {
    complete();
  } else if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && plain) {
    // click() runs the button's own handler, so Return finishes on the last page exactly as the
    // button does.
    next_->click();
  } else if (event->key() == Qt::Key_Left && event->modifiers() == Qt::ControlModifier) {
    goBack();
  } else {
    // Any other key gets the dialog's default handling.
    QDialog::keyPressEvent(event);
  }
}

void WelcomeTourView::goBack() {
  // The first page has no Back.
  if (pageIndex_ != 0) go(pageIndex_ - 1);
}

void WelcomeTourView::go(int requested) {
  const int target = WelcomeTour::clampedIndex(requested);
  // A clamped request that lands on the current page does nothing. For example, go(7) on the last
  // page becomes 4, which equals pageIndex_, so there is no redraw and no new focus move.
  if (target == pageIndex_) return;
  pageIndex_ = target;
  refresh();
  // refresh() must come first, so that the focus move queued here finds the new title.
  moveAccessibilityFocus(page());
}

void WelcomeTourView::moveAccessibilityFocus(KestruneWelcomeTourPage target) {
  // On a later turn, when the new card is in place; when pages turn faster than that, each turn
  // sends its own and the last one stands.
  QTimer::singleShot(0, this, [this, target] {
    // focusedPage_ records the target even when a later turn has replaced it; the title is told to
    // take focus only when the target is still the page shown.
    focusedPage_ = target;
    if (target == page() && title_ != nullptr) title_->takeAccessibilityFocus();
  });
}

void WelcomeTourView::complete() {
  // Completion is stored before accept() closes the sheet, so anyone reacting to the close already
  // sees the tour as complete.
  settings_.completeWelcomeTour();
  accept();
}

void WelcomeTourView::setAccessibilityLayout(bool accessibility) {
  // Setting the same layout again neither resizes nor rebuilds.
  if (accessibility == accessibilityLayout_) return;
  accessibilityLayout_ = accessibility;
  fixSizeWithinScreen(*this, accessibility ? kAccessibilitySize : kStandardSize);
  // The card is rebuilt at the new icon size. Since its page is the one last focused, refresh()
  // points readers back at its new title.
  refresh();
}

void WelcomeTourView::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Every presentation starts on the first page. The card is redrawn only when it is not already
  // showing page 0.
  if (pageIndex_ != 0) {
    pageIndex_ = 0;
    refresh();
  }
  // Queued even when no page changed, so readers land on the first title each time the sheet
  // appears.
  moveAccessibilityFocus(page());
}

}  // namespace kestrune
