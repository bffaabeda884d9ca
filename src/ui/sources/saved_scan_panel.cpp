/*
 * Builds the picker's saved-scan offer and supplies its texts. title and subtitle are static, so
 * the texts can be computed from a ResumableSummary without building the panel; subtitle formats
 * savedAt with abbreviatedDateTimeText in the system locale. The constructor places an icon beside
 * a column holding the title, the subtitle and a row of buttons, and each click runs the matching
 * Actions callback, captured by value, when it is not empty. The panel keeps no model reference,
 * so new data means a new panel.
 */
#include "ui/sources/saved_scan_panel.hpp"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <chrono>

#include "platform/l10n.hpp"
#include "ui/kit/kit_painting.hpp"
#include "ui/kit/picker_wrap_layout.hpp"
#include "ui/kit/surface_background.hpp"
#include "ui/kit/theme.hpp"
#include "ui/kit/themed_label.hpp"
#include "ui/kit/veltra_button.hpp"

namespace kestrune {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// Clock icon in the accent foreground color, recolored each time it paints.
class PanelIcon : public QWidget {
 public:
  explicit PanelIcon(QWidget* parent) : QWidget(parent) {
    setFixedSize(20, 20);
    setAccessibleName(QString());
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const QPixmap icon = KitPainting::symbol("clock.arrow.circlepath", 16, Theme::color(Theme::accentForeground, this),
                                             FontWeight::regular, devicePixelRatioF());
    // Divides by the pixmap's ratio to center it by logical size.
    const QSizeF size = QSizeF(icon.size()) / icon.devicePixelRatio();
    painter.drawPixmap(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), icon);
  }
};

// A compact secondary button with a localized title and a localized accessible description; the
// caller connects its click.
VeltraButton* panelButton(std::string_view title, const char* symbol, std::string_view hint, QWidget* parent) {
  auto* button = new VeltraButton(q(L10n::string(title)), SecondaryButtonStyle{VeltraControlSize::compact}, parent);
  button->setSymbol(symbol);
  button->setAccessibleDescription(q(L10n::string(hint)));
  return button;
}

}  // namespace

std::string abbreviatedDateTimeText(const AppModel::Date& date) {
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
  // The time point becomes milliseconds since the epoch and then local time, so the text follows
  // the user's time zone.
  const QDateTime when = QDateTime::fromMSecsSinceEpoch(milliseconds).toLocalTime();
  const QLocale locale = QLocale::system();
  // The locale's long date with the month abbreviated and without the weekday.
  QString dateFormat = locale.dateFormat(QLocale::LongFormat);
  // Replacing MMMM with MMM abbreviates the month; e.g. a format dddd, MMMM d, yyyy ends up as MMM
  // d, yyyy after the weekday is removed below.
  dateFormat.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
  // Removes the weekday together with an optional comma and the spaces after it.
  dateFormat.remove(QRegularExpression(QStringLiteral("dddd,?\\s*")));
  // The short time, without seconds where the locale's short form still carries them.
  QString timeFormat = locale.timeFormat(QLocale::ShortFormat);
  // Drops seconds after either separator; e.g. HH:mm:ss becomes HH:mm.
  timeFormat.remove(QRegularExpression(QStringLiteral("[:.]ss")));
  // trimmed removes spaces that the weekday removal leaves at the ends; the date and the time are
  // joined with a comma.
  const QString text = locale.toString(when.date(), dateFormat.trimmed()) + QStringLiteral(", ") +
                       locale.toString(when.time(), timeFormat);
  return text.toStdString();
}

std::string SavedScanPanel::title(const AppModel::ResumableSummary& summary) {
  return L10n::string(summary.isComplete ? "Previous scan complete" : "Previous scan available");
}

std::string SavedScanPanel::subtitle(const AppModel::ResumableSummary& summary) {
  // The singular form is used only when fileCount is exactly 1; zero takes the plural.
  return L10n::formatted(summary.fileCount == 1 ? "%lld photo · saved %@" : "%lld photos · saved %@",
                         L10n::Table::localizable, {summary.fileCount, abbreviatedDateTimeText(summary.savedAt)});
}

SavedScanPanel::SavedScanPanel(const AppModel::ResumableSummary& summary, bool actionsDisabled, Actions actions,
                               QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("workflow.picker.saved-scan"));
  CardBackground::apply(this);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 12, 12, 12);
  row->setSpacing(12);
  // Top-aligned so the icon stays beside the title when the subtitle wraps.
  row->addWidget(new PanelIcon(this), 0, Qt::AlignTop);

  auto* column = new QVBoxLayout;
  column->setSpacing(12);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  auto* titleLabel = new ThemedLabel(q(title(summary)), Theme::textPrimary, Theme::Typography::identity(), this);
  titleLabel->setObjectName(QStringLiteral("workflow.picker.saved-scan.title"));
  auto* subtitleLabel = new ThemedLabel(q(subtitle(summary)), Theme::textSecondary,
                                        KitPainting::systemFont(12, FontWeight::regular), this);
  subtitleLabel->setObjectName(QStringLiteral("workflow.picker.saved-scan.subtitle"));
  subtitleLabel->setWordWrap(true);
  for (ThemedLabel* label : {titleLabel, subtitleLabel}) {
    // Plain text, so the title and the subtitle are shown as typed.
    label->setTextFormat(Qt::PlainText);
    titles->addWidget(label);
  }
  column->addLayout(titles);

  auto* buttons = new QWidget(this);
  auto* wrap = new PickerWrapLayout(8, buttons);
  viewResults_ =
      panelButton("View Results", "eye", "Opens the previous scan of this card without rescanning.", buttons);
  // Each lambda copies its callback, so the Actions argument is not needed after construction; an
  // empty callback makes the click do nothing.
  connect(viewResults_, &QAbstractButton::clicked, this, [run = actions.viewResults] {
    if (run) run();
  });
  wrap->addWidget(viewResults_);
  // Continue Scan exists only for an incomplete scan; otherwise continueScan_ stays null and
  // continueScanButton returns null.
  if (!summary.isComplete) {
    continueScan_ = panelButton("Continue Scan", "arrow.clockwise.circle",
                                "Reopens the saved catalog and scans on from its checkpoint.", buttons);
    connect(continueScan_, &QAbstractButton::clicked, this, [run = actions.continueScan] {
      if (run) run();
    });
    wrap->addWidget(continueScan_);
  }
  forget_ = panelButton("Forget Saved Scan", "trash",
                        "Removes this card's saved scan. The card and recovered photos are not changed.", buttons);
  forget_->setObjectName(QStringLiteral("workflow.picker.forget-saved-scan"));
  connect(forget_, &QAbstractButton::clicked, this, [run = actions.forget] {
    if (run) run();
  });
  wrap->addWidget(forget_);
  // The null check skips the missing Continue Scan button.
  for (VeltraButton* button : {viewResults_, continueScan_, forget_}) {
    if (button != nullptr) button->setEnabled(!actionsDisabled);
  }
  // Forget is also disabled when its callback is empty; the other buttons stay enabled with empty
  // callbacks, and clicking them does nothing.
  if (!actions.forget) forget_->setEnabled(false);
  column->addWidget(buttons);
  // Stretch factor 1 gives the column all the width beside the icon.
  row->addLayout(column, 1);
}

}  // namespace kestrune
