/*
 * Builds the results screen: a rail slot, a workspace and an inspector side by side, above an
 * action-bar strip. The workspace holds the toolbar, the notice strip, and a stack switching
 * between the photo grid and an empty state. Every model change first goes through route, which
 * turns action outcomes into toasts or notices and opens the recovery sheet when a recovery
 * starts. It then goes through refresh, which recomputes toolbar, notice, body and inspector from
 * the model. The rail and action bar start as named placeholders that setRail and setActionBar
 * swap for real widgets. fitSideColumns shares the width between the side columns and the
 * toolbar's wide row whenever the width, font or inspector visibility changes.
 */
#include "ui/results/results_view.hpp"

#include <QAction>
#include <QActionGroup>
#include <QBoxLayout>
#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QShowEvent>
#include <QScrollArea>
#include <QStackedLayout>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <cmath>

#include "catalog/sort_order.hpp"
#include "platform/l10n.hpp"
#include "platform/main_executor.hpp"
#include "shell/kestrune_update_work_state.hpp"
#include "ui/base/model_bridge.hpp"
#include "ui/base/panel_runners.hpp"
#include "ui/base/recovery_destination_picker.hpp"
#include "ui/grid/open_confirmation_policy.hpp"
#include "ui/grid/recovered_grid.hpp"
#include "ui/kit/borderless_symbol_button.hpp"
#include "ui/kit/hairline_divider.hpp"
#include "ui/kit/key_cap.hpp"
#include "ui/kit/kit_painting.hpp"
#include "ui/kit/safe_display_text.hpp"
#include "ui/kit/segmented_picker.hpp"
#include "ui/kit/symbol_icons.hpp"
#include "ui/kit/symbol_mark.hpp"
#include "ui/kit/theme.hpp"
#include "ui/kit/themed_label.hpp"
#include "ui/base/screen_fit.hpp"
#include "ui/kit/token_fill.hpp"
#include "ui/kit/veltra_button.hpp"
#include "ui/kit/veltra_focus_ring.hpp"
#include "ui/results/results_action_bar.hpp"
#include "ui/results/inspector_thumbnail.hpp"
#include "ui/results/results_inspector.hpp"
#include "ui/results/results_recovery_sheet.hpp"

namespace kestrune {

namespace {

QString loc(std::string_view english) { return QString::fromStdString(L10n::string(english)); }
QString q(const std::string& s) { return QString::fromStdString(s); }

// The side columns' designed widths; the rail's also grows with the text scale (see railWidth).
constexpr int kRailWidth = 232;
constexpr int kInspectorWidth = 256;
// The floors the columns shrink to when the window lacks room.
constexpr int kRailLeastWidth = 176;
constexpr int kInspectorLeastWidth = 200;
// The window width from which the inspector shows even with no focused photo.
constexpr double kInspectorWindowWidth = 1100;
// How long a toast stays up, handed to the ToastPresenter.
constexpr double kToastSeconds = 3.2;

// The search field's rounded box: control grey at rest, card white with a border while focused.
class SearchBox final : public FocusRingControl<QWidget> {
 public:
  using FocusRingControl<QWidget>::FocusRingControl;
  void setFocused(bool focused) {
    // The line edit's focus handlers drive this. The early return skips repeated calls with the
    // same state, so the ring is followed or released once per change.
    if (focused_ == focused) return;
    focused_ = focused;
    if (focused)
      VeltraFocusRing::follow(this, Qt::OtherFocusReason);
    else
      VeltraFocusRing::release(this);
    update();
  }
  bool focused() const { return focused_; }
  QRect focusRingShape() const override { return rect(); }
  qreal focusRingRadius() const override { return 6; }

 protected:
  // These stay empty on purpose: only setFocused, driven by the line edit, changes the box's look
  // and ring.
  void focusInEvent(QFocusEvent*) override {}
  void focusOutEvent(QFocusEvent*) override {}
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset puts the 1-pixel border on whole device pixels instead of smearing it
    // across two.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setBrush(Theme::color(focused_ ? Theme::card : Theme::control, this));
    painter.setPen(focused_ ? QPen(Theme::color(Theme::border, this), 1) : QPen(Qt::NoPen));
    painter.drawRoundedRect(box, 6, 6);
  }

 private:
  bool focused_ = false;
};

// The search text field: Escape clears the search, focus changes reach the box.
class SearchLineEdit final : public QLineEdit {
 public:
  SearchLineEdit(std::function<void(bool)> onFocus, std::function<void()> onEscape, QWidget* parent)
      : QLineEdit(parent), onFocus_(std::move(onFocus)), onEscape_(std::move(onEscape)) {}

 protected:
  void focusInEvent(QFocusEvent* event) override {
    // The base handler runs first, so the field's own focus state is current before the box
    // repaints.
    QLineEdit::focusInEvent(event);
    onFocus_(true);
  }
  void focusOutEvent(QFocusEvent* event) override {
    QLineEdit::focusOutEvent(event);
    onFocus_(false);
  }
  void keyPressEvent(QKeyEvent* event) override {
    // Escape is consumed here and never reaches ancestors. The callback empties the model's search
    // text, and refreshToolbar then writes the empty text back into the field.
    if (event->key() == Qt::Key_Escape) {
      onEscape_();
      event->accept();
      return;
    }
    QLineEdit::keyPressEvent(event);
  }

 private:
  std::function<void(bool)> onFocus_;
  std::function<void()> onEscape_;
};

// Two layouts of the same controls: the wide row when it fits the width given, else the narrow
// stack. Each toolbar row decides on its own at every resize.
class ToolbarRow final : public QWidget {
 public:
  using Arrange = std::function<void(QBoxLayout& outer, bool wide)>;
  // Both widths are callbacks read at each decision, because the controls' size hints change with
  // their text and font.
  ToolbarRow(std::function<int()> wideWidth, std::function<int()> narrowWidth, Arrange arrange, QWidget* parent)
      : QWidget(parent),
        wideWidth_(std::move(wideWidth)),
        narrowWidth_(std::move(narrowWidth)),
        arrange_(std::move(arrange)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  }
  // As narrow as the narrow stack can be, whichever arrangement shows: given less than the wide
  // row needs, the row stacks. Its own layout would hold the row at the wide one's width.
  QSize minimumSizeHint() const override { return QSize(narrowWidth_(), QWidget::minimumSizeHint().height()); }
  void rearrange(int width) {
    // Example: if the wide row needs 400 and the width goes from 420 to 390, the narrow stack is
    // built once, and later resizes below 400 rebuild nothing.
    const bool wide = wideWidth_() <= width;
    // wide_ starts true, but a missing layout forces the first build anyway.
    if (layout() != nullptr && wide == wide_) return;
    wide_ = wide;
    // Deleting the old layout leaves its widgets alive as children of the row, and arrange_
    // re-adds them to the new one.
    delete layout();
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    arrange_(*outer, wide);
  }
  bool wide() const { return wide_; }
  int wideWidth() const { return wideWidth_(); }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    // Each resize re-decides, so the row swaps arrangement as the workspace crosses its wide width
    // in either direction.
    rearrange(event->size().width());
  }

 private:
  std::function<int()> wideWidth_;
  std::function<int()> narrowWidth_;
  Arrange arrange_;
  bool wide_ = true;
};

