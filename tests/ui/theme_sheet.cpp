/*
 * Paints the theme sheet. ThemeSheetCanvas draws a grid of every listed colour token, a line in
 * each type style, a row of status colours, every symbol from SymbolIcons::table() and a few
 * tinted symbol chips, from top to bottom, each section moving down a running y. Every colour is
 * resolved through Theme::color with the canvas itself, so the same code paints whichever mode the
 * window is in. ThemeSheet stacks the canvas above a row of real toolkit widgets.
 */
#include "theme_sheet.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>
#include <vector>

#include "ui/kit/symbol_icons.hpp"
#include "ui/kit/theme.hpp"

namespace kestrune::testing {

namespace {

// Name and token for each swatch, in drawing order. The function-local static is built on the
// first call and returned by reference, so the paint loop's repeated calls copy nothing. Its size
// sets the swatch rows: 22 entries at four columns make six rows, and the last row holds two.
const std::vector<std::pair<const char*, ColorToken>>& tokens() {
  static const std::vector<std::pair<const char*, ColorToken>> list = {
      {"background", Theme::background},
      {"panel", Theme::panel},
      {"card", Theme::card},
      {"surfaceSubtle", Theme::surfaceSubtle},
      {"control", Theme::control},
      {"controlHover", Theme::controlHover},
      {"border", Theme::border},
      {"separator", Theme::separator},
      {"hairline", Theme::hairline},
      {"textPrimary", Theme::textPrimary},
      {"textSecondary", Theme::textSecondary},
      {"textDisabled", Theme::textDisabled},
      {"accent", Theme::accent},
      {"onAccent", Theme::onAccent},
      {"accentText", Theme::accentText},
      {"accentTint", Theme::accentTint},
      {"accentForeground", Theme::accentForeground},
      {"focusRing", Theme::focusRing},
      {"success", Theme::success},
      {"warning", Theme::warning},
      {"error", Theme::error},
      {"info", Theme::info},
  };
  return list;
}

constexpr int kMargin = 24;
constexpr int kWidth = 720;
constexpr int kSwatchColumns = 4;
// The content width split into four columns with 12-pixel gaps: (720 − 48 − 36) / 4 = 159 pixels
// per swatch.
constexpr int kSwatchWidth = (kWidth - 2 * kMargin - (kSwatchColumns - 1) * 12) / kSwatchColumns;
constexpr int kSwatchHeight = 44;

}  // namespace

// The canvas is never laid out smaller than its preferred size, so the fixed pixel positions in
// paintEvent keep their room.
ThemeSheetCanvas::ThemeSheetCanvas(QWidget* parent) : QWidget(parent) { setMinimumSize(sizeHint()); }

// The width equals kWidth, which the swatch width above is computed from.
QSize ThemeSheetCanvas::sizeHint() const { return {kWidth, 830}; }

void ThemeSheetCanvas::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Every colour goes through this, resolved with the canvas passed in, so the sheet is drawn from
  // the tokens of the mode its window is in.
  const auto c = [this](const ColorToken& token) { return Theme::color(token, this); };

  // A panel card behind everything, as screens draw their content.
  QPainterPath cardShape;
  // Inset by 8.5 so the 1-pixel border falls on whole pixels instead of straddling two.
  // Subtracting 17 keeps the same 8.5 inset on the right and bottom.
  cardShape.addRoundedRect(QRectF(8.5, 8.5, width() - 17, height() - 17), 12, 12);
  p.fillPath(cardShape, c(Theme::panel));
  p.setPen(QPen(c(Theme::border), 1));
  p.drawPath(cardShape);

  int y = kMargin;
  p.setFont(Theme::Typography::eyebrow());
  p.setPen(c(Theme::textSecondary));
  // Text is drawn at a baseline 12 below y, so y marks the top of the eyebrow line.
  p.drawText(kMargin, y + 12, QStringLiteral("COLOUR TOKENS"));
  y += 22;

