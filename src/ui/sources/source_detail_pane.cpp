/*
 * Builds the picker's detail pane for a selected source, and the panel shown when nothing is
 * selected. sourceFacts turns a RemovableDisk into labeled facts, with one set for a physical disk
 * and another for a file source. factRow renders each fact either as a label above its value or as
 * a fixed-width label beside it, depending on largeText. Displayed names and values pass through
 * safeDisplayText, and tool tips through safeToolTipText. Both panels are built once from their
 * inputs and keep no reference to them, so a new selection needs a new pane.
 */
#include "ui/sources/source_detail_pane.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <variant>

#include "platform/l10n.hpp"
#include "ui/kit/eliding_label.hpp"
#include "ui/kit/hairline_divider.hpp"
#include "ui/kit/kit_painting.hpp"
#include "ui/kit/safe_display_text.hpp"
#include "ui/kit/surface_background.hpp"
#include "ui/kit/symbol_tile.hpp"
#include "ui/kit/theme.hpp"
#include "ui/kit/themed_label.hpp"
#include "ui/sources/disk_rail_row.hpp"

namespace kestrune {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

QWidget* factRow(const SourceFact& fact, bool largeText, QWidget* parent) {
  auto* row = new QWidget(parent);
  row->setObjectName(QStringLiteral("picker.detail.fact"));
  // Fact labels are English keys localized here, so sourceFacts stores them untranslated.
  const QString label = q(L10n::string(fact.label));
  const QString value = safeDisplayText(q(fact.value));
  // Label and value are joined so the row is announced as one item.
  row->setAccessibleName(label + QStringLiteral(", ") + value);
  auto* labelText = new ThemedLabel(label, Theme::textSecondary, Theme::Typography::supporting(), row);
  labelText->setTextFormat(Qt::PlainText);
  QFont font;
  int lines = 0;
  switch (fact.style) {
    case SourceFact::Style::plain:
      font = Theme::font(13, FontWeight::regular, TextStyle::body);
      break;
    case SourceFact::Style::monospaced:
      font = Theme::monoFont(12, FontWeight::regular, TextStyle::footnote);
      // Only monospaced facts get a line count of 2; plain and numeric facts keep 0.
      lines = 2;
      break;
    case SourceFact::Style::numeric:
      font = KitPainting::systemFont(12.5, FontWeight::regular);
      break;
  }
  // Middle elision keeps both ends of long values, such as locations and device ids, visible.
  auto* valueText = new ElidingLabel(value, Theme::textPrimary, font, lines, Qt::ElideMiddle, row);
  valueText->setObjectName(QStringLiteral("picker.detail.value"));
  // The tool tip is built from the raw fact value, separately from the displayed text.
  valueText->setToolTip(safeToolTipText(q(fact.value)));
  // A zero minimum lets the value shrink and elide instead of widening the pane.
  valueText->setMinimumWidth(0);
  if (largeText) {
    auto* column = new QVBoxLayout(row);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    column->addWidget(labelText);
    column->addWidget(valueText);
  } else {
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    // The fixed 96 px label column lines up the values of all rows in the side-by-side form.
    labelText->setFixedWidth(96);
    line->addWidget(labelText, 0, Qt::AlignTop);
    line->addWidget(valueText, 1, Qt::AlignTop);
  }
  return row;
}

}  // namespace

std::string sourceDetailSubtitle(const RemovableDisk& disk) { return SourceTexts::supporting(disk); }

std::vector<SourceFact> sourceFacts(const RemovableDisk& disk) {
  using Style = SourceFact::Style;
  std::vector<SourceFact> facts;
  // A source without fileSource is a physical disk: its media name, or displayName when that is
  // empty, and its device id.
  if (!disk.fileSource) {
    facts.push_back({"Media", disk.mediaName.empty() ? disk.displayName() : disk.mediaName, Style::plain});
    facts.push_back({"Device", disk.id, Style::monospaced});
    return facts;
  }
  // The source is a protective copy only when its kind holds ProtectiveCopy; every other kind is
  // labeled a disk image.
  const auto* copy = std::get_if<FileSourceDescriptor::ProtectiveCopy>(&disk.fileSource->kind);
  facts.push_back({"Type", L10n::string(copy != nullptr ? "Protective copy" : "Disk image"), Style::plain});
  // Copied from is added only when a source media name was recorded.
  if (copy != nullptr && !copy->sourceMediaName.empty()) {
    facts.push_back({"Copied from", copy->sourceMediaName, Style::plain});
  }
  facts.push_back({"Location", disk.fileSource->url.string(), Style::monospaced});
  // Condition is added only for protective copies, as the last fact.
  if (copy != nullptr) facts.push_back({"Condition", *SourceTexts::condition(disk), Style::numeric});
  return facts;
}

