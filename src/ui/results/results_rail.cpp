/*
 * Builds a scrolling column of Source, Scan and Filters sections, with a fixed footer for the
 * saved scan and the way back to the picker, and keeps it in step with an AppModel reached through
 * a ModelBridge. Static helpers turn the disk, a ScanFacts snapshot and the saved-scan status into
 * display strings, so the refresh methods mostly copy text into labels and toggle visibility.
 * Every bridge change schedules a refresh, which runs the source, scan, filter and saved-scan
 * refreshes in turn. Filter widgets are rebuilt only when a signature of their groups, keys,
 * titles and counts changes; otherwise only their checked states are updated, with signals
 * blocked.
 */
#include "ui/results/results_rail.hpp"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLocale>
#include <QPainter>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>
#include <cmath>

#include "catalog/byte_count_text.hpp"
#include "catalog/date_styles.hpp"
#include "catalog/result_condition.hpp"
#include "catalog/results_listing_summary.hpp"
#include "platform/l10n.hpp"
#include "ui/base/model_bridge.hpp"
#include "ui/kit/check_row.hpp"
#include "ui/kit/date_text.hpp"
#include "ui/kit/eliding_label.hpp"
#include "ui/kit/kit_painting.hpp"
#include "ui/kit/safe_display_text.hpp"
#include "ui/kit/section_label.hpp"
#include "ui/kit/surface_background.hpp"
#include "ui/kit/symbol_tile.hpp"
#include "ui/kit/theme.hpp"
#include "ui/kit/themed_checkbox.hpp"
#include "ui/kit/veltra_button.hpp"
#include "ui/results/results_progress_bar.hpp"

namespace kestrune {

namespace {

// Short converters used throughout: std::string to QString, a localized lookup by its English key,
// and the file-size text for a byte count.
QString q(const std::string& text) { return QString::fromStdString(text); }
QString loc(std::string_view english) { return q(L10n::string(english)); }
std::string bytes(std::uint64_t count) { return ByteCountText::file(count); }

QFont digits(qreal points, FontWeight weight) {
  // The desktop face's figures are already of one width.
  return KitPainting::systemFont(points, weight);
}

// Every text label in the rail comes from here: it starts empty, elides on the right, and takes
// maxLines as given (0 unless the caller passes a cap, such as 2 for the source name or 3 for its
// detail).
ElidingLabel* wrapping(const ColorToken& color, const QFont& font, QWidget* parent, int maxLines = 0) {
  auto* label = new ElidingLabel(QString(), color, font, maxLines, Qt::ElideRight, parent);
  label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  return label;
}

}  // namespace

// The mini indeterminate spinner: an arc that turns while shown.
class RailSpinner : public QWidget {
 public:
  explicit RailSpinner(QWidget* parent) : QWidget(parent) {
    setFixedSize(12, 12);
    setAccessibleName(QString());
    // Each 80 ms tick adds 30 degrees, so a full turn takes 12 ticks, 960 ms. The modulo keeps
    // angle_ within 0..330.
    timer_.setInterval(80);
    connect(&timer_, &QTimer::timeout, this, [this] {
      angle_ = (angle_ + 30) % 360;
      update();
    });
  }

 protected:
  // The timer runs only while the spinner is shown. refreshScan hides it when there is no scanning
  // and no checking, so a hidden spinner causes no repaints.
  void showEvent(QShowEvent*) override { timer_.start(); }
  void hideEvent(QHideEvent*) override { timer_.stop(); }
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(Theme::color(Theme::textSecondary, this), 1.6);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    // Qt arc angles are in sixteenths of a degree and count counterclockwise, so negating angle_
    // turns the 270-degree arc clockwise. The 9-point square inset by 1.5 keeps the 1.6-wide pen
    // within the 12-point widget: 1.5 + 9 + 0.8 = 11.3.
    painter.drawArc(QRectF(1.5, 1.5, 9, 9), -angle_ * 16, 270 * 16);
  }

 private:
  QTimer timer_;
  int angle_ = 0;
};

namespace {

// "Clear Filters": a text link in the accent text colour, underlined while hovered.
class RailLinkButton : public QAbstractButton {
 public:
  RailLinkButton(const QString& title, QWidget* parent) : QAbstractButton(parent) {
    setText(title);
    setAccessibleName(title);
    setCursor(Qt::PointingHandCursor);
    // Reached by Tab only; a mouse click does not move focus to the link.
    setFocusPolicy(Qt::TabFocus);
    // Without WA_Hover, Qt delivers no HoverEnter or HoverLeave events, and event() below would
    // never repaint the underline.
    setAttribute(Qt::WA_Hover);
  }
  QSize sizeHint() const override {
    // The text's size plus one point on each side, matching the one-point inset paintEvent uses
    // for the text.
    return {KitPainting::textWidth(linkFont(), text()) + 2, QFontMetrics(linkFont()).height() + 2};
  }