// The notice strip's tinted, bordered box.
class NoticeBox final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The fill (8 %) and the border (35 %) both derive from the error colour, so the strip follows
    // that colour in every theme mode.
    QColor fill = Theme::color(Theme::error, this);
    fill.setAlphaF(0.08);
    QColor stroke = Theme::color(Theme::error, this);
    stroke.setAlphaF(0.35);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setBrush(fill);
    painter.setPen(QPen(stroke, 1));
    painter.drawRoundedRect(box, 8, 8);
  }
};

// The empty state's icon tile: a 44-point rounded square in the control colour.
class EmptyIcon final : public QWidget {
 public:
  explicit EmptyIcon(QWidget* parent) : QWidget(parent) { setFixedSize(44, 44); }
  void setSymbol(std::string symbol) {
    symbol_ = std::move(symbol);
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::color(Theme::control, this));
    painter.drawRoundedRect(QRectF(rect()), 12, 12);
    const QPixmap pixmap = KitPainting::symbol(symbol_, 20, Theme::color(Theme::textSecondary, this),
                                               FontWeight::regular, devicePixelRatioF());
    // The symbol is drawn into a 20-point square at a 12-point inset, which centres it in the
    // 44-point tile: 12 + 20 + 12.
    painter.drawPixmap(QRectF(12, 12, 20, 20), pixmap, QRectF(pixmap.rect()));
  }

 private:
  std::string symbol_ = "photo.on.rectangle.angled";
};

// The icon is rendered at the widget's device pixel ratio at the time of the call; the more menu
// calls this each time it is rebuilt.
QIcon symbolIcon(std::string_view symbol, qreal points, const ColorToken& token, const QWidget* widget) {
  return QIcon(KitPainting::symbol(symbol, points, Theme::color(token, widget), FontWeight::regular,
                                   widget->devicePixelRatioF()));
}

// Lays out a side column of the screen around `row` (its content and its separator). The spacer
// under the row carries the column's designed width as its preferred width only: where the
// window is short of room the column gives some of it up, its content scrolling inside itself,
// rather than the whole screen growing wider than the window.
QSpacerItem* sideColumn(QWidget* column, QHBoxLayout* row) {
  auto* stack = new QVBoxLayout(column);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  stack->addLayout(row, 1);
  // The Ignored horizontal policy means the spacer sets no minimum on the column; the column's
  // minimum and maximum widths, set by fitSideColumns, bound it instead. At zero height and Fixed
  // vertically, it takes no vertical room.
  auto* preferred = new QSpacerItem(0, 0, QSizePolicy::Ignored, QSizePolicy::Fixed);
  stack->addItem(preferred);
  return preferred;
}

QWidget* placeholderSlot(const char* name, QWidget* parent) {
  // The object name lets findChild locate the slot until replaceSlot swaps the real widget in.
  auto* placeholder = new QWidget(parent);
  placeholder->setObjectName(QString::fromLatin1(name));
  return placeholder;
}

}  // namespace

// ---- Pure rules ----

ResultsEmptyState resultsEmptyState(bool catalogEmpty, bool isScanning, std::uint64_t totalBytes,
                                    std::uint64_t bytesScanned, bool filtersNarrowCatalog) {
  // A non-empty catalog reaching this function is showing nothing: because filters hide everything
  // (filteredOut), or because the displayed list is not ready yet (preparing).
  if (!catalogEmpty) return filtersNarrowCatalog ? ResultsEmptyState::filteredOut : ResultsEmptyState::preparing;
  // While a scan runs, the state is stillScanning whatever the byte counts say.
  if (isScanning) return ResultsEmptyState::stillScanning;
  // A source whose size is unknown (0) has not been scanned to its end.
  if (totalBytes >= 1 && bytesScanned >= totalBytes) return ResultsEmptyState::scanComplete;
  // Example: 64 GB scanned of 64 GB gives scanComplete, while 40 of 64 GB, or any count with a
  // total of 0, lands here.
  return ResultsEmptyState::scanIncomplete;
}

std::string resultsEmptyTitle(ResultsEmptyState state) {
  switch (state) {
    case ResultsEmptyState::stillScanning:
      return L10n::string("No photos found yet");
    case ResultsEmptyState::scanIncomplete:
      return L10n::string("No photos found so far");
    case ResultsEmptyState::scanComplete:
      return L10n::string("No recoverable photos found");
    case ResultsEmptyState::filteredOut:
      return L10n::string("No photos match these filters");
    case ResultsEmptyState::preparing:
      // preparing breaks out of the switch to the shared return after it, which also covers a
      // value outside the enum.
      break;
  }
  return L10n::string("Preparing photos…");
}

std::string resultsEmptyExplanation(ResultsEmptyState state) {
  switch (state) {
    case ResultsEmptyState::stillScanning:
      return L10n::string("Photos will appear here as the scan finds them.");
    case ResultsEmptyState::scanIncomplete:
      return L10n::string("The scan has not examined the whole card. Resume the scan when the card is available.");
    case ResultsEmptyState::scanComplete:
      return L10n::string("The deleted files may already have been overwritten.");
    case ResultsEmptyState::filteredOut:
      return L10n::string("Change the search or filters, or clear them to show all photos found.");
    case ResultsEmptyState::preparing:
      // As in resultsEmptyTitle, preparing falls through to the shared return after the switch.
      break;
  }
  return L10n::string("The results are being updated.");
}

bool resultsShowsInspector(double windowWidth, bool hasFocusedResult) {
  // Example: a window 1200 wide always shows the inspector, while one 900 wide shows it only while
  // a photo is focused.
  return windowWidth >= kInspectorWindowWidth || hasFocusedResult;
}

// ---- The screen ----