  p.setFont(Theme::Typography::caption());
  for (std::size_t i = 0; i < tokens().size(); ++i) {
    const int column = static_cast<int>(i) % kSwatchColumns;
    const int row = static_cast<int>(i) / kSwatchColumns;
    // Cells step by width plus the 12-pixel gap across, and by height plus 10 down. The eleventh
    // token (i = 10) lands in column 2, row 2, at x = 24 + 2 × 171 = 366.
    const QRectF swatch(kMargin + column * (kSwatchWidth + 12), y + row * (kSwatchHeight + 10), kSwatchWidth,
                        kSwatchHeight);
    QPainterPath path;
    path.addRoundedRect(swatch, 8, 8);
    p.fillPath(path, c(tokens()[i].second));
    p.setPen(QPen(c(Theme::border), 1));
    p.drawPath(path);
    // The name on a card-coloured label so it reads on any swatch.
    const QRectF label = swatch.adjusted(6, swatch.height() - 20, -6, -5);
    // The label strip is inset 6 from the sides and 5 from the bottom, and starts 20 above the
    // swatch's bottom edge: 147 by 15 on a 159 by 44 swatch.
    QPainterPath labelPath;
    labelPath.addRoundedRect(label, 4, 4);
    p.fillPath(labelPath, c(Theme::card));
    p.setPen(c(Theme::textPrimary));
    p.drawText(label.adjusted(5, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, QString::fromLatin1(tokens()[i].first));
  }
  // Rounds the row count up so a part-filled last row still gets its space: (22 + 3) / 4 = 6 rows
  // of 54 pixels, plus 8, moving y down 332.
  y += ((static_cast<int>(tokens().size()) + kSwatchColumns - 1) / kSwatchColumns) * (kSwatchHeight + 10) + 8;

  // Hairline, then the type styles.
  p.fillRect(QRectF(kMargin, y, width() - 2 * kMargin, 1), c(Theme::hairline));
  y += 14;
  p.setFont(Theme::Typography::eyebrow());
  p.setPen(c(Theme::textSecondary));
  p.drawText(kMargin, y + 12, QStringLiteral("TYPE"));
  y += 24;
  const std::vector<std::pair<QFont, QString>> samples = {
      {Theme::font(20, FontWeight::semibold, TextStyle::title2), QStringLiteral("Recover photos from a failing card")},
      {Theme::Typography::identity(), QStringLiteral("identity 13.5 semibold \u2014 SanDisk Extreme 64 GB")},
      {Theme::Typography::control(), QStringLiteral("control 13 medium \u2014 Scan for Photos")},
      {Theme::Typography::body(),
       QStringLiteral("body 13 \u2014 The card is only ever read. Nothing is written to it.")},
      {Theme::Typography::supporting(), QStringLiteral("supporting 11.5 \u2014 1,284 photos found \u00B7 3.2 GB")},
      {Theme::Typography::caption(), QStringLiteral("caption 11 \u2014 Saved 12 May 2031, 14:02")},
      {Theme::monoFont(12, FontWeight::regular, TextStyle::body),
       QStringLiteral("mono 12 \u2014 /dev/sdb1  0x0001F400  DCIM/100CANON")},
  };
  for (const auto& [font, text] : samples) {
    p.setFont(font);
    p.setPen(c(Theme::textPrimary));
    // Each line advances by its own font's height plus 6, so mixed sizes never overlap. Drawing at
    // the ascent keeps y as the top of the line.
    const int lineHeight = QFontMetrics(font).height();
    p.drawText(kMargin, y + QFontMetrics(font).ascent(), text);
    y += lineHeight + 6;
  }
  p.setFont(Theme::Typography::eyebrow());
  // The status words sit at fixed x offsets and are never measured, so a longer word could run
  // into the next.
  p.setPen(c(Theme::accentText));
  p.drawText(kMargin, y + 12, QStringLiteral("ACCENT TEXT"));
  p.setPen(c(Theme::warning));
  p.drawText(kMargin + 120, y + 12, QStringLiteral("WARNING"));
  p.setPen(c(Theme::error));
  p.drawText(kMargin + 210, y + 12, QStringLiteral("ERROR"));
  p.setPen(c(Theme::info));
  p.drawText(kMargin + 280, y + 12, QStringLiteral("INFO"));
  p.setPen(c(Theme::textDisabled));
  p.drawText(kMargin + 330, y + 12, QStringLiteral("DISABLED"));
  y += 26;

  p.fillRect(QRectF(kMargin, y, width() - 2 * kMargin, 1), c(Theme::hairline));
  y += 14;
  p.setFont(Theme::Typography::eyebrow());
  p.setPen(c(Theme::textSecondary));
  p.drawText(kMargin, y + 12, QStringLiteral("SYMBOLS"));
  y += 24;
  const auto symbols = SymbolIcons::table();
  // 16 cells of 42 pixels make 672 pixels, exactly the 720-pixel width less both margins.
  constexpr int kPerRow = 16;
  constexpr int kCell = 42;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    const int column = static_cast<int>(i) % kPerRow;
    const int row = static_cast<int>(i) / kPerRow;
    // Icons are rendered at the widget's device pixel ratio so they match the screen's density.
    const QPixmap icon =
        SymbolIcons::pixmap(symbols[i].symbolName, 18, c(Theme::textPrimary), FontWeight::regular, devicePixelRatioF());
    // An 18-pixel icon offset 12 in a 42-pixel cell leaves 12 pixels on each side, centring it.
    p.drawPixmap(QPointF(kMargin + column * kCell + 12, y + row * kCell + 12), icon);
  }
  // Rounded up the same way as the swatch rows, plus a 4-pixel gap before the chips.
  y += ((static_cast<int>(symbols.size()) + kPerRow - 1) / kPerRow) * kCell + 4;

