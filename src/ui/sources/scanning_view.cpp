/*
 * Builds the scanning stage: a progress bar with percent and found-count texts, and Cancel and
 * Pause & Show Results buttons, inside a ProgressStageCard. Unlike the protective copy view, its
 * buttons call the model directly through the bridge. refresh re-reads the status, progress
 * fraction and file count whenever the bridge reports one of four scan properties, and once at the
 * end of construction.
 */
#include "ui/sources/scanning_view.hpp"

#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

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

}  // namespace

std::string scanningPercentText(double fraction) {
  // NaN counts as 0, and the fraction is clamped to 0..1 before it is truncated, so 0.999 shows 99
  // and only a full scan shows 100.
  const double clamped = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
  return L10n::formatted("%lld%% of card scanned", L10n::Table::localizable,
                         {static_cast<std::int64_t>(std::trunc(clamped * 100))});
}

std::string scanningFoundText(std::int64_t count) {
  // The singular form is used only for exactly 1; zero takes the plural.
  return L10n::formatted(count == 1 ? "%lld photo found" : "%lld photos found", L10n::Table::localizable, {count});
}

ScanningView::ScanningView(ModelBridge& bridge, QWidget* parent) : QWidget(parent), bridge_(bridge) {
  setObjectName(QStringLiteral("stage.scanning"));
  auto* progress = new QWidget;
  auto* column = new QVBoxLayout(progress);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  // Starts at 0, not empty, until refresh reads the model.
  bar_ = new VeltraProgressBar(0.0, localized("Scan progress"), progress);
  column->addWidget(bar_);
  const QFont figures = KitPainting::systemFont(12.5, FontWeight::medium);
  percent_ = new ThemedLabel(QString(), Theme::textSecondary, figures);
  percent_->setObjectName(QStringLiteral("workflow.scanning.percent"));
  found_ = new ThemedLabel(QString(), Theme::accentText, figures);
  found_->setObjectName(QStringLiteral("workflow.scanning.found"));
  texts_ = new SpreadTexts(percent_, found_, progress);
  column->addWidget(texts_);

  cancel_ = new VeltraButton(localized("Cancel"), SecondaryButtonStyle{VeltraControlSize::main});
  cancel_->setSymbol("xmark");
  pause_ = new VeltraButton(localized("Pause & Show Results"), PrimaryButtonStyle{VeltraControlSize::main});
  pause_->setSymbol("pause.fill");
  // Cancel returns straight to the picker.
  connect(cancel_, &QAbstractButton::clicked, this, [this] { bridge_.model().backToPicker(); });
  connect(pause_, &QAbstractButton::clicked, this, [this] {
    // Stops the scan only after at least one photo has been found, the same condition refresh uses
    // to enable Pause.
    if (!bridge_.model().files().empty()) bridge_.model().stopScan();
  });

  card_ = new ProgressStageCard(
      "magnifyingglass", QString(), QStringLiteral("workflow.scanning.status"),
      localized("Pause anytime to review what has been found. You can continue from the results without starting "
                "over."),
      progress, {cancel_, pause_}, this);
  card_->setObjectName(QStringLiteral("workflow.scanning"));
  // installStageCard returns the two shortcuts that click Pause; refresh keeps them enabled only
  // with the button.
  defaultKeys_ = installStageCard(this, card_, pause_);

  connect(&bridge_, &ModelBridge::changed, this, [this](ModelProperty property) {
    switch (property) {
      case ModelProperty::statusMessage:
      case ModelProperty::files:
      case ModelProperty::bytesScanned:
      case ModelProperty::totalBytes:
        refresh();
        break;
      default:
        break;
    }
  });
  refresh();
}

void ScanningView::refresh() {
  const AppModel& model = bridge_.model();
  const std::string& status = model.statusMessage();
  card_->setStatus(status.empty() ? localized("Preparing to scan the card…") : q(status));
  // The bar gets the raw fraction, while the percent text clamps its own copy.
  bar_->setValue(model.progressFraction());
  percent_->setText(q(scanningPercentText(model.progressFraction())));
  const auto count = static_cast<std::int64_t>(model.files().size());
  found_->setText(q(scanningFoundText(count)));
  // Pause and its keys stay disabled until a photo has been found.
  pause_->setEnabled(count > 0);
  for (QShortcut* key : defaultKeys_) key->setEnabled(count > 0);
}

}  // namespace kestrune
