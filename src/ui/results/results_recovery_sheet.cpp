/*
 * Builds the recovery sheet as three pages (progress, completion, message) stacked in one column,
 * of which refresh shows exactly one, chosen from the model. A running recovery picks progress, a
 * stored outcome picks completion, and otherwise the message shows. Every model change reaches
 * refresh through refreshCall_ on a later turn, and refresh rewrites all three pages each time.
 * present wraps the sheet in a window-modal SheetDialog that deletes itself when closed. It routes
 * Escape, Return and the close button through activateKey and isDismissible, and reuses a visible
 * sheet window already open over the same parent.
 */
#include "ui/results/results_recovery_sheet.hpp"

#include <QDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include "model/app_model.hpp"
#include "platform/l10n.hpp"
#include "ui/base/model_bridge.hpp"
#include "ui/base/notice_alert.hpp"
#include "ui/kit/eliding_label.hpp"
#include "ui/kit/kit_painting.hpp"
#include "ui/kit/safe_display_text.hpp"
#include "ui/kit/theme.hpp"
#include "ui/kit/themed_label.hpp"
#include "ui/kit/veltra_button.hpp"
#include "ui/results/results_progress_bar.hpp"

namespace kestrune {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }
// Every user-facing literal on the sheet goes through this: L10n looks the English text up, and
// the result is converted for Qt.
QString loc(std::string_view english) { return q(L10n::string(english)); }

// All three pages use this one headline font for their titles, so switching content keeps the
// title the same size.
QFont headlineFont() { return Theme::font(15, FontWeight::semibold, TextStyle::title3); }

}  // namespace

// A symbol in a colour token that can change.
class SheetIcon : public QWidget {
 public:
  SheetIcon(qreal points, QWidget* parent) : QWidget(parent), points_(points) {
    // The widget is a square two points wider than the symbol; for example, 26 points gives a 28
    // by 28 box and 15 gives 17 by 17.
    const int side = static_cast<int>(points + 2);
    setFixedSize(side, side);
    setAccessibleName(QString());
  }
  // Symbol and colour are replaced together and a repaint is scheduled. refresh calls this on
  // every model change, even when the values have not changed.
  void set(std::string symbol, ColorToken color) {
    symbol_ = std::move(symbol);
    color_ = color;
    update();
  }
  const std::string& symbol() const { return symbol_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    // An empty symbol paints nothing, which is how the icon looks until refresh first sets it.
    if (symbol_.empty()) return;
    QPainter painter(this);
    const QPixmap icon =
        KitPainting::symbol(symbol_, points_, Theme::color(color_, this), FontWeight::regular, devicePixelRatioF());
    // The pixmap is rendered at the widget's device pixel ratio, so its logical size is its pixel
    // size divided by that ratio. Centring uses that logical size; for example, a 56-pixel pixmap
    // at ratio 2 counts as 28 points wide.
    const QSizeF size = QSizeF(icon.size()) / icon.devicePixelRatio();
    painter.drawPixmap(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), icon);
  }

 private:
  qreal points_;
  std::string symbol_;
  ColorToken color_ = Theme::textSecondary;
};

// Wrapping text the user can select and copy.
class SelectableText : public ThemedLabel {
 public:
  SelectableText(const QFont& font, QWidget* parent) : ThemedLabel(QString(), Theme::textSecondary, font, parent) {
    setWordWrap(true);
    // Plain text keeps characters in model messages, such as '<', from being read as rich-text
    // markup.
    setTextFormat(Qt::PlainText);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  }
};