ResultsView::ResultsView(ModelBridge& bridge, Services services, QWidget* parent)
    : QWidget(parent), bridge_(bridge), services_(std::move(services)) {
  setObjectName(QStringLiteral("stage.results"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* mainRow = new QHBoxLayout;
  mainRow->setContentsMargins(0, 0, 0, 0);
  mainRow->setSpacing(0);
  outer->addLayout(mainRow, 1);

  // Left: the rail slot on the panel colour with a separator on its trailing edge.
  auto* railColumn = new TokenFill(Theme::panel, this);
  // The rail column is kept so fitSideColumns and changeEvent can size it later.
  railColumn_ = railColumn;
  railColumn->setObjectName(QStringLiteral("results.rail-slot"));
  auto* railLayout = new QHBoxLayout;
  railPreferredWidth_ = sideColumn(railColumn, railLayout);
  // This first call comes before the inspector column is built; the call after the inspector is
  // added sizes both columns.
  fitSideColumns();
  rail_ = placeholderSlot("results.rail", railColumn);
  railLayout->addWidget(rail_, 1);
  railLayout->addWidget(new HairlineDivider(Qt::Vertical, HairlineDivider::Role::separator, railColumn));
  mainRow->addWidget(railColumn);

  // Middle: the workspace.
  workspace_ = new QWidget(this);
  workspace_->setObjectName(QStringLiteral("results.workspace"));
  auto* work = new QVBoxLayout(workspace_);
  work->setContentsMargins(0, 0, 0, 0);
  work->setSpacing(0);
  buildToolbar(workspace_);
  work->addWidget(toolbar_);

  // The notice strip.
  notice_ = new QWidget(workspace_);
  notice_->setObjectName(QStringLiteral("results.notice"));
  auto* noticeOuter = new QVBoxLayout(notice_);
  noticeOuter->setContentsMargins(16, 0, 16, 8);
  auto* noticeBox = new NoticeBox(notice_);
  auto* noticeRow = new QHBoxLayout(noticeBox);
  noticeRow->setContentsMargins(12, 8, 12, 8);
  noticeRow->setSpacing(8);
  noticeRow->addWidget(
      new SymbolMark("exclamationmark.triangle.fill", 13, Theme::error, FontWeight::regular, noticeBox), 0,
      Qt::AlignTop);
  noticeLabel_ = new ThemedLabel({}, Theme::textPrimary, Theme::Typography::supporting(), noticeBox);
  noticeLabel_->setWordWrap(true);
  // Mouse selection lets the user copy the error text out of the strip.
  noticeLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  noticeRow->addWidget(noticeLabel_, 1, Qt::AlignTop);
  dismiss_ = new VeltraButton(loc("Dismiss"), GhostButtonStyle{VeltraControlSize::compact, true}, noticeBox);
  dismiss_->setObjectName(QStringLiteral("results.notice.dismiss"));
  dismiss_->setSymbol("xmark");
  dismiss_->setToolTip(loc("Dismiss"));
  // Dismiss clears only actionError_, so the model's own error or a recovery error can still fill
  // the strip afterwards.
  connect(dismiss_, &QAbstractButton::clicked, this, [this] { setActionError(std::nullopt); });
  noticeRow->addWidget(dismiss_, 0, Qt::AlignTop);
  noticeOuter->addWidget(noticeBox);
  work->addWidget(notice_);

  // The grid or the empty state.
  auto* bodyHolder = new QWidget(workspace_);
  body_ = new QStackedLayout(bodyHolder);
  gridHolder_ = new QWidget(bodyHolder);
  auto* gridLayout = new QVBoxLayout(gridHolder_);
  gridLayout->setContentsMargins(0, 0, 0, 0);
  // The grid's Recover goes the action bar's way in, like the bar's own button.
  grid_ = new RecoveredGrid(
      bridge_.model().shared_from_this(), bridge_, false, &relay_, [this] { recoverSelection(); }, services_.workState,
      gridHolder_);
  // With a minimum height of 160, the grid page keeps some rows visible on a short window.
  grid_->setMinimumHeight(160);
  gridLayout->addWidget(grid_);
  body_->addWidget(gridHolder_);

  empty_ = new QWidget(bodyHolder);
  empty_->setObjectName(QStringLiteral("results.empty"));
  auto* emptyColumn = new QVBoxLayout(empty_);
  emptyColumn->setContentsMargins(20, 20, 20, 20);
  emptyColumn->setSpacing(8);
  emptyColumn->addStretch(1);
  auto* icon = new EmptyIcon(empty_);
  icon->setObjectName(QStringLiteral("results.empty.icon"));
  emptyColumn->addWidget(icon, 0, Qt::AlignHCenter);
  auto* emptyTitle = new ThemedLabel({}, Theme::textPrimary, Theme::Typography::identity(), empty_);
  emptyTitle->setObjectName(QStringLiteral("results.empty.title"));
  emptyTitle->setAlignment(Qt::AlignHCenter);
  emptyColumn->addWidget(emptyTitle, 0, Qt::AlignHCenter);
  auto* emptyText =
      new ThemedLabel({}, Theme::textSecondary, Theme::font(12.5, FontWeight::regular, TextStyle::body), empty_);
  emptyText->setObjectName(QStringLiteral("results.empty.explanation"));
  emptyText->setAlignment(Qt::AlignHCenter);
  emptyText->setWordWrap(true);
  emptyText->setFixedWidth(320);
  emptyColumn->addWidget(emptyText, 0, Qt::AlignHCenter);
  auto* clear = new VeltraButton(loc("Clear Filters"), SecondaryButtonStyle{VeltraControlSize::compact}, empty_);
  clear->setObjectName(QStringLiteral("results.clear-filters"));
  // This clears the filters in the model; the refresh that follows the change brings the grid page
  // back.
  connect(clear, &QAbstractButton::clicked, this, [this] { bridge_.model().clearResultFilters(); });
  emptyColumn->addSpacing(4);
  emptyColumn->addWidget(clear, 0, Qt::AlignHCenter);
  emptyColumn->addStretch(1);
  // On a short window the empty state scrolls inside itself rather than holding the whole screen
  // taller than the window; the grid's page does the same.
  emptyPage_ = scrollingWhereShort(bodyHolder, empty_);
  // Auto-fill is switched off after wrapping, so the empty state paints no background of its own
  // over the screen's.
  empty_->setAutoFillBackground(false);
  body_->addWidget(emptyPage_);
  work->addWidget(bodyHolder, 1);
  mainRow->addWidget(workspace_, 1);

  // Right: the inspector, with a separator on its leading edge.
  inspectorColumn_ = new TokenFill(Theme::panel, this);
  inspectorColumn_->setObjectName(QStringLiteral("results.inspector-column"));
  auto* inspectorLayout = new QHBoxLayout;
  inspectorPreferredWidth_ = sideColumn(inspectorColumn_, inspectorLayout);
  inspectorLayout->addWidget(new HairlineDivider(Qt::Vertical, HairlineDivider::Role::separator, inspectorColumn_));
  inspector_ = new ResultsInspector(
      bridge_, [this] { quickLookFocused(); }, [this] { openFocused(); }, inspectorColumn_);
  inspectorLayout->addWidget(inspector_, 1);
  mainRow->addWidget(inspectorColumn_);
  fitSideColumns();
  // A tile that got its thumbnail tells the inspector the photo can be drawn.
  connect(grid_->controller().collectionView(), &PhotoGridView::thumbnailShown, inspector_,
          [this](const Uuid& fileID) { inspector_->thumbnail()->photoAvailable(fileID); });

  // Bottom: the action bar slot, at least 60 high, on the panel with a separator on top.
  auto* barColumn = new TokenFill(Theme::panel, this);
  barColumn->setObjectName(QStringLiteral("results.action-bar-slot"));
  barColumn->setMinimumHeight(60);
  auto* barOuter = new QVBoxLayout(barColumn);
  barOuter->setContentsMargins(0, 0, 0, 0);
  barOuter->setSpacing(0);
  barOuter->addWidget(new HairlineDivider(Qt::Horizontal, HairlineDivider::Role::separator, barColumn));
  auto* barInner = new QHBoxLayout;
  barInner->setContentsMargins(16, 8, 16, 8);
  actionBar_ = placeholderSlot("results.action-bar", barColumn);
  barInner->addWidget(actionBar_, 1);
  barOuter->addLayout(barInner, 1);
  outer->addWidget(barColumn);

  if (services_.executor) {
    // Toasts need an executor; without one, setToast only stores the message and nothing is shown.
    toastPresenter_ = new ToastPresenter(
        workspace_,
        ToastPresenter::Binding{.get = [this] { return toast_; },
                                .set = [this](std::optional<ToastMessage> message) { toast_ = std::move(message); }},
        kToastSeconds, *services_.executor);
  }

  // This is recorded before connecting, so a recovery already running at build time does not count
  // as a new start in route; showEvent handles that case instead.
  wasRecovering_ = bridge_.model().isRecovering();
  connect(&bridge_, &ModelBridge::changed, this, [this](ModelProperty property) {
    // route runs before refresh, so any notice or toast it sets is already stored when refresh
    // redraws everything.
    route(property);
    refresh();
  });
  refresh();
  // The grid reads the model once here; refresh itself never calls updateFromModel.
  grid_->updateFromModel();
}

ResultsView::~ResultsView() = default;

void ResultsView::replaceSlot(QWidget*& current, QWidget* replacement) {
  // A null replacement, or the widget already in the slot, changes nothing.
  if (replacement == nullptr || replacement == current) return;
  QLayout* layout = current->parentWidget()->layout();
  replacement->setParent(current->parentWidget());
  // When the parent's own box layout holds current directly, the replacement is inserted at that
  // index with stretch 1. Otherwise the first box layout found under the parent swaps it in place.
  if (auto* box = qobject_cast<QBoxLayout*>(layout)) {
    const int at = box->indexOf(current);
    if (at >= 0) {
      box->insertWidget(at, replacement, 1);
    } else if (auto* inner = current->parentWidget()->findChild<QBoxLayout*>()) {
      // replaceWidget hands back the old layout item, and the caller must delete it.
      delete inner->replaceWidget(current, replacement);
    }
  }
  // This second check covers a slot held by a nested horizontal row, such as the rail's and the
  // action bar's. After the swap above, current is no longer in that row, so this does not run
  // twice.
  if (auto* inner = current->parentWidget()->findChild<QHBoxLayout*>(); inner && inner->indexOf(current) >= 0)
    delete inner->replaceWidget(current, replacement);  // the old widget's item is ours
  // Deleting current also removes it from any layout still holding it. The show is needed because
  // a widget given a new parent stays hidden until shown.
  delete current;
  current = replacement;
  current->show();
}

void ResultsView::setRail(QWidget* rail) { replaceSlot(rail_, rail); }
void ResultsView::setActionBar(QWidget* actionBar) { replaceSlot(actionBar_, actionBar); }

void ResultsView::focusGrid() {
  // The grid page is current only while photos are displayed (see refreshBody).
  if (body_->currentWidget() == gridHolder_) {
    grid_->controller().collectionView()->setFocus(Qt::OtherFocusReason);
    return;
  }
  // No photo to show: the empty state's Clear Filters when it offers it, else its title, which a
  // screen reader reads. When photos come, the page switch hands the keyboard on to the grid.
  auto* clear = empty_->findChild<QWidget*>(QStringLiteral("results.clear-filters"));
  QWidget* target = clear != nullptr && !clear->isHidden() ? clear
                                                            : empty_->findChild<QWidget*>(QStringLiteral("results.empty.title"));
  target->setFocus(Qt::OtherFocusReason);
}

void ResultsView::recoverSelection() {
  // This does nothing until setActionBar has installed a ResultsActionBar, since the placeholder
  // fails the cast.
  if (auto* bar = qobject_cast<ResultsActionBar*>(actionBar_)) bar->recoverSelection();
}

void ResultsView::buildToolbar(QWidget* workspace) {
  toolbar_ = new QWidget(workspace);
  toolbar_->setObjectName(QStringLiteral("results.toolbar"));
  auto* column = new QVBoxLayout(toolbar_);
  column->setContentsMargins(16, 12, 16, 8);
  column->setSpacing(8);

  // The search field.
  auto* box = new SearchBox(toolbar_);
  searchBox_ = box;
  box->setObjectName(QStringLiteral("results.search-box"));
  // This 150-point width is the same figure the controls row's width callbacks count for the
  // search box.
  box->setMinimumSize(150, 28);
  box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* searchRow = new QHBoxLayout(box);
  searchRow->setContentsMargins(8, 0, 8, 0);
  searchRow->setSpacing(6);
  auto* glass = new SymbolMark("magnifyingglass", 12, Theme::textSecondary, FontWeight::regular, box);
  searchRow->addWidget(glass, 0, Qt::AlignVCenter);
  // Focus changes only repaint the box; Escape empties the model's search text rather than the
  // field.
  search_ = new SearchLineEdit([box](bool focused) { box->setFocused(focused); },
                               [this] { bridge_.model().setSearchText({}); }, box);
  search_->setObjectName(QStringLiteral("results.search"));
  search_->setFrame(false);
  search_->setAttribute(Qt::WA_MacShowFocusRect, false);
  // The box draws the field's background. Only that role is the field's own: a style sheet
  // would fix the whole palette as it was when the field was made, and the text would keep the
  // old mode's colour after a change of mode.
  QPalette clear;
  clear.setColor(QPalette::Base, Qt::transparent);
  search_->setPalette(clear);
  search_->setFont(Theme::font(12.5, FontWeight::regular, TextStyle::body));
  search_->setPlaceholderText(loc("Search names or cameras"));
  search_->setAccessibleName(loc("Find Photos"));
  search_->setAccessibleDescription(loc("Search photo names, file types, or cameras."));
  // textEdited fires only for the user's edits, not for setText. So refreshToolbar writing the
  // model's text back into the field does not loop into setSearchText.
  connect(search_, &QLineEdit::textEdited, this,
          [this](const QString& typed) { bridge_.model().setSearchText(typed.toStdString()); });
  searchRow->addWidget(search_, 1);
  searchKeyCap_ = new KeyCap(QStringLiteral("⌘F"), loc("Command-F"), box);
  // The search field's own name is what readers need; the key is for the eye.
  searchKeyCap_->setHiddenFromAccessibility(true);
  searchRow->addWidget(searchKeyCap_, 0, Qt::AlignVCenter);
  searchClear_ = new BorderlessSymbolButton("xmark.circle.fill", 12, Theme::textSecondary,
                                            BorderlessSymbolButton::MenuIndicator::hidden, box);
  searchClear_->setObjectName(QStringLiteral("results.search.clear"));
  searchClear_->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; padding: 0; }"));
  searchClear_->setToolTip(loc("Clear search"));
  searchClear_->setAccessibleName(loc("Clear search"));
  searchClear_->setIconSize(QSize(12, 12));
  connect(searchClear_, &QToolButton::clicked, this, [this] { bridge_.model().setSearchText({}); });
  searchRow->addWidget(searchClear_, 0, Qt::AlignVCenter);

  // The sort menu.
  sort_ = new BorderlessSymbolButton("arrow.up.arrow.down", 13, Theme::textPrimary,
                                     BorderlessSymbolButton::MenuIndicator::shown, toolbar_);
  sort_->setObjectName(QStringLiteral("results.sort"));
  sort_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  sort_->setToolTip(loc("Sort photos"));
  sort_->setAccessibleName(loc("Sort photos"));
  sort_->setFont(Theme::Typography::control());
  sortMenu_ = new QMenu(sort_);
  auto* sortGroup = new QActionGroup(sortMenu_);
  // Each action carries its order as an int in its data, which refreshToolbar compares against the
  // model's order to check one. The action group keeps the check exclusive.
  for (const SortOrder order : {SortOrder::discovery, SortOrder::date, SortOrder::name, SortOrder::size,
                                SortOrder::camera, SortOrder::condition}) {
    QAction* action = sortMenu_->addAction(q(title(order)));
    action->setCheckable(true);
    action->setData(static_cast<int>(order));
    sortGroup->addAction(action);
    connect(action, &QAction::triggered, this, [this, order] { bridge_.model().setSortOrder(order); });
  }
  sort_->setMenu(sortMenu_);

  // The thumbnail size.
  sizePicker_ = new SegmentedPicker(
      loc("Thumbnail size"),
      SegmentedPicker::Binding{.get = [this] { return QVariant(static_cast<int>(thumbnailSize_)); },
                               .set =
                                   [this](const QVariant& value) {
                                     // The picker's value lives in the view's thumbnailSize_, not
                                     // in the model. Only small switches the grid to compact
                                     // tiles, and the spoken value follows the choice.
                                     thumbnailSize_ = static_cast<ResultsThumbnailSize>(value.toInt());
                                     grid_->setCompactTiles(thumbnailSize_ == ResultsThumbnailSize::small);
                                     sizePicker_->setAccessibleValue(thumbnailSize_ == ResultsThumbnailSize::small
                                                                         ? loc("Small thumbnails")
                                                                         : loc("Medium thumbnails"));
                                   }},
      {SegmentedPicker::Segment{static_cast<int>(ResultsThumbnailSize::small), loc("Small thumbnails"),
                                "square.grid.3x3", std::nullopt},
       SegmentedPicker::Segment{static_cast<int>(ResultsThumbnailSize::medium), loc("Medium thumbnails"),
                                "square.grid.2x2", std::nullopt}},
      SegmentedPicker::Presentation::iconOnly, VeltraControlSize::compact, toolbar_);
  sizePicker_->setObjectName(QStringLiteral("results.thumbnail-size"));
  sizePicker_->setAccessibleValue(loc("Medium thumbnails"));

  // More actions.
  more_ = new BorderlessSymbolButton("ellipsis.circle", 14, Theme::textSecondary,
                                     BorderlessSymbolButton::MenuIndicator::hidden, toolbar_);
  more_->setObjectName(QStringLiteral("results.more"));
  more_->setToolTip(loc("More actions"));
  more_->setAccessibleName(loc("More actions"));
  more_->setIconSize(QSize(14, 14));
  moreMenu_ = new QMenu(more_);
  more_->setMenu(moreMenu_);
  // The menu is rebuilt each time it opens, so enablement and the organize checks match the model
  // at that moment. The call below fills it once so it is never empty.
  connect(moreMenu_, &QMenu::aboutToShow, this, [this] { buildMoreMenu(); });
  buildMoreMenu();

  // Count and selection.
  count_ = new ThemedLabel({}, Theme::textSecondary, KitPainting::systemFont(11.5, FontWeight::regular), toolbar_);
  count_->setObjectName(QStringLiteral("results.showing"));
  selectAll_ = new VeltraButton(loc("Select All Shown"), GhostButtonStyle{VeltraControlSize::compact, false}, toolbar_);
  selectAll_->setObjectName(QStringLiteral("results.select-all-shown"));
  selectAll_->setToolTip(loc("Select every photo the grid shows (Ctrl+A)."));
  connect(selectAll_, &QAbstractButton::clicked, this, [this] { bridge_.model().selectAll(); });
  deselectAll_ = new VeltraButton(loc("Deselect All"), GhostButtonStyle{VeltraControlSize::compact, false}, toolbar_);
  deselectAll_->setObjectName(QStringLiteral("results.deselect-all"));
  connect(deselectAll_, &QAbstractButton::clicked, this, [this] { bridge_.model().setSelection({}); });

  auto* row1 = new ToolbarRow(
      [this] {
        // The wide row needs the 150-point search box plus sort, size picker and more, with three
        // 8-point gaps. For example, 90, 60 and 30 give 150 + 8 + 90 + 8 + 60 + 8 + 30 = 354.
        return 150 + 8 + sort_->sizeHint().width() + 8 + sizePicker_->sizeHint().width() + 8 +
               more_->sizeHint().width();
      },
      [this] {
        // The narrow stack needs the larger of the search box's 150 and the three buttons'
        // minimums with their gaps.
        return std::max(150, sort_->minimumSizeHint().width() + 8 + sizePicker_->minimumSizeHint().width() + 8 +
                                 more_->minimumSizeHint().width());
      },
      [this](QBoxLayout& outer, bool wide) {
        auto* controls = new QHBoxLayout;
        controls->setSpacing(8);
        // Wide puts the search box on the buttons' row, taking the spare width; narrow gives it a
        // row of its own above them.
        if (wide) {
          controls->addWidget(searchBox_, 1);
        } else {
          outer.setSpacing(8);
          outer.addWidget(searchBox_);
        }
        controls->addWidget(sort_);
        controls->addWidget(sizePicker_);
        controls->addWidget(more_);
        // In the narrow stack, a trailing stretch holds the buttons to the leading edge.
        if (!wide) controls->addStretch(1);
        outer.addLayout(controls);
      },
      toolbar_);
  row1->setObjectName(QStringLiteral("results.toolbar.controls"));
  auto* row2 = new ToolbarRow(
      [this] {
        // The wide width uses the count's rendered text, so "Showing 1200 of 1200" needs more room
        // than "Showing 5 of 5". This is why refreshToolbar rearranges after setting the text.
        return KitPainting::textWidth(count_->font(), count_->text()) + 8 + selectAll_->sizeHint().width() + 8 +
               deselectAll_->sizeHint().width();
      },
      [this] {
        // The narrow stack needs the wider of the count line and the two buttons with a 4-point
        // gap.
        return std::max(count_->minimumSizeHint().width(),
                        selectAll_->minimumSizeHint().width() + 4 + deselectAll_->minimumSizeHint().width());
      },
      [this](QBoxLayout& outer, bool wide) {
        if (wide) {
          auto* row = new QHBoxLayout;
          row->setSpacing(8);
          row->addWidget(count_);
          row->addStretch(1);
          row->addWidget(selectAll_);
          row->addWidget(deselectAll_);
          outer.addLayout(row);
        } else {
          outer.setSpacing(4);
          outer.addWidget(count_);
          auto* row = new QHBoxLayout;
          row->setSpacing(4);
          row->addWidget(selectAll_);
          row->addWidget(deselectAll_);
          row->addStretch(1);
          outer.addLayout(row);
        }
      },
      toolbar_);
  row2->setObjectName(QStringLiteral("results.toolbar.selection"));
  controlsRow_ = row1;
  selectionRow_ = row2;
  // A width of 10000 forces the wide arrangement at build time, before the rows have a real width;
  // the first resize re-decides.
  row1->rearrange(10000);
  row2->rearrange(10000);
  column->addWidget(row1);
  column->addWidget(row2);
}

void ResultsView::buildMoreMenu() {
  AppModel& m = bridge_.model();
  // clear deletes the actions the menu owns, so each rebuild starts from nothing.
  moreMenu_->clear();
  QAction* refresh =
      moreMenu_->addAction(symbolIcon("arrow.clockwise", 14, Theme::textPrimary, this), loc("Refresh Previews"));
  refresh->setObjectName(QStringLiteral("results.refresh-previews"));
  refresh->setEnabled(m.canRefreshPreviews());
  connect(refresh, &QAction::triggered, this, [this] {
    // The trigger checks again, since the model can change between building the menu and the
    // click.
    if (bridge_.model().canRefreshPreviews()) bridge_.model().refreshPreviewsFromResults();
  });
  QAction* report =
      moreMenu_->addAction(symbolIcon("doc.text", 14, Theme::textPrimary, this), loc("Export Scan Report…"));
  report->setObjectName(QStringLiteral("results.export-report"));
  report->setEnabled(m.canExportReport());
  connect(report, &QAction::triggered, this, [this] { chooseFolderAndExportReport(); });
  // Without a source, the raw-image item is left out entirely rather than shown disabled.
  if (m.rawImageExportSource()) {
    QAction* image =
        moreMenu_->addAction(symbolIcon("square.and.arrow.up", 14, Theme::textPrimary, this), loc("Export Raw Image…"));
    image->setObjectName(QStringLiteral("results.export-image"));
    image->setEnabled(m.canExportRawImage());
    connect(image, &QAction::triggered, this, [this] { chooseFolderAndExportImage(); });
  }
  moreMenu_->addSeparator();
  QMenu* organize = moreMenu_->addMenu(loc("Organize Recovered Photos"));
  organize->menuAction()->setObjectName(QStringLiteral("results.organize"));
  // Organizing is disabled while a recovery or a scan runs, and each mode's check mirrors the
  // model's current mode.
  organize->setEnabled(!m.isRecovering() && !m.isScanning());
  auto* group = new QActionGroup(organize);
  for (const OrganizeMode mode : {OrganizeMode::oneFolder, OrganizeMode::byCamera, OrganizeMode::byDate,
                                  OrganizeMode::byCameraThenDate, OrganizeMode::originalFolders}) {
    QAction* action = organize->addAction(q(title(mode)));
    action->setCheckable(true);
    action->setChecked(m.organizeMode() == mode);
    group->addAction(action);
    connect(action, &QAction::triggered, this, [this, mode] { bridge_.model().setOrganizeMode(mode); });
  }
}

// ---- Refresh ----

void ResultsView::refresh() {
  // The toolbar goes first: its count text feeds the selection row's wide width, which
  // fitSideColumns in refreshInspector reads. The signal at the end lets listeners re-read
  // commandContext.
  refreshToolbar();
  refreshNotice();
  refreshBody();
  refreshInspector();
  emit commandContextChanged();
}

void ResultsView::refreshToolbar() {
  AppModel& m = bridge_.model();
  // While the catalog has no files the toolbar is hidden, and focusSearch then does nothing.
  toolbar_->setVisible(!m.files().empty());
  const QString searchText = q(m.searchText());
  // Comparing first means setText, which moves the cursor to the end, runs only when the model's
  // text differs, not on every refresh while the user types.
  if (search_->text() != searchText) search_->setText(searchText);
  search_->setAccessibleDescription(searchText.isEmpty() ? loc("No search text") : searchText);
  // The ⌘F key cap and the clear button trade places: the cap shows while the search is empty, the
  // clear button once there is text.
  searchKeyCap_->setVisible(searchText.isEmpty());
  searchClear_->setVisible(!searchText.isEmpty());

  sort_->setText(q(title(m.sortOrder())));
  sort_->setAccessibleDescription(sort_->text());
  for (QAction* action : sortMenu_->actions())
    action->setChecked(action->data().toInt() == static_cast<int>(m.sortOrder()));

  // Example: 12 photos displayed out of 40 in the catalog reads "Showing 12 of 40".
  count_->setText(q(L10n::formatted(
      "Showing %lld of %lld", L10n::Table::localizable,
      {static_cast<std::int64_t>(m.displayedFilesCache().size()), static_cast<std::int64_t>(m.files().size())})));
  selectAll_->setEnabled(!m.displayedFilesCache().empty());
  deselectAll_->setEnabled(!m.selection().empty());
  for (QWidget* row : {controlsRow_, selectionRow_}) {
    auto* toolbarRow = static_cast<ToolbarRow*>(row);
    // A row not yet laid out has width 0, and is then treated as if it had 10000, which keeps it
    // wide.
    toolbarRow->rearrange(row->width() > 0 ? row->width() : 10000);
  }
}

void ResultsView::refreshNotice() {
  AppModel& m = bridge_.model();
  std::optional<std::string> message = m.errorMessage();
  // The strip shows one message, by precedence: an action error over the model's error message
  // over a recovery error. A recovery error appears only while no recovery sheet is showing, since
  // the sheet's message page shows it.
  if (!message && m.recoverResultIsError() && !showingRecoverySheet_) message = m.recoverResult();
  if (actionError_) message = actionError_;
  notice_->setVisible(message.has_value());
  if (!message) return;
  noticeLabel_->setText(QString::fromStdString(*message));
  // At most four lines; the text stays selectable.
  const QFontMetrics metrics(noticeLabel_->font());
  // The label is capped at four line heights; for example, a line spacing of 16 gives 64.
  noticeLabel_->setMaximumHeight(metrics.lineSpacing() * 4);
  // Only action errors get Dismiss; the model's errors and recovery errors stay until the model
  // clears them.
  dismiss_->setVisible(actionError_.has_value());
  notice_->setAccessibleName(noticeLabel_->text());
  // With no files the toolbar is hidden, so the strip takes a 12-point top margin of its own.
  notice_->layout()->setContentsMargins(16, m.files().empty() ? 12 : 0, 16, 8);
}

void ResultsView::refreshBody() {
  AppModel& m = bridge_.model();
  // The grid page shows only when the catalog has files and the displayed list is not empty. In
  // every other case the empty state is computed and its page shown, and emptyState_ records which
  // page is showing.
  if (!m.files().empty() && !m.displayedFilesCache().empty()) {
    emptyState_.reset();
    body_->setCurrentWidget(gridHolder_);
    return;
  }
  const ResultsEmptyState state =
      resultsEmptyState(m.files().empty(), m.isScanning(), m.totalBytes(), m.bytesScanned(), m.filtersNarrowCatalog());
  emptyState_ = state;
  // The filtered-out state shows the magnifying glass; every other state shows the photo symbol.
  static_cast<EmptyIcon*>(empty_->findChild<QWidget*>(QStringLiteral("results.empty.icon")))
      ->setSymbol(state == ResultsEmptyState::filteredOut ? "magnifyingglass" : "photo.on.rectangle.angled");
  empty_->findChild<ThemedLabel*>(QStringLiteral("results.empty.title"))->setText(q(resultsEmptyTitle(state)));
  auto* explanation = empty_->findChild<ThemedLabel*>(QStringLiteral("results.empty.explanation"));
  explanation->setText(q(resultsEmptyExplanation(state)));
  // A wrapped label centred in a column is given its one-line height; it needs its wrapped one.
  explanation->setFixedHeight(explanation->heightForWidth(explanation->width()));
  // Clear Filters is visible only for filteredOut, which is what focusGrid checks when it picks a
  // target.
  empty_->findChild<QWidget*>(QStringLiteral("results.clear-filters"))
      ->setVisible(state == ResultsEmptyState::filteredOut);
  body_->setCurrentWidget(emptyPage_);
}

void ResultsView::refreshInspector() {
  // This re-runs on every refresh and resize, since both the width and the focused photo can
  // change. fitSideColumns follows because showing the inspector takes width from the rail.
  const bool show = resultsShowsInspector(width(), bridge_.model().focusedResult() != nullptr);
  inspectorColumn_->setVisible(show);
  fitSideColumns();
}

void ResultsView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  refreshInspector();
}

