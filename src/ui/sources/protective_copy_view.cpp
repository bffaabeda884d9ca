/*
 * Builds the protective-copy stage: a progress bar, copied and unread amounts, a second-pass note,
 * and Cancel and Pause buttons, all inside a ProgressStageCard. Free functions turn an engine
 * Progress into the texts and the bar fraction, so they work without a widget. The view listens to
 * ModelBridge::changed and re-reads the model in refresh for the four copy properties; the buttons
 * go through the injected PickerModelCalls, not the model. refresh also runs at the end of
 * construction, so the view starts from the model's current state.
 */
#include "ui/sources/protective_copy_view.hpp"

#include <QVBoxLayout>

#include <algorithm>

#include "catalog/byte_count_text.hpp"
#include "model/app_model.hpp"
#include "platform/l10n.hpp"
#include "ui/base/model_bridge.hpp"
#include "ui/kit/kit_painting.hpp"
#include "ui/kit/progress_stage_card.hpp"
#include "ui/kit/spread_texts.hpp"
#include "ui/kit/theme.hpp"
#include "ui/kit/themed_label.hpp"
#include "ui/kit/veltra_button.hpp"
#include "ui/kit/veltra_progress_bar.hpp"

namespace kestrune {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }
QString localized(std::string_view english) { return q(L10n::string(english)); }

std::string bytes(std::uint64_t count) { return ByteCountText::file(count, ByteCountText::Zero::number); }

}  // namespace

// Counts readable bytes only; unreadable bytes enter the fraction but not this text.
std::string copyCopiedText(const ProtectiveCopyEngine::Progress& progress) {
  return L10n::formatted("%@ of %@ copied", L10n::Table::localizable,
                         {bytes(progress.readableBytes), bytes(progress.totalBytes)});
}

std::optional<std::string> copyUnreadText(const ProtectiveCopyEngine::Progress& progress) {
  // Nothing at zero lets refresh hide the unread label instead of showing an empty amount.
  if (progress.unreadableBytes == 0) return std::nullopt;
  return L10n::formatted("%@ did not read", L10n::Table::localizable, {bytes(progress.unreadableBytes)});
}

std::optional<double> copyFraction(const std::optional<ProtectiveCopyEngine::Progress>& progress) {
  // Without progress or with a zero total there is no fraction, which also keeps the division
  // below from dividing by zero.
  if (!progress || progress->totalBytes == 0) return std::nullopt;
  // Saturating: the two counts come from the engine and are not trusted to stay in range.
  const std::uint64_t tried = progress->readableBytes > UINT64_MAX - progress->unreadableBytes
                                  ? UINT64_MAX
                                  : progress->readableBytes + progress->unreadableBytes;
  // Clamped to the total so the result stays within 0..1; e.g. 300 readable and 100 unreadable of
  // 1000 gives 0.4, while 600 and 500 of 1000 gives 1.0.
  return static_cast<double>(std::min(tried, progress->totalBytes)) / static_cast<double>(progress->totalBytes);
}