  // Tinted symbols on their fills, as the banners and condition chips draw them.
  const std::vector<std::tuple<const char*, ColorToken, ColorToken>> chips = {
      {"checkmark.circle", Theme::accentText, Theme::accentTint},
      {"exclamationmark.triangle", Theme::warning, Theme::surfaceSubtle},
      {"xmark.circle", Theme::error, Theme::surfaceSubtle},
      {"info.circle.fill", Theme::info, Theme::surfaceSubtle},
      {"sdcard.fill", Theme::onAccent, Theme::accent},
  };
  for (std::size_t i = 0; i < chips.size(); ++i) {
    const auto& [name, tint, fill] = chips[i];
    // 32-pixel tiles placed 44 apart leave a 12-pixel gap; the 16-pixel symbol at offset 8 sits
    // centred in its tile.
    const QRectF tile(kMargin + static_cast<int>(i) * 44, y, 32, 32);
    QPainterPath path;
    path.addRoundedRect(tile, 8, 8);
    p.fillPath(path, c(fill));
    p.drawPixmap(tile.topLeft() + QPointF(8, 8),
                 SymbolIcons::pixmap(name, 16, c(tint), FontWeight::semibold, devicePixelRatioF()));
  }
}

// The canvas sits flush with the window's sides and top; only the bottom keeps a 16-pixel margin
// below the widget row.
ThemeSheet::ThemeSheet(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 16);
  layout->addWidget(new ThemeSheetCanvas(this));

  auto* row = new QHBoxLayout();
  // Side margins of 24 match kMargin, lining the widgets up with the canvas content.
  row->setContentsMargins(24, 0, 24, 0);
  row->setSpacing(12);
  auto* button = new QPushButton(QStringLiteral("Scan for Photos"), this);
  button->setFont(Theme::Typography::control());
  auto* disabled = new QPushButton(QStringLiteral("Recover"), this);
  disabled->setFont(Theme::Typography::control());
  // Disabled so the sheet shows the toolkit's disabled button beside the enabled one.
  disabled->setEnabled(false);
  auto* field = new QLineEdit(this);
  field->setPlaceholderText(QStringLiteral("Search photos"));
  field->setFont(Theme::Typography::body());
  auto* check = new QCheckBox(QStringLiteral("Skip exact duplicates"), this);
  check->setChecked(true);
  check->setFont(Theme::Typography::body());
  auto* combo = new QComboBox(this);
  combo->addItems({QStringLiteral("Discovery order"), QStringLiteral("Date taken")});
  combo->setFont(Theme::Typography::body());
  row->addWidget(button);
  row->addWidget(disabled);
  // Stretch 1 gives the field all the spare width; the other widgets keep their size hints.
  row->addWidget(field, 1);
  row->addWidget(check);
  row->addWidget(combo);
  layout->addLayout(row);
}

}  // namespace kestrune::testing