int ResultsView::railWidth() const {
  // The rail grows with the text scale but never shrinks below 232; for example, scale 1.25 gives
  // 290, and scale 0.9 stays at 232.
  return static_cast<int>(std::round(kRailWidth * std::max<qreal>(1, Theme::textScale())));
}

void ResultsView::fitSideColumns() {
  // The designed widths where the window has the room (at a larger text size the rail's grows
  // with the text). Where it has not, the rail and then the inspector give up room, their
  // contents scrolling inside themselves, so that the workspace keeps its toolbar on one row
  // each as long as it can, and the whole screen never grows wider or taller than the window.
  int rail = railWidth();
  int inspector = kInspectorWidth;
  const int railLeast = std::min(kRailLeastWidth, rail);
  if (controlsRow_ != nullptr && width() > 0) {
    // The 32 covers the toolbar's two 16-point side margins. The wider of the two rows' wide
    // widths is what keeps both rows on one line each.
    const int toolbar = 32 + std::max(static_cast<ToolbarRow*>(controlsRow_)->wideWidth(),
                                      static_cast<ToolbarRow*>(selectionRow_)->wideWidth());
    const bool withInspector = inspectorColumn_ != nullptr && !inspectorColumn_->isHidden();
    // Example: window 900, toolbar 500, rail 232, inspector 256 leaves 88 missing. The rail gives
    // up to 56 (232 − 176) and drops to 176, and the inspector gives the remaining 32, ending at
    // 224.
    int missing = toolbar + rail + (withInspector ? inspector : 0) - width();
    const int fromRail = std::clamp(missing, 0, rail - railLeast);
    rail -= fromRail;
    missing -= fromRail;
    if (withInspector) inspector -= std::clamp(missing, 0, inspector - kInspectorLeastWidth);
  }
  const auto fit = [](QWidget* column, QSpacerItem* preferred, int least, int most) {
    // When the bounds are unchanged this returns early, skipping a layout invalidation on every
    // refresh. Otherwise the spacer's preferred width and the column's minimum and maximum are set
    // together.
    if (column->maximumWidth() == most && column->minimumWidth() == least) return;
    preferred->changeSize(most, 0, QSizePolicy::Ignored, QSizePolicy::Fixed);
    column->setMinimumWidth(least);
    column->setMaximumWidth(most);
    if (column->layout() != nullptr) column->layout()->invalidate();
  };
  fit(railColumn_, railPreferredWidth_, railLeast, rail);
  if (inspectorColumn_ != nullptr) fit(inspectorColumn_, inspectorPreferredWidth_, kInspectorLeastWidth, inspector);
}