ProtectiveCopyView::ProtectiveCopyView(ModelBridge& bridge, PickerModelCalls calls, QWidget* parent)
    : QWidget(parent), bridge_(bridge), calls_(std::move(calls)) {
  setObjectName(QStringLiteral("stage.copying"));
  // Holds the bar, amounts and note; it is handed to the card below together with the buttons.
  auto* progress = new QWidget;
  auto* column = new QVBoxLayout(progress);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  // Starts without a value; refresh supplies the fraction.
  bar_ = new VeltraProgressBar(std::nullopt, localized("Copy progress"), progress);
  column->addWidget(bar_);
  const QFont figures = KitPainting::systemFont(12.5, FontWeight::medium);
  copied_ = new ThemedLabel(QString(), Theme::textSecondary, figures);
  copied_->setObjectName(QStringLiteral("workflow.copy.copied"));
  unread_ = new ThemedLabel(QString(), Theme::warning, figures);
  unread_->setObjectName(QStringLiteral("workflow.copy.unread"));
  amounts_ = new SpreadTexts(copied_, unread_, progress);
  column->addWidget(amounts_);
  note_ = new ThemedLabel(localized("Second pass: trying the parts that did not read once more, in smaller pieces."),
                          Theme::textSecondary, Theme::Typography::supporting(), progress);
  note_->setObjectName(QStringLiteral("workflow.copy.second-pass"));
  note_->setWordWrap(true);
  note_->setAlignment(Qt::AlignHCenter);
  column->addWidget(note_);

  cancel_ = new VeltraButton(localized("Cancel"), SecondaryButtonStyle{VeltraControlSize::main});
  cancel_->setSymbol("xmark");
  cancel_->setAccessibleDescription(localized("Stops at a safe point. Everything copied so far is kept."));
  pause_ = new VeltraButton(localized("Pause"), PrimaryButtonStyle{VeltraControlSize::main});
  pause_->setSymbol("pause.fill");
  pause_->setAccessibleDescription(localized("Saves the copy so far. Continue it later with the same card connected."));
  connect(cancel_, &QAbstractButton::clicked, this, [this] {
    if (calls_.cancelProtectiveCopy) calls_.cancelProtectiveCopy();
  });
  connect(pause_, &QAbstractButton::clicked, this, [this] {
    // Rechecks the state refresh set, so no pause call is made while pausing is not allowed.
    if (pause_->isEnabled() && calls_.pauseProtectiveCopy) calls_.pauseProtectiveCopy();
  });

  card_ = new ProgressStageCard(
      "shippingbox", QString(), QStringLiteral("workflow.copy.status"),
      localized("The card is only read. Nothing is written to it. You can pause and continue the copy later."),
      progress, {cancel_, pause_}, this);
  card_->setObjectName(QStringLiteral("workflow.copying"));
  // installStageCard returns the two shortcuts that click Pause; refresh enables and disables them
  // together with the button.
  defaultKeys_ = installStageCard(this, card_, pause_);

  // Only the four copy properties refresh this view; other model changes leave it as it is.
  connect(&bridge_, &ModelBridge::changed, this, [this](ModelProperty property) {
    switch (property) {
      case ModelProperty::copyStatusMessage:
      case ModelProperty::copyProgress:
      case ModelProperty::copyEngineRunning:
      case ModelProperty::copyPauseRequested:
        refresh();
        break;
      default:
        break;
    }
  });
  refresh();
}

void ProtectiveCopyView::refresh() {
  const AppModel& model = bridge_.model();
  const std::string& status = model.copyStatusMessage();
  // An empty status falls back to a preparing text, so the card never shows a blank status.
  card_->setStatus(status.empty() ? localized("Preparing the protective copy…") : q(status));
  const auto& progress = model.copyProgress();
  const auto fraction = copyFraction(progress);
  bar_->setValue(fraction);
  amounts_->setVisible(fraction.has_value());
  // The && stops before progress is dereferenced unless fraction proves progress holds a value;
  // the note appears only from pass 2 on.
  note_->setVisible(fraction.has_value() && progress->pass >= 2);
  // Without a fraction the labels keep their old texts, hidden along with amounts_.
  if (fraction) {
    copied_->setText(q(copyCopiedText(*progress)));
    const auto unread = copyUnreadText(*progress);
    unread_->setText(unread ? q(*unread) : QString());
    unread_->setVisible(unread.has_value());
  }
  // Cancel depends only on the call being present, so it is available even before the engine runs.
  cancel_->setEnabled(static_cast<bool>(calls_.cancelProtectiveCopy));
  const bool canPause =
      model.copyEngineRunning() && !model.copyPauseRequested() && static_cast<bool>(calls_.pauseProtectiveCopy);
  pause_->setEnabled(canPause);
  for (QShortcut* key : defaultKeys_) key->setEnabled(canPause);
}

}  // namespace kestrune