 protected:
  static QFont linkFont() { return Theme::font(11.5, FontWeight::medium, TextStyle::body); }
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    QFont font = linkFont();
    font.setUnderline(underMouse());
    painter.setFont(font);
    // A pressed link is drawn at 70% opacity.
    painter.setOpacity(isDown() ? 0.7 : 1.0);
    painter.setPen(Theme::color(Theme::accentText, this));
    painter.drawText(rect().adjusted(1, 1, -1, -1), Qt::AlignLeft | Qt::AlignVCenter, text());
    if (hasFocus()) {
      // The focus ring goes back to full opacity, so it does not fade while the link is held down.
      painter.setOpacity(1);
      painter.setRenderHint(QPainter::Antialiasing);
      painter.setBrush(Qt::NoBrush);
      painter.setPen(QPen(Theme::color(Theme::focusRing, this), 1.5));
      // Insetting by 0.75, half of the 1.5 pen width, keeps the whole stroke inside the widget.
      painter.drawPath(KitPainting::continuousRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 3));
    }
  }
  bool event(QEvent* e) override {
    // underMouse() changes on these events, but nothing else would repaint the link, so the
    // underline would lag behind the pointer.
    if (e->type() == QEvent::HoverEnter || e->type() == QEvent::HoverLeave) update();
    return QAbstractButton::event(e);
  }
};

// A full-width row background of the control colour with corner radius 6.
class ControlFill : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::color(Theme::control, this));
    painter.drawPath(KitPainting::continuousRoundedRect(QRectF(rect()), 6));
  }
};

}  // namespace

// ---- Texts ----

std::string ResultsRail::sourceSymbol(const std::optional<RemovableDisk>& disk) {
  // With no disk, or a disk that is not file-backed, this gives the card symbol. A raw-image file
  // source gets one symbol, and any other file-source kind gets another.
  if (!disk || !disk->fileSource) return "sdcard";
  return std::holds_alternative<FileSourceDescriptor::RawImage>(disk->fileSource->kind) ? "doc.zipper" : "shippingbox";
}

std::string ResultsRail::sourceName(const std::optional<RemovableDisk>& disk) {
  return disk ? disk->displayName() : L10n::string("Card");
}

// For a card, the nonempty parts among media name, id and size are joined with " · ". For example,
// media name "M", an empty id and size text "S" give "M · S". With no disk the detail is empty,
// and refreshSource then hides it.
std::string ResultsRail::sourceDetail(const std::optional<RemovableDisk>& disk) {
  if (!disk) return {};
  if (disk->fileSource) {
    const bool image = std::holds_alternative<FileSourceDescriptor::RawImage>(disk->fileSource->kind);
    return L10n::formatted(image ? "Disk image · %@" : "Protective copy · %@", L10n::Table::localizable,
                           {bytes(disk->sizeBytes)});
  }
  std::string out;
  for (const std::string& part : {disk->mediaName, disk->id, bytes(disk->sizeBytes)}) {
    if (part.empty()) continue;
    if (!out.empty()) out += " · ";
    out += part;
  }
  return out;
}

std::string ResultsRail::readOnlyNotice(const std::optional<RemovableDisk>& disk) {
  // With no disk this gives the card wording; only a file-backed disk gets the copy wording.
  return L10n::string(disk && disk->isFileBacked() ? "Read-only. Nothing is ever written to this copy."
                                                   : "Read-only. Nothing is ever written to this card.");
}

// Reads everything the scan texts need from the model in one snapshot, so the static helpers below
// work from one consistent set of values and need no model.
ResultsRail::ScanFacts ResultsRail::scanFacts(const AppModel& model) {
  ScanFacts facts;
  facts.isScanning = model.isScanning();
  facts.canResumeScan = model.canResumeScan();
  facts.canVerify = model.canVerify();
  facts.integrity = model.integritySummary();
  facts.bytesScanned = model.bytesScanned();
  facts.totalBytes = model.totalBytes();
  facts.fileCount = static_cast<std::int64_t>(model.files().size());
  facts.fraction = model.progressFraction();
  return facts;
}

// Zero, negatives and not-a-number give 0. Values above 1 are capped, and the result is truncated:
// 0.999 shows 99, and 100 appears only at 1.0 or above.
std::int64_t ResultsRail::percent(double fraction) {
  if (!(fraction > 0)) return 0;
  return static_cast<std::int64_t>(std::trunc(std::min(fraction, 1.0) * 100));
}

// True only when the scan has stopped, verification can run and files remain unchecked, such as 3
// checked of 10.
bool ResultsRail::isChecking(const ScanFacts& facts) {
  return !facts.isScanning && facts.canVerify && facts.integrity.checked < facts.integrity.total;
}