void ResultsView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // A font change alters both the toolbar's size hints and the text scale, so the widths are
  // recomputed. The null check skips events that arrive before the rail column is set.
  if ((event->type() == QEvent::FontChange || event->type() == QEvent::ApplicationFontChange) &&
      railColumn_ != nullptr) {
    fitSideColumns();
  }
}

void ResultsView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Spontaneous shows, which come from the window system, such as a window being restored, are
  // skipped. Only the toolkit's own show checks for a sheet to present.
  if (event->spontaneous()) return;
  // A screen built while a recovery runs (the stage came back to the results) shows its sheet.
  if (bridge_.model().isRecovering()) showingRecoverySheet_ = true;
  // A sheet requested while the screen was hidden is presented now, since presentRecoverySheet
  // returns early while the screen is invisible.
  if (showingRecoverySheet_) requestRecoverySheet();
}

void ResultsView::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), Theme::color(Theme::background, this)); }

// This is empty while the strip is hidden, even if the label still holds an earlier message.
QString ResultsView::noticeText() const { return notice_->isVisible() ? noticeLabel_->text() : QString(); }

std::optional<ResultsEmptyState> ResultsView::shownEmptyState() const { return emptyState_; }

// ---- Messages ----

void ResultsView::setToast(std::optional<ToastMessage> toast) {
  toast_ = std::move(toast);
  // The presenter, when there is one, reads toast_ through its binding, so it must be refreshed
  // after the new value is stored.
  if (toastPresenter_ != nullptr) toastPresenter_->refresh();
}