// The three pages are built once here, and refresh then picks which one shows. Any property change
// only requests a refresh, and the property itself is ignored. The direct refresh at the end fills
// every page before the sheet is first shown.
ResultsRecoverySheet::ResultsRecoverySheet(ModelBridge& bridge, QString folderName, QWidget* parent)
    : QWidget(parent), bridge_(bridge), model_(bridge.model()), folderName_(std::move(folderName)) {
  setObjectName(QStringLiteral("results.recovery-sheet"));
  setFixedWidth(kWidth);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(12);
  column->addWidget(makeProgress());
  column->addWidget(makeCompletion());
  column->addWidget(makeMessage());
  column->addStretch(1);
  connect(&bridge_, &ModelBridge::changed, this, [this](ModelProperty) { refreshCall_.request(); });
  refresh();
}

namespace {

// The sheet's window: Escape and the window's close button go through the sheet's own rules.
class SheetDialog final : public QDialog {
 public:
  // `sheet` is an out-parameter: present passes a null pointer in and receives the new sheet
  // through it, so it can connect the sheet's signals. The fixed-size constraint makes the window
  // follow the sheet's size hint.
  SheetDialog(QWidget* parent, ResultsRecoverySheet*& sheet, ModelBridge& bridge, const QString& folderName)
      : QDialog(parent) {
    setObjectName(QStringLiteral("results.recovery-sheet-window"));
    setWindowTitle(applicationWindowTitle());
    // Window-modal blocks only the parent's window. Delete-on-close frees the dialog, and the
    // sheet it owns, once the dialog is closed.
    setWindowModality(Qt::WindowModal);
    setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    sheet_ = new ResultsRecoverySheet(bridge, folderName, this);
    layout->addWidget(sheet_);
    sheet = sheet_;
    // The window system maps a new window before the toolkit has painted it, and a compositing
    // window manager shows that first frame as it is: an unpainted, black box. The window stays
    // fully transparent until the sheet has painted once.
    setWindowOpacity(0.0);
    // The filter watches for the sheet's first paint; eventFilter then restores the opacity.
    sheet_->installEventFilter(this);
  }

 protected:
  void reject() override {
    // While isDismissible is false, QDialog::reject is never reached and the window stays open, so
    // Cancel is then the only way out.
    if (sheet_->isDismissible()) QDialog::reject();
  }
  void keyPressEvent(QKeyEvent* event) override {
    // The sheet's own keys end here whatever the state: the sheet is never handed the event
    // back, since a key it leaves would climb to this window again. Escape on an ended
    // recovery closes the sheet; Return while one runs does nothing.
    const int key = event->key();
    if (key == Qt::Key_Escape || key == Qt::Key_Return || key == Qt::Key_Enter) {
      // activateKey returns false for Escape only outside progress, and that is when reject closes
      // the window. Return and Enter during progress are accepted and do nothing, so QDialog's
      // default-button handling never sees them.
      if (!sheet_->activateKey(key) && key == Qt::Key_Escape) reject();
      event->accept();
      return;
    }
    QDialog::keyPressEvent(event);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == sheet_ && event->type() == QEvent::Paint) {
      // The filter removes itself at the first paint, so opacity is restored once; later paints
      // pass straight through.
      sheet_->removeEventFilter(this);
      // Shown on the next turn, once this frame has gone to the window system.
      QTimer::singleShot(0, this, [this] { setWindowOpacity(1.0); });
    }
    return QDialog::eventFilter(watched, event);
  }

 private:
  ResultsRecoverySheet* sheet_ = nullptr;
};

}  // namespace