// A total of 0 bytes never counts as complete, whatever has been scanned.
bool ResultsRail::scanIsComplete(const ScanFacts& facts) {
  return facts.totalBytes > 0 && facts.bytesScanned >= facts.totalBytes;
}

// The checks run in order of precedence. Scanning beats paused, and paused beats checking, so a
// resumable scan with files still to verify reads "Paused at". Anything matching none of them
// reads "Stopped at".
std::string ResultsRail::scanStatus(const ScanFacts& facts) {
  const std::int64_t p = percent(facts.fraction);
  if (facts.isScanning) return L10n::formatted("Scanning… %lld%%", L10n::Table::localizable, {p});
  if (facts.canResumeScan) return L10n::formatted("Paused at %lld%%", L10n::Table::localizable, {p});
  if (isChecking(facts)) return L10n::string("Checking found files…");
  if (scanIsComplete(facts)) return L10n::string("Scan complete");
  return L10n::formatted("Stopped at %lld%%", L10n::Table::localizable, {p});
}

// The singular form is used only for exactly 1, so 0 reads as "0 photos found". The bytes-read
// part is left off when the total is 0.
std::string ResultsRail::foundAndReadText(const ScanFacts& facts) {
  std::string text = L10n::formatted(facts.fileCount == 1 ? "%lld photo found" : "%lld photos found",
                                     L10n::Table::localizable, {facts.fileCount});
  if (facts.totalBytes != 0) {
    text += " · ";
    text += L10n::formatted("%@ of %@ read", L10n::Table::localizable,
                            {bytes(facts.bytesScanned), bytes(facts.totalBytes)});
  }
  return text;
}

std::optional<std::string> ResultsRail::verificationLine(const ScanFacts& facts) {
  const auto& [intact, checked, total] = facts.integrity;
  // No line at all when there is nothing to verify, or when everything is checked but scanning
  // continues.
  if (total < 1 || (checked >= total && facts.isScanning)) return std::nullopt;
  const auto f = [](std::string_view pattern, std::initializer_list<L10n::Arg> args) {
    return L10n::formatted(pattern, L10n::Table::localizable, args);
  };
  if (checked >= total) return f("%lld of %lld verified intact", {intact, total});
  if (facts.isScanning) return f("Verification paused while scanning. %lld of %lld checked so far", {checked, total});
  if (facts.canVerify) return f("Verifying %lld of %lld, %lld intact so far", {checked, total, intact});
  // For example, with 5 intact, 7 checked and 10 in total, and neither scanning nor able to
  // verify, this reads "5 of 7 checked intact. 3 not yet verified".
  return f("%lld of %lld checked intact. %lld not yet verified", {intact, checked, total - checked});
}

std::string ResultsRail::savedScanText(const AppModel::SavedScanStatus& status, const QLocale& locale, QDate today) {
  const auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(status.savedAt.time_since_epoch()).count();
  // The saved time point becomes milliseconds since the epoch, then local time, so the day
  // comparison below is made in the local calendar.
  const QDateTime when = QDateTime::fromMSecsSinceEpoch(milliseconds).toLocalTime();
  // Medium date with relative day names for the days next to today.
  const qint64 days = today.daysTo(when.date());
  std::string text;
  // Differences of -1, 0 and +1 days get a day name plus a short time. If today is the 10th, a
  // save on the 9th gives days = -1, "Yesterday"; a save on the 7th falls through to the medium
  // date and time.
  if (days >= -1 && days <= 1) {
    const QString day = days == 0 ? loc("Today") : days == -1 ? loc("Yesterday") : loc("Tomorrow");
    text = DateStyles::joinDayAndTime(day.toStdString(), DateText::shortTime(when.time(), locale).toStdString(),
                                      DateText::localeName(locale));
  } else {
    text = DateText::mediumDateTime(when, locale).toStdString();
  }
  return text + " · " + L10n::string(status.isComplete ? "Complete" : "Checkpoint");
}

// ---- The rail ----