void ResultsView::setActionError(std::optional<std::string> error) {
  actionError_ = std::move(error);
  refreshNotice();
}

void ResultsView::route(ModelProperty property) {
  AppModel& m = bridge_.model();
  // An action's outcome: a failure stays in the notice strip, a success passes as a toast.
  const auto report = [this](const std::string& text, bool isError, const char* symbol) {
    if (isError)
      setActionError(text);
    else
      setToast(ToastMessage::make(text, symbol));
  };
  switch (property) {
    case ModelProperty::resultsToast:
      // Only a message that is present is reported; a change that clears the message does nothing
      // here.
      if (const auto& message = m.resultsToast()) report(message->text, message->isError, "checkmark.circle");
      break;
    case ModelProperty::reportExportMessage:
      if (const auto& message = m.reportExportMessage()) report(*message, m.reportExportIsError(), "doc.text");
      break;
    case ModelProperty::isRecovering:
      // A recovery that starts, from wherever it was asked for, shows its sheet; its end leaves
      // the sheet to the user.
      if (m.isRecovering() && !wasRecovering_) requestRecoverySheet();
      // The flag tracks every change, so only a switch from not recovering to recovering opens the
      // sheet.
      wasRecovering_ = m.isRecovering();
      break;
    case ModelProperty::imageExportMessage:
      if (const auto& message = m.imageExportMessage()) report(*message, m.imageExportIsError(), "square.and.arrow.up");
      break;
    default:
      break;
  }
}