QDialog* ResultsRecoverySheet::present(QWidget* parent, ModelBridge& bridge, const QString& folderName,
                                       std::function<void()> showInFileManager) {
  // A sheet still open (a refusal followed by a new request) follows the new recovery.
  if (parent != nullptr) {
    // Only a visible window with the sheet window's object name is reused. Hidden matches are
    // skipped, and if none is visible a new dialog is built.
    for (auto* open : parent->findChildren<QDialog*>(QStringLiteral("results.recovery-sheet-window"))) {
      if (!open->isVisible()) continue;
      // setFolderName refreshes at once, so the reused sheet shows the new destination, and the
      // first visible match is returned as it is.
      if (auto* existing = open->findChild<ResultsRecoverySheet*>()) existing->setFolderName(folderName);
      open->raise();
      return open;
    }
  }
  ResultsRecoverySheet* sheet = nullptr;
  auto* dialog = new SheetDialog(parent, sheet, bridge, folderName);
  // done accepts the dialog, which closes it and, through WA_DeleteOnClose, deletes it.
  connect(sheet, &ResultsRecoverySheet::done, dialog, &QDialog::accept);
  // The dialog is accepted before the callback runs, so the sheet is already closing when the file
  // manager is asked. An empty callback is skipped.
  connect(sheet, &ResultsRecoverySheet::showInFileManager, dialog, [dialog, run = std::move(showInFileManager)] {
    dialog->accept();
    if (run) run();
  });
  // show, not exec: this returns at once and the caller keeps running while the sheet is up.
  dialog->show();
  return dialog;
}

void ResultsRecoverySheet::setFolderName(QString folderName) {
  folderName_ = std::move(folderName);
  // This refreshes directly, not through refreshCall_, so the destination line changes before
  // present returns.
  refresh();
}

// This depends only on the model's recovering flag, not on content_, so it is correct even before
// a queued refresh has run.
bool ResultsRecoverySheet::isDismissible() const { return !model_.isRecovering(); }

ElidingLabel* ResultsRecoverySheet::headline() const {
  // This follows content_ as refresh last set it; the return after the switch gives the message
  // title for a value outside the enum.
  switch (content_) {
    case Content::progress:
      return progressHeadline_;
    case Content::completion:
      return completionHeadline_;
    case Content::message:
      return messageTitle_;
  }
  return messageTitle_;
}

// This is always the progress page's destination line, whichever content shows.
ElidingLabel* ResultsRecoverySheet::detail() const { return destination_; }

VeltraButton* ResultsRecoverySheet::doneButton() const {
  // During progress this returns the hidden message page's Done, but activateKey never clicks it
  // in that state.
  return content_ == Content::completion ? completionDone_ : messageDone_;
}

namespace {

QVBoxLayout* contentColumn(QWidget* widget) {
  auto* column = new QVBoxLayout(widget);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  return column;
}

QHBoxLayout* buttonRow(QVBoxLayout* column, int spacing) {
  auto* row = new QHBoxLayout;
  // The leading stretch pushes the buttons added later to the trailing edge, and the 4-point top
  // margin sets them apart from the text above.
  row->setContentsMargins(0, 4, 0, 0);
  row->setSpacing(spacing);
  row->addStretch(1);
  column->addLayout(row);
  return row;
}

VeltraButton* doneButtonIn(QWidget* parent) {
  // The completion and message pages each get one of these, and both carry the same object name.
  auto* done = new VeltraButton(loc("Done"), PrimaryButtonStyle{VeltraControlSize::main}, parent);
  done->setObjectName(QStringLiteral("results.recovery-sheet.done"));
  return done;
}

}  // namespace

QWidget* ResultsRecoverySheet::makeProgress() {
  progress_ = new QWidget(this);
  auto* column = contentColumn(progress_);
  progressHeadline_ = new ElidingLabel(QString(), Theme::textPrimary, headlineFont(), 0, Qt::ElideRight, progress_);
  destination_ =
      new ElidingLabel(QString(), Theme::textSecondary, Theme::font(12.5, FontWeight::regular, TextStyle::body), 0,
                       Qt::ElideRight, progress_);
  column->addWidget(progressHeadline_);
  column->addWidget(destination_);
  auto* block = new QVBoxLayout;
  block->setSpacing(6);
  bar_ = new ResultsProgressBar(0, 6, progress_);
  bar_->setAccessibleName(loc("Recovery progress"));
  counter_ = new ElidingLabel(QString(), Theme::textSecondary, KitPainting::systemFont(11.5, FontWeight::regular), 1,
                              Qt::ElideRight, progress_);
  counter_->setAlignment(Qt::AlignRight);
  counter_->setObjectName(QStringLiteral("results.recovery-sheet.counter"));
  block->addWidget(bar_);
  block->addWidget(counter_, 0, Qt::AlignRight);
  column->addLayout(block);
  auto* row = buttonRow(column, 8);
  cancel_ = new VeltraButton(loc("Cancel"), SecondaryButtonStyle{VeltraControlSize::main}, progress_);
  cancel_->setObjectName(QStringLiteral("results.recovery-sheet.cancel"));
  // Cancel only asks the model to cancel. Switching away from progress is left to the refresh that
  // follows the model's change.
  connect(cancel_, &QAbstractButton::clicked, this, [this] { model_.cancelRecovery(); });
  row->addWidget(cancel_);
  return progress_;
}