SourceDetailPane::SourceDetailPane(const RemovableDisk& disk, bool largeText, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("picker.detail"));
  PanelBackground::apply(this);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(12);

  auto* header = new QHBoxLayout;
  header->setSpacing(12);
  header->addWidget(new SymbolTile(SourceTexts::symbol(disk), 18, FontWeight::regular, Theme::accentForeground, 40,
                                   Theme::surfaceSubtle, 8, this),
                    0, Qt::AlignTop);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  auto* title = new ElidingLabel(safeDisplayText(q(disk.displayName())), Theme::textPrimary,
                                 Theme::font(15, FontWeight::semibold, TextStyle::headline), 2, Qt::ElideRight, this);
  title->setObjectName(QStringLiteral("picker.detail.title"));
  auto* subtitle = new ElidingLabel(safeDisplayText(q(sourceDetailSubtitle(disk))), Theme::textSecondary,
                                    Theme::Typography::supporting(), 2, Qt::ElideRight, this);
  subtitle->setObjectName(QStringLiteral("picker.detail.subtitle"));
  for (ElidingLabel* text : {title, subtitle}) {
    text->setMinimumWidth(0);
    // The Ignored horizontal policy takes the width from the layout; the policy is then read back
    // so height-for-width can be added and long names wrap to two lines before eliding.
    text->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    QSizePolicy policy = text->sizePolicy();
    policy.setHeightForWidth(true);
    text->setSizePolicy(policy);
    titles->addWidget(text);
  }
  // Stretch 1 gives the titles the room left beside the tile and the size.
  header->addLayout(titles, 1);
  header->addSpacing(8);
  auto* size = new ThemedLabel(q(SourceTexts::size(disk)), Theme::textPrimary,
                               KitPainting::systemFont(15, FontWeight::semibold), this);
  size->setObjectName(QStringLiteral("picker.detail.size"));
  size->setTextFormat(Qt::PlainText);
  header->addWidget(size, 0, Qt::AlignTop);
  column->addLayout(header);

  column->addWidget(new HairlineDivider(Qt::Horizontal, HairlineDivider::Role::hairline, this));

  auto* facts = new QVBoxLayout;
  facts->setSpacing(8);
  for (const SourceFact& fact : sourceFacts(disk)) facts->addWidget(factRow(fact, largeText, this));
  column->addLayout(facts);
}

// The hint depends on whether any source is connected, so an empty list asks the user to connect
// and refresh.
std::string NoSelectionPanel::text(bool anySources) {
  return L10n::string(anySources ? "Select a memory card to enable scanning."
                                 : "Connect a memory card or reader, then choose Refresh.");
}

NoSelectionPanel::NoSelectionPanel(bool anySources, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("picker.no-selection"));
  PanelBackground::apply(this);
  // Keeps the empty panel tall enough for the tile and text even when the layout would squeeze it.
  setMinimumHeight(168);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(12);
  // Equal stretches above and below center the tile and text vertically.
  column->addStretch(1);
  column->addWidget(
      new SymbolTile("sdcard", 24, FontWeight::regular, Theme::textSecondary, 56, Theme::surfaceSubtle, 10, this), 0,
      Qt::AlignHCenter);
  auto* label = new ThemedLabel(q(text(anySources)), Theme::textSecondary,
                                Theme::font(13, FontWeight::regular, TextStyle::body), this);
  label->setObjectName(QStringLiteral("picker.no-selection.text"));
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignHCenter);
  label->setWordWrap(true);
  column->addWidget(label);
  column->addStretch(1);
}

}  // namespace kestrune