// ---- Actions ----

std::optional<ResultsCommandContext> ResultsView::commandContext() {
  // The context's search, open and export-report commands run on this view.
  return ResultsCommandContext::make(
      bridge_.model().shared_from_this(), [this] { focusSearch(); }, [this] { openSelectedFiles(); },
      [this] { chooseFolderAndExportReport(); });
}

void ResultsView::focusSearch() {
  // While the toolbar is hidden, the search field cannot take focus, so the command does nothing.
  if (!toolbar_->isVisible()) return;
  search_->setFocus(Qt::ShortcutFocusReason);
  search_->selectAll();
}

void ResultsView::quickLookFocused() {
  AppModel& m = bridge_.model();
  const auto file = m.focusedResult();
  // Quick Look needs a focused file, the model's leave for media work and for file actions, and a
  // grid controller in relay_. Any one missing makes this a no-op.
  if (!file || !m.canStartMediaWork() || !m.canContinueResultFileAction()) return;
  if (GridViewController* controller = relay_.controller) controller->quickLook(file->id);
}

void ResultsView::openFocused() {
  AppModel& m = bridge_.model();
  const auto file = m.focusedResult();
  if (!file || !m.canStartMediaWork() || !m.canContinueResultFileAction()) return;
  openWhileBusy({file});
}