QWidget* ResultsRecoverySheet::makeCompletion() {
  completion_ = new QWidget(this);
  auto* column = contentColumn(completion_);
  completionIcon_ = new SheetIcon(26, completion_);
  completionHeadline_ = new ElidingLabel(QString(), Theme::textPrimary, headlineFont(), 0, Qt::ElideRight, completion_);
  summary_ = new SelectableText(KitPainting::systemFont(12.5, FontWeight::regular), completion_);
  summary_->setObjectName(QStringLiteral("results.recovery-sheet.summary"));
  column->addWidget(completionIcon_);
  column->addWidget(completionHeadline_);
  column->addWidget(summary_);
  auto* row = buttonRow(column, 8);
  show_ = new VeltraButton(loc("Show in File Manager"), SecondaryButtonStyle{VeltraControlSize::main}, completion_);
  show_->setSymbol("folder");
  show_->setObjectName(QStringLiteral("results.recovery-sheet.show-in-finder"));
  // Show in File Manager and Done only emit the sheet's signals; closing the sheet and revealing
  // the folder are left to whatever present connected.
  connect(show_, &QAbstractButton::clicked, this, &ResultsRecoverySheet::showInFileManager);
  completionDone_ = doneButtonIn(completion_);
  connect(completionDone_, &QAbstractButton::clicked, this, &ResultsRecoverySheet::done);
  row->addWidget(show_);
  row->addWidget(completionDone_);
  return completion_;
}

QWidget* ResultsRecoverySheet::makeMessage() {
  message_ = new QWidget(this);
  auto* column = contentColumn(message_);
  auto* title = new QHBoxLayout;
  title->setSpacing(8);
  messageIcon_ = new SheetIcon(15, message_);
  messageTitle_ = new ElidingLabel(QString(), Theme::textPrimary, headlineFont(), 0, Qt::ElideRight, message_);
  title->addWidget(messageIcon_, 0, Qt::AlignVCenter);
  // The icon sits left of the title, centred vertically, and the title takes the remaining width.
  title->addWidget(messageTitle_, 1);
  column->addLayout(title);
  explanation_ = new SelectableText(Theme::font(12.5, FontWeight::regular, TextStyle::body), message_);
  explanation_->setObjectName(QStringLiteral("results.recovery-sheet.explanation"));
  column->addWidget(explanation_);
  auto* row = buttonRow(column, 8);
  messageDone_ = doneButtonIn(message_);
  connect(messageDone_, &QAbstractButton::clicked, this, &ResultsRecoverySheet::done);
  row->addWidget(messageDone_);
  return message_;
}