ResultsRail::ResultsRail(ModelBridge& bridge, QWidget* parent)
    : QWidget(parent), bridge_(bridge), model_(bridge.model()) {
  setObjectName(QStringLiteral("results.rail"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName(QStringLiteral("results.rail.scroll"));
  // Resizable content follows the viewport's width, and with the horizontal bar off, the labels
  // wrap to the rail's width instead of widening it.
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Its controls take the keyboard and are scrolled into view; the area itself is no stop.
  scroll_->setFocusPolicy(Qt::NoFocus);
  // Created without a parent; setWidget below makes the scroll area its owner.
  auto* content = new QWidget;
  content->setAutoFillBackground(false);
  // Neither the content nor the viewport paints a background, so the rail's own background shows
  // through.
  scroll_->viewport()->setAutoFillBackground(false);
  auto* stack = new QVBoxLayout(content);
  stack->setContentsMargins(12, 12, 12, 12);
  stack->setSpacing(16);
  stack->addWidget(makeSection(loc("Source"), makeSourceCard()));
  stack->addWidget(makeSection(loc("Scan"), makeScanCard()));
  stack->addWidget(makeFilters());
  // The stretch holds the sections at the top when they are shorter than the viewport.
  stack->addStretch(1);
  scroll_->setWidget(content);
  // The filters scroll in whatever height the rail has; their full height is no size the rail
  // asks for, or a short window would scroll the whole screen instead of the filters.
  scroll_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
  outer->addWidget(scroll_, 1);
  // The saved scan and "Choose Another Card", the way back to the picker, stay in view below
  // the scrolling part: at the smallest window the filters alone can fill the rail. They sit
  // beside the scroll area, not on it, where screen readers would not find them.
  footer_ = new QWidget(this);
  footer_->setObjectName(QStringLiteral("results.rail.footer"));
  auto* footerColumn = new QVBoxLayout(footer_);
  footerColumn->setContentsMargins(12, 8, 12, 12);
  footerColumn->setSpacing(0);
  footerColumn->addWidget(makeSection(loc("This card's saved scan"), makeSavedScan()));
  // It takes the rail's width and asks for none of its own, as the scrolling part above it
  // does: a window at its smallest on a scaled screen gives the rail what the grid leaves.
  footer_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  outer->addWidget(footer_);
  // The changed property is ignored: any model change refreshes the whole rail, through the
  // refreshCall_ request rather than at once.
  connect(&bridge_, &ModelBridge::changed, this, [this](ModelProperty) { scheduleRefresh(); });
  // Must come after every make* call, because refresh writes to the labels and controls they
  // create. The labels start empty, so this first pass fills them.
  refresh();
}

ResultsRail::~ResultsRail() = default;

// Puts a SectionLabel above the content. The returned widget has no parent until the caller's
// layout adopts it.
QWidget* ResultsRail::makeSection(const QString& title, QWidget* content) {
  auto* section = new QWidget;
  auto* column = new QVBoxLayout(section);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  auto* label = new SectionLabel(title, section);
  label->setContentsMargins(4, 0, 4, 0);
  column->addWidget(label);
  column->addWidget(content);
  return section;
}

QWidget* ResultsRail::makeSourceCard() {
  auto* card = new QWidget;
  // Kept so refreshSource can give the whole card an accessible name built from its visible texts.
  sourceCard_ = card;
  card->setObjectName(QStringLiteral("results.source"));
  CardBackground::apply(card);
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(10, 10, 10, 10);
  column->setSpacing(8);

  auto* top = new QHBoxLayout;
  top->setSpacing(10);
  // The starting card symbol is replaced on every refreshSource.
  sourceTile_ = new SymbolTile("sdcard", 14, FontWeight::regular, Theme::textPrimary, 32, Theme::control, 6, card);
  top->addWidget(sourceTile_, 0, Qt::AlignTop);
  auto* names = new QVBoxLayout;
  names->setSpacing(2);
  sourceName_ = wrapping(Theme::textPrimary, Theme::font(13, FontWeight::semibold, TextStyle::body), card, 2);
  sourceDetail_ = wrapping(Theme::textSecondary, digits(11.5, FontWeight::regular), card, 3);
  names->addWidget(sourceName_);
  names->addWidget(sourceDetail_);
  top->addLayout(names, 1);
  column->addLayout(top);

  auto* notice = new QHBoxLayout;
  notice->setSpacing(6);
  notice->addWidget(
      new SymbolTile("checkmark.shield", 11.5, FontWeight::medium, Theme::textPrimary, 14, std::nullopt, 6, card), 0,
      Qt::AlignTop);
  readOnly_ = wrapping(Theme::textSecondary, Theme::Typography::supporting(), card);
  notice->addWidget(readOnly_, 1);
  column->addLayout(notice);

  // The condition and listing lines are hidden by refreshSource whenever the model has no text for
  // them.
  condition_ = wrapping(Theme::textSecondary, digits(11.5, FontWeight::regular), card);
  condition_->setObjectName(QStringLiteral("results.copy-condition"));
  listingSummary_ = wrapping(Theme::textSecondary, digits(11.5, FontWeight::regular), card);
  listingSummary_->setObjectName(QStringLiteral("results.listing-summary"));
  column->addWidget(condition_);
  column->addWidget(listingSummary_);
  return card;
}

QWidget* ResultsRail::makeScanCard() {
  auto* card = new QWidget;
  card->setObjectName(QStringLiteral("results.scan"));
  CardBackground::apply(card);
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(10, 10, 10, 10);
  column->setSpacing(8);

  auto* status = new QHBoxLayout;
  status->setSpacing(6);
  spinner_ = new RailSpinner(card);
  status->addWidget(spinner_, 0, Qt::AlignVCenter);
  scanStatus_ = wrapping(Theme::textPrimary, digits(12.5, FontWeight::medium), card, 2);
  scanStatus_->setObjectName(QStringLiteral("results.scan-status"));
  status->addWidget(scanStatus_, 1);
  column->addLayout(status);

  // Starts at 0 and 4 points high; refreshScan sets the fraction and the spoken percentage.
  scanBar_ = new ResultsProgressBar(0, 4, card);
  scanBar_->setAccessibleName(loc("Scan progress"));
  column->addWidget(scanBar_);
  found_ = wrapping(Theme::textSecondary, digits(11.5, FontWeight::regular), card);
  found_->setObjectName(QStringLiteral("results.found"));
  verification_ = wrapping(Theme::textSecondary, digits(11, FontWeight::regular), card);
  verification_->setObjectName(QStringLiteral("results.verification"));
  column->addWidget(found_);
  column->addWidget(verification_);

  // The "Pause" title is only a starting value. refreshScan switches it between Pause and Continue
  // Scan, and hides the button when neither applies.
  scanButton_ = new VeltraButton(loc("Pause"), SecondaryButtonStyle{VeltraControlSize::compact}, card);
  scanButton_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // The action is chosen from the model at click time, not from the button's title. A click while
  // neither scanning nor resumable does nothing.
  connect(scanButton_, &QAbstractButton::clicked, this, [this] {
    if (model_.isScanning()) {
      model_.stopScan();
    } else if (model_.canResumeScan()) {
      model_.resumeScan();
    }
  });
  column->addWidget(scanButton_);
  previewStatus_ = wrapping(Theme::textSecondary, Theme::Typography::caption(), card);
  previewStatus_->setObjectName(QStringLiteral("results.preview-status"));
  column->addWidget(previewStatus_);
  // A fixed caption that no refresh changes or hides.
  auto* paused = wrapping(Theme::textSecondary, Theme::Typography::caption(), card);
  paused->setText(loc("Results stay usable while paused."));
  column->addWidget(paused);
  return card;
}

QWidget* ResultsRail::makeFilters() {
  auto* block = new QWidget;
  auto* column = new QVBoxLayout(block);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);

  auto* header = new QHBoxLayout;
  header->setContentsMargins(4, 0, 4, 0);
  header->addWidget(new SectionLabel(loc("Filters"), block), 0, Qt::AlignBottom);
  header->addStretch(1);
  header->addSpacing(8);
  auto* clear = new RailLinkButton(loc("Clear Filters"), block);
  clear->setObjectName(QStringLiteral("results.clear-filters"));
  connect(clear, &QAbstractButton::clicked, this, [this] { model_.clearResultFilters(); });
  // refreshFilters shows this link only when the model reports that the filters narrow the
  // catalog.
  clearFilters_ = clear;
  header->addWidget(clear, 0, Qt::AlignBottom);
  column->addLayout(header);

  intactRow_ = new QWidget(block);
  intactRow_->setObjectName(QStringLiteral("results.filter.intact-row"));
  auto* intact = new QHBoxLayout(intactRow_);
  intact->setContentsMargins(4, 0, 4, 0);
  intact->setSpacing(8);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* title = wrapping(Theme::textPrimary, Theme::font(12.5, FontWeight::medium, TextStyle::body), intactRow_, 1);
  title->setText(loc("Looks intact only"));
  auto* caption = wrapping(Theme::textSecondary, Theme::Typography::caption(), intactRow_);
  caption->setText(loc("Hides partial, unreadable and not-yet-checked files."));
  texts->addWidget(title);
  texts->addWidget(caption);
  intact->addLayout(texts, 1);
  intactSwitch_ = new ThemedSwitch(QString(), intactRow_);
  intactSwitch_->setObjectName(QStringLiteral("results.filter.intact"));
  intactSwitch_->setAccessibleName(loc("Looks intact only"));
  // Mirrors, at click time, the disabled state refreshFilters gives the switch while scanning. If
  // a click is ignored here, the next refreshFilters puts the checked state back from the model.
  connect(intactSwitch_, &QAbstractButton::clicked, this, [this](bool on) {
    if (model_.isScanning()) return;
    model_.setShowOnlyIntact(on);
  });
  intact->addWidget(intactSwitch_, 0, Qt::AlignTop);
  column->addWidget(intactRow_);

  // An empty container whose contents rebuildFilterGroups replaces whenever its signature changes.
  groups_ = new QWidget(block);
  groupsLayout_ = new QVBoxLayout(groups_);
  groupsLayout_->setContentsMargins(0, 0, 0, 0);
  groupsLayout_->setSpacing(8);
  column->addWidget(groups_);
  return block;
}

QWidget* ResultsRail::makeSavedScan() {
  auto* block = new QWidget;
  auto* column = new QVBoxLayout(block);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);

  // ControlFill paints the rounded control-coloured background behind the saved-scan row.
  savedRow_ = new ControlFill(block);
  savedRow_->setObjectName(QStringLiteral("results.session-status"));
  auto* row = new QHBoxLayout(savedRow_);
  row->setContentsMargins(6, 6, 6, 6);
  row->setSpacing(8);
  auto* icon = new SymbolTile("clock.arrow.circlepath", 12, FontWeight::regular, Theme::textSecondary, 14, std::nullopt,
                              6, block);
  icon->setContentsMargins(0, 1, 0, 0);
  row->addWidget(icon, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(1);
  auto* title = wrapping(Theme::textPrimary, Theme::font(12.5, FontWeight::medium, TextStyle::body), savedRow_, 1);
  title->setText(loc("Saved scan"));
  savedDetail_ = wrapping(Theme::textSecondary, digits(11, FontWeight::regular), savedRow_);
  savedDetail_->setObjectName(QStringLiteral("results.saved-scan-detail"));
  texts->addWidget(title);
  texts->addWidget(savedDetail_);
  row->addLayout(texts, 1);
  column->addWidget(savedRow_);

  auto* back = new VeltraButton(loc("Choose Another Card"), SecondaryButtonStyle{VeltraControlSize::compact}, block);
  back->setObjectName(QStringLiteral("results.choose-another-card"));
  back->setSymbol("chevron.left");
  back->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // The footer button returns to the picker through the model; the rail itself changes nothing
  // here.
  connect(back, &QAbstractButton::clicked, this, [this] { model_.backToPicker(); });
  column->addWidget(back);
  return block;
}

// ---- Following the model ----

void ResultsRail::scheduleRefresh() { refreshCall_.request(); }

// Each part reads the model on its own, so the order only decides which labels update first in one
// pass.
void ResultsRail::refresh() {
  refreshSource();
  refreshScan();
  refreshFilters();
  refreshSavedScan();
}

void ResultsRail::refreshSource() {
  const auto& disk = model_.currentDisk();
  sourceTile_->setSymbol(sourceSymbol(disk));
  // Disk names and details come from the source, so they pass through safeDisplayText before
  // display.
  sourceName_->setText(safeDisplayText(q(sourceName(disk))));
  const std::string detail = sourceDetail(disk);
  sourceDetail_->setText(safeDisplayText(q(detail)));
  // The detail is empty only when there is no disk, and then it is hidden rather than left as a
  // blank line.
  sourceDetail_->setVisible(!detail.empty());
  readOnly_->setText(q(readOnlyNotice(disk)));
  const auto& condition = model_.currentSourceConditionText();
  condition_->setText(q(condition.value_or("")));
  condition_->setVisible(condition.has_value());
  const auto listing = ResultsListingSummary::text(model_.listing(), model_.listingUnavailable());
  listingSummary_->setText(q(listing.value_or("")));
  listingSummary_->setVisible(listing.has_value());
  // The card's accessible name joins the name with each label that is not hidden and has text,
  // using ", ". isHidden reflects only the label's own hide, so this also works before the rail is
  // on screen. It reads the label texts back, so the spoken name matches what is drawn.
  QStringList parts{sourceName_->text()};
  for (ElidingLabel* label : {sourceDetail_, readOnly_, condition_, listingSummary_}) {
    if (!label->isHidden() && !label->text().isEmpty()) parts << label->text();
  }
  sourceCard_->setAccessibleName(parts.join(QStringLiteral(", ")));
}

void ResultsRail::refreshScan() {
  const ScanFacts facts = scanFacts(model_);
  // The spinner shows for an active scan and for the verification pass that follows it.
  spinner_->setVisible(facts.isScanning || isChecking(facts));
  scanStatus_->setText(q(scanStatus(facts)));
  scanBar_->setFraction(facts.fraction);
  // The bar's accessible description is the same truncated percent the status line shows.
  scanBar_->setAccessibleDescription(q(L10n::formatted("%lld%%", L10n::Table::localizable, {percent(facts.fraction)})));
  found_->setText(q(foundAndReadText(facts)));
  const auto verification = verificationLine(facts);
  verification_->setText(q(verification.value_or("")));
  verification_->setVisible(verification.has_value());
  // The title, symbol and object name change only in these two states; otherwise the button is
  // hidden just below and keeps its last title.
  if (facts.isScanning) {
    scanButton_->setTitle(loc("Pause"));
    scanButton_->setSymbol("pause.fill");
    scanButton_->setObjectName(QStringLiteral("results.pause-scan"));
  } else if (facts.canResumeScan) {
    scanButton_->setTitle(loc("Continue Scan"));
    scanButton_->setSymbol("play.fill");
    scanButton_->setObjectName(QStringLiteral("results.continue-scan"));
  }
  scanButton_->setVisible(facts.isScanning || facts.canResumeScan);
  std::string preview = model_.thumbnailProgressMessage();
  const std::string refresh = model_.previewRefreshMessage().value_or("");
  // The thumbnail and refresh messages are joined with one space when both exist, so "A" and "B"
  // give "A B"; either one alone is used as it is.
  if (!refresh.empty()) preview = preview.empty() ? refresh : preview + " " + refresh;
  previewStatus_->setText(q(preview));
  previewStatus_->setVisible(!preview.empty());
}

void ResultsRail::refreshFilters() {
  clearFilters_->setVisible(model_.filtersNarrowCatalog());
  const bool scanning = model_.isScanning();
  {
    // The switch's signals are blocked while it mirrors the model, so this update emits nothing
    // back.
    const QSignalBlocker block(intactSwitch_);
    intactSwitch_->setChecked(model_.showOnlyIntact());
  }
  intactSwitch_->setEnabled(!scanning);
  const bool on = model_.showOnlyIntact();
  // Four spoken states: on or off, each in a suspended variant while scanning.
  intactSwitch_->setAccessibleDescription(
      loc(scanning ? (on ? "On, suspended while scanning" : "Off, unavailable while scanning") : (on ? "On" : "Off")));
  const QString tip = loc(scanning ? "Pause the scan to filter by condition. New photos are checked when you pause."
                                   : "Show only photos that look intact.");
  // The same tip goes on the switch and on its row, so hovering either explains it.
  intactSwitch_->setToolTip(tip);
  intactRow_->setToolTip(tip);
  // The filter groups are compared with their last signature on every refresh, not only when the
  // catalog changes.
  rebuildFilterGroups();
}

namespace {

// One checkable filter row. key builds the row's object name and the signature, count is shown
// next to title when present, and isOn and set read and write the model when they are called, not
// when the row is built.
struct FilterChoice {
  QString key;
  QString title;
  std::optional<std::int64_t> count;
  std::function<bool()> isOn;
  std::function<void(bool)> set;
};

// Tells a missing key (nullopt) apart from a stored count of 0. The signature writes "-" for a
// missing one.
std::optional<std::int64_t> countOf(const std::map<std::string, std::int64_t>& counts, const std::string& key) {
  const auto found = counts.find(key);
  if (found == counts.end()) return std::nullopt;
  return found->second;
}

}  // namespace

void ResultsRail::rebuildFilterGroups() {
  const CatalogSummary& summary = model_.catalogSummary();
  struct Group {
    QString identifier;
    QString title;
    std::vector<FilterChoice> choices;
  };
  std::vector<Group> groups;

  // `all` lists every available type, and filterAfterToggle receives it together with the current
  // filter. An empty type filter reads as every type on.
  if (!summary.availableTypes.empty()) {
    const std::set<std::string> all(summary.availableTypes.begin(), summary.availableTypes.end());
    Group group{QStringLiteral("results.filter.types"), loc("File type"), {}};
    for (const std::string& type : summary.availableTypes) {
      group.choices.push_back(
          {q(type), safeDisplayText(q(type).toUpper()), countOf(summary.typeCounts, type),
           [this, type] { return model_.typeFilter().empty() || model_.typeFilter().contains(type); },
           [this, type, all](bool on) {
             model_.setTypeFilter(filterAfterToggle(model_.typeFilter(), all, type, on));
           }});
    }
    groups.push_back(std::move(group));
  }

  // Files without camera info are counted under the empty key. The Camera group appears if any
  // camera group exists or at least one file lacks camera info, and then "" joins `all` and gets a
  // "No camera info" row last.
  const std::int64_t noCamera = countOf(summary.cameraCounts, "").value_or(0);
  if (!summary.cameraGroups.empty() || noCamera >= 1) {
    std::set<std::string> all(summary.cameraGroups.begin(), summary.cameraGroups.end());
    if (noCamera >= 1) all.insert("");
    Group group{QStringLiteral("results.filter.camera"), loc("Camera"), {}};
    std::vector<std::pair<std::string, QString>> keys;
    for (const std::string& key : summary.cameraGroups) keys.emplace_back(key, q(model_.cameraDisplayName(key)));
    if (noCamera >= 1) keys.emplace_back("", loc("No camera info"));
    for (const auto& [key, title] : keys) {
      group.choices.push_back(
          {q(key), safeDisplayText(title), countOf(summary.cameraCounts, key),
           [this, key] { return model_.cameraFilter().empty() || model_.cameraFilter().contains(key); },
           [this, key, all](bool on) {
             model_.setCameraFilter(filterAfterToggle(model_.cameraFilter(), all, key, on));
           }});
    }
    groups.push_back(std::move(group));
  }

  // Only origins with a positive count join `all` or get a row. The rows follow a fixed order,
  // live, deleted, then carved, and the title serves as key and title alike, so the row's object
  // name follows the title text.
  if (ResultsListingSummary::showsFilter(summary.originCounts)) {
    std::set<RecoveredFileOrigin> all;
    for (const auto& [origin, count] : summary.originCounts) {
      if (count > 0) all.insert(origin);
    }
    Group group{QStringLiteral("results.filter.listing"), loc("Listing"), {}};
    for (RecoveredFileOrigin origin :
         {RecoveredFileOrigin::listedLive, RecoveredFileOrigin::listedDeleted, RecoveredFileOrigin::carved}) {
      const auto found = summary.originCounts.find(origin);
      if (found == summary.originCounts.end() || found->second < 1) continue;
      group.choices.push_back(
          {q(title(origin)), q(title(origin)), found->second,
           [this, origin] { return model_.originFilter().empty() || model_.originFilter().contains(origin); },
           [this, origin, all](bool on) {
             model_.setOriginFilter(filterAfterToggle(model_.originFilter(), all, origin, on));
           }});
    }
    groups.push_back(std::move(group));
  }

  // The signature is each group id on a line, then one line per choice with key, title and count
  // (or "-"), separated by tabs. Any change in a title or count, including a count going from 12
  // to 13, makes it differ and rebuilds every row.
  std::string signature;
  for (const Group& group : groups) {
    signature += group.identifier.toStdString() + "\n";
    for (const FilterChoice& choice : group.choices) {
      signature += choice.key.toStdString() + "\t" + choice.title.toStdString() + "\t" +
                   (choice.count ? std::to_string(*choice.count) : "-") + "\n";
    }
  }
  if (signature != groupsSignature_) {
    groupsSignature_ = signature;
    // Emptying the layout detaches each box. The widget is freed later by deleteLater, when
    // control returns to the event loop, and the layout item is deleted at once.
    while (QLayoutItem* item = groupsLayout_->takeAt(0)) {
      if (QWidget* widget = item->widget()) widget->deleteLater();
      delete item;
    }
    for (Group& group : groups) {
      auto* box = new QWidget(groups_);
      box->setObjectName(group.identifier);
      box->setAccessibleName(group.title);
      auto* column = new QVBoxLayout(box);
      column->setContentsMargins(4, 0, 4, 0);
      column->setSpacing(0);
      auto* title = wrapping(Theme::textSecondary, Theme::Typography::supporting(), box, 1);
      title->setText(group.title);
      title->setContentsMargins(0, 0, 0, 2);
      column->addWidget(title);
      for (const FilterChoice& choice : group.choices) {
        auto* row = new CheckRow(choice.title, choice.count, box);
        // A "group/key" object name is what filterRow searches for in the else branch below.
        row->setObjectName(group.identifier + QLatin1Char('/') + choice.key);
        // The lambda copies only the set function. The choices and groups vectors are local and go
        // out of scope when this method returns, but the row keeps working.
        connect(row, &QAbstractButton::clicked, this, [set = choice.set](bool on) { set(on); });
        row->setChecked(choice.isOn());
        column->addWidget(row);
      }
      groupsLayout_->addWidget(box);
    }
  } else {
    // With an unchanged signature the existing rows stay, and only their checked states are
    // brought back in line with the model, with signals blocked.
    for (Group& group : groups) {
      for (const FilterChoice& choice : group.choices) {
        if (auto* row = filterRow(group.identifier, choice.key)) {
          const QSignalBlocker block(row);
          row->setChecked(choice.isOn());
        }
      }
    }
  }
}

// A linear search over every CheckRow under groups_ for the name "group/key"; it gives nullptr
// when no row matches.
CheckRow* ResultsRail::filterRow(const QString& groupIdentifier, const QString& key) const {
  for (CheckRow* row : groups_->findChildren<CheckRow*>()) {
    if (row->objectName() == groupIdentifier + QLatin1Char('/') + key) return row;
  }
  return nullptr;
}

void ResultsRail::refreshSavedScan() {
  std::string detail;
  if (const auto& saved = model_.savedScan()) {
    // With a saved scan, the detail uses the default QLocale and savedScanText's day naming.
    detail = savedScanText(*saved, QLocale());
  } else {
    // With nothing saved yet, the hint depends on whether a scan is running.
    detail = L10n::string(model_.isScanning() ? "Saves when the scan pauses or finishes." : "Not saved yet.");
  }
  savedDetail_->setText(q(detail));
  // The tooltip carries the model's current status message, whatever the saved-scan state.
  savedRow_->setToolTip(safeToolTipText(q(model_.statusMessage())));
  // The spoken name repeats the title and the same detail text the row shows.
  savedRow_->setAccessibleName(loc("Saved scan") + QStringLiteral(", ") + q(detail));
}

}  // namespace kestrune