void ResultsView::openSelectedFiles() {
  AppModel& m = bridge_.model();
  if (!m.canStartMediaWork() || !m.canContinueResultFileAction()) return;
  std::vector<SharedRecoveredFile> chosen;
  // Selected files are taken in visible order, so a selected file that the filters now hide is
  // left out. For example, 3 selected with 1 filtered away opens 2.
  for (const auto& file : m.visibleFiles())
    if (m.selection().contains(file->id)) chosen.push_back(file);
  if (chosen.empty()) return;
  openWhileBusy(std::move(chosen));
}

// The work token is taken first and ended on every way out: after a declined confirmation, or
// after openFiles. If the work state refuses a token, nothing opens.
void ResultsView::openWhileBusy(std::vector<SharedRecoveredFile> files) {
  // Opening hands files to other programs: the update machinery must see the application busy.
  std::optional<KestruneUpdateWorkState::WorkToken> token;
  if (services_.workState) {
    token = services_.workState->beginWork();
    if (!token) return;
  }
  // Confirmation is asked only when the policy returns a prompt for this many files.
  if (const auto prompt = OpenConfirmationPolicy::prompt(static_cast<std::int64_t>(files.size()))) {
    const ConfirmationRequest request{.title = prompt->message,
                                      .message = prompt->informative,
                                      .confirmTitle = prompt->confirmTitle,
                                      .cancelTitle = prompt->cancelTitle};
    const auto& confirm = PanelRunners::current().confirm;
    // A missing confirm runner counts as the user declining.
    if (!confirm || !confirm(window(), request)) {
      if (token) services_.workState->endWork(*token);
      return;
    }
  }
  bridge_.model().openFiles(std::move(files));
  if (token) services_.workState->endWork(*token);
}

// purpose arrives as an int and is cast back to the picker's enum. The model is told the picker is
// up for the whole modal run, and diagnostics, when present, record the presentation and the
// answer.
std::optional<std::filesystem::path> ResultsView::runFolderPicker(int purpose,
                                                                  std::optional<DestinationFolderSafety> safety) {
  AppModel& m = bridge_.model();
  m.setDestinationPickerIsPresented(true);
  if (const auto& diagnostics = m.diagnostics())
    diagnostics->record({DiagnosticEvent::destinationPickerPresented, {}, {}});
  RecoveryDestinationPicker picker(std::move(safety), static_cast<RecoveryDestinationPicker::Purpose>(purpose));
  auto chosen = picker.runModal(window());
  m.setDestinationPickerIsPresented(false);
  if (const auto& diagnostics = m.diagnostics()) {
    diagnostics->record(
        {chosen ? DiagnosticEvent::destinationPickerAccepted : DiagnosticEvent::destinationPickerCancelled, {}, {}});
  }
  return chosen;
}

void ResultsView::chooseFolderAndExportReport() {
  AppModel& m = bridge_.model();
  if (!m.canExportReport()) return;
  // Without folder-safety rules the export stops here, before the picker opens.
  auto safety = m.makeDestinationFolderSafety();
  if (!safety) return;
  const auto folder = runFolderPicker(static_cast<int>(RecoveryDestinationPicker::Purpose::scanReport), safety);
  if (folder) m.exportScanReport(*folder);
}

void ResultsView::chooseFolderAndExportImage() {
  AppModel& m = bridge_.model();
  if (!m.canExportRawImage()) return;
  // The copy's own rules: a folder on the source's disk or inside the copy is refused.
  auto safety = m.stage() == AppModel::Stage::results ? m.rawImageExportFolderSafety() : std::nullopt;
  // Outside the results stage, safety is empty, and the picker runs without the copy's rules.
  const auto folder = runFolderPicker(static_cast<int>(RecoveryDestinationPicker::Purpose::rawImageExport), safety);
  if (folder) m.exportRawImage(*folder);
}

// ---- The recovery sheet ----

void ResultsView::showRecoverySheet(const QString& folderName) {
  // Unlike requestRecoverySheet, this presents at once. The given name takes priority over the one
  // derived from the model for as long as recoveringFolderName_ holds it.
  recoveringFolderName_ = folderName;
  showingRecoverySheet_ = true;
  presentRecoverySheet();
}

void ResultsView::requestRecoverySheet() {
  showingRecoverySheet_ = true;
  // Marking the sheet as showing and refreshing first takes a recovery error out of the strip,
  // since the sheet will show it.
  refreshNotice();
  // Presented on the next turn: the model is still publishing the change that asked for it,
  // and a screen just shown has no window on screen yet.
  recoverySheetCall_.request();
}

QDialog* ResultsView::recoverySheetWindow() const { return recoverySheet_.data(); }

QString ResultsView::recoverySheetFolderName() const {
  // The name is the explicit one if set; otherwise it is the last component of the chosen folder,
  // then of the last recovery folder. With none of these it is empty.
  if (recoveringFolderName_) return *recoveringFolderName_;
  AppModel& m = bridge_.model();
  const auto lastComponent = [](const std::filesystem::path& folder) {
    // A path ending in a separator has no file name, so its parent's name is used; for example,
    // "/media/card/Photos/" gives "Photos".
    const auto name = folder.has_filename() ? folder.filename() : folder.parent_path().filename();
    return QString::fromStdString(name.string());
  };
  if (const auto& chosen = m.chosenRecoveryFolder()) return lastComponent(*chosen);
  if (const auto& last = m.lastRecoveryFolder()) return lastComponent(*last);
  return {};
}

void ResultsView::presentRecoverySheet() {
  // While the screen is invisible this returns early, and showEvent presents the sheet later.
  if (!isVisible()) return;  // the screen presents it when it comes on screen
  // The callback can run after this view is deleted; the QPointer turns it into a no-op then.
  const QPointer<ResultsView> guard(this);
  QDialog* dialog = ResultsRecoverySheet::present(this, bridge_, recoverySheetFolderName(), [guard] {
    if (guard) guard->revealLastRecovery();
  });
  if (dialog != recoverySheet_) {
    // present may return the window already open. The finished hook is connected only for a new
    // window, so it is never connected twice.
    recoverySheet_ = dialog;
    // Done, Show in File Manager and (once the recovery has ended) Escape all close it here.
    connect(dialog, &QDialog::finished, this, [this, dialog] {
      // A finished signal from a window that has since been replaced is ignored, so it cannot
      // clear the state of the window now showing.
      if (recoverySheet_ != dialog) return;
      recoverySheet_ = nullptr;
      showingRecoverySheet_ = false;
      // With the sheet closed, a recovery error can return to the notice strip.
      refreshNotice();
    });
  }
  refreshNotice();
}

void ResultsView::revealLastRecovery() {
  AppModel& m = bridge_.model();
  if (!m.lastRecoveryFolder()) return;
  // The confirmation only when the file manager took the request, told when it answers.
  m.revealLastRecovery([guard = QPointer<ResultsView>(this)](bool shown) {
    // The answer may arrive after the view is gone, and the guard drops it then. A shown folder
    // gives a toast; a refusal gives a dismissible notice.
    if (!guard) return;
    if (shown) {
      guard->setToast(ToastMessage::make(L10n::string("Opened the destination folder in the file manager."), "folder"));
    } else {
      guard->setActionError(L10n::string("The destination folder could not be shown in the file manager."));
    }
  });
}

}  // namespace kestrune