void ResultsRecoverySheet::refresh() {
  // Precedence: a running recovery wins over a stored outcome, so a recovery started after an
  // earlier one shows progress, not the old result.
  if (model_.isRecovering()) {
    content_ = Content::progress;
  } else if (model_.lastRecoveryOutcome()) {
    content_ = Content::completion;
  } else {
    content_ = Content::message;
  }
  progress_->setVisible(content_ == Content::progress);
  completion_->setVisible(content_ == Content::completion);
  message_->setVisible(content_ == Content::message);

  const std::int64_t total = model_.recoverTotal();
  const std::int64_t done = model_.recoverDone();
  // A total of exactly 1 picks the singular headline; 0 and every other count use the plural form.
  progressHeadline_->setText(total == 1
                                 ? loc("Recovering 1 photo")
                                 : q(L10n::formatted("Recovering %lld photos", L10n::Table::localizable, {total})));
  destination_->setText(q(L10n::formatted("Writing to %@. The card stays read-only.", L10n::Table::localizable,
                                          {safeDisplayText(folderName_).toStdString()})));
  // The divisor is at least 1, so a total of 0 gives fraction 0 instead of dividing by zero. For
  // example, 3 done of 12 gives 0.25, and the counter reads "3 / 12".
  bar_->setFraction(static_cast<double>(done) / static_cast<double>(std::max<std::int64_t>(total, 1)));
  const QString counter = q(L10n::formatted("%lld / %lld", L10n::Table::localizable, {done, total}));
  // The counter text doubles as the bar's accessible description, so a screen reader hears the
  // same numbers the eye sees.
  bar_->setAccessibleDescription(counter);
  counter_->setText(counter);

  // The completion page is filled only when an outcome exists; otherwise it keeps its previous
  // texts while hidden.
  if (const auto& outcome = model_.lastRecoveryOutcome()) {
    // Any file not saved turns the icon into a warning. That covers none saved at all, a failure,
    // a file hidden by the system, or one not attempted. For example, saved 10 and failed 1 shows
    // the triangle.
    const bool problem =
        outcome->saved < 1 || outcome->failed > 0 || outcome->hiddenBySystem > 0 || outcome->notAttempted > 0;
    completionIcon_->set(problem ? "exclamationmark.triangle" : "checkmark.circle",
                         problem ? Theme::warning : Theme::accentText);
    completionHeadline_->setText(safeDisplayText(q(outcome->title())));
    summary_->setText(safeDisplayText(q(outcome->message())));
    // The button appears only when a folder is known and at least one file was saved.
    show_->setVisible(model_.lastRecoveryFolder().has_value() && outcome->saved > 0);
  }

  // The message page is rewritten on every refresh, even while hidden. Its explanation hides when
  // the model holds no result text.
  const bool isError = model_.recoverResultIsError();
  messageTitle_->setText(loc(isError ? "Recovery did not start" : "Recovery stopped"));
  messageIcon_->set(isError ? "exclamationmark.triangle.fill" : "info.circle",
                    isError ? Theme::error : Theme::textSecondary);
  explanation_->setText(safeDisplayText(q(model_.recoverResult().value_or(""))));
  explanation_->setColorToken(isError ? Theme::error : Theme::textSecondary);
  explanation_->setVisible(model_.recoverResult().has_value());
  // This lets the dialog's fixed-size layout take the new height when pages switch or text
  // rewraps.
  updateGeometry();
}

bool ResultsRecoverySheet::activateKey(int key) {
  // Escape during progress clicks Cancel rather than calling the model directly, so it takes the
  // same clicked path as a mouse click.
  if (key == Qt::Key_Escape && content_ == Content::progress) {
    cancel_->click();
    return true;
  }
  if ((key == Qt::Key_Return || key == Qt::Key_Enter) && content_ != Content::progress) {
    doneButton()->click();
    return true;
  }
  return false;
}

void ResultsRecoverySheet::keyPressEvent(QKeyEvent* event) {
  // When the sheet has focus it handles its keys here; keys it does not use go to QWidget's
  // default handling, which passes them up towards the window.
  if (activateKey(event->key())) return;
  QWidget::keyPressEvent(event);
}

void ResultsRecoverySheet::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // The whole sheet is filled with the card colour, and the layout's 20-point margins leave that
  // colour as a border around the pages.
  painter.fillRect(rect(), Theme::color(Theme::card, this));
}

}  // namespace kestrune
