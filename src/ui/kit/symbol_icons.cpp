/*
 * Turns a symbol name into an icon in three steps: a binary search of a sorted name table finds
 * the icon file, text edits of that SVG set its colour and stroke weight, and the result is
 * rendered into a square pixmap. resourcePath, tintedSvg and pixmap each build on the one before.
 * Each returns an empty result when any step fails, so callers see only "no icon". The table is
 * constant, and its order is checked at compile time.
 */
#include "ui/kit/symbol_icons.hpp"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

#include <algorithm>
#include <array>
#include <cmath>

namespace kestrune::SymbolIcons {

namespace {

// Several symbol names may share one icon file. Entries must stay sorted by symbolName, because
// the static_assert below fails the build when one is out of order.
constexpr std::array<Mapping, 48> kTable{{
    {"arrow.clockwise", "rotate-cw"},
    {"arrow.clockwise.circle", "refresh-cw"},
    {"arrow.up.arrow.down", "arrow-up-down"},
    {"arrow.up.forward.app", "square-arrow-out-up-right"},
    {"book.closed.fill", "book"},
    {"checkmark", "check"},
    {"checkmark.circle", "circle-check"},
    {"checkmark.seal", "badge-check"},
    {"checkmark.shield", "shield-check"},
    {"chevron.down", "chevron-down"},
    {"chevron.left", "chevron-left"},
    {"clock", "clock"},
    {"clock.arrow.circlepath", "history"},
    {"doc.text", "file-text"},
    {"doc.zipper", "file-archive"},
    {"ellipsis.circle", "circle-ellipsis"},
    {"exclamationmark.triangle", "triangle-alert"},
    {"exclamationmark.triangle.fill", "triangle-alert"},
    {"eye", "eye"},
    {"folder", "folder"},
    {"folder.badge.plus", "folder-plus"},
    {"gearshape", "settings"},
    {"hand.raised", "hand"},
    {"info.circle", "info"},
    {"info.circle.fill", "info"},
    {"internaldrive", "hard-drive"},
    {"lightbulb", "lightbulb"},
    {"magnifyingglass", "search"},
    {"minus.circle", "circle-minus"},
    {"moon", "moon"},
    {"pause.fill", "pause"},
    {"photo", "image"},
    {"photo.on.rectangle.angled", "images"},
    {"photo.stack", "gallery-vertical-end"},
    {"play.fill", "play"},
    {"questionmark.circle", "circle-question-mark"},
    {"sdcard", "card-sim"},
    {"sdcard.fill", "card-sim"},
    {"shippingbox", "package"},
    {"square.and.arrow.down", "download"},
    {"square.and.arrow.up", "share"},
    {"square.grid.2x2", "grid-2x2"},
    {"square.grid.3x3", "grid-3x3"},
    {"sun.max", "sun"},
    {"trash", "trash-2"},
    {"xmark", "x"},
    {"xmark.circle", "circle-x"},
    {"xmark.circle.fill", "circle-x"},
}};

static_assert(std::is_sorted(kTable.begin(), kTable.end(),
                             [](const Mapping& a, const Mapping& b) { return a.symbolName < b.symbolName; }),
              "the table is looked up by binary search");

// lower_bound lands on the first entry not less than the name, and the equality check turns a near
// miss into null. For example, "sdcard.f" lands on "sdcard.fill" and is rejected.
const Mapping* find(std::string_view symbolName) {
  const auto found = std::lower_bound(kTable.begin(), kTable.end(), symbolName,
                                      [](const Mapping& m, std::string_view name) { return m.symbolName < name; });
  if (found == kTable.end() || found->symbolName != symbolName) return nullptr;
  return &*found;
}

// The icons are drawn on a 24-unit grid with 2-unit strokes at regular weight; lighter and
// heavier weights thin or thicken the stroke the way a font's weights do.
double strokeWidth(FontWeight weight) {
  // These are stroke widths on the icons' 24-unit grid. Regular gives 2.0, the width the files are
  // drawn with.
  switch (weight) {
    case FontWeight::ultraLight:
      return 1.0;
    case FontWeight::thin:
      return 1.25;
    case FontWeight::light:
      return 1.5;
    case FontWeight::regular:
      return 2.0;
    case FontWeight::medium:
      return 2.2;
    case FontWeight::semibold:
      return 2.4;
    case FontWeight::bold:
      return 2.6;
    case FontWeight::heavy:
      return 2.8;
    case FontWeight::black:
      return 3.0;
  }
  // Reached only for a value outside the listed enumerators.
  return 2.0;
}

}  // namespace

std::span<const Mapping> table() { return kTable; }

std::optional<QString> resourcePath(std::string_view symbolName) {
  const Mapping* mapping = find(symbolName);
  if (mapping == nullptr) return std::nullopt;
  // For example, "trash" resolves to ":/icons/trash-2.svg".
  return QStringLiteral(":/icons/%1.svg")
      .arg(QString::fromUtf8(mapping->iconName.data(), static_cast<qsizetype>(mapping->iconName.size())));
}

QByteArray tintedSvg(std::string_view symbolName, const QColor& tint, FontWeight weight) {
  const auto path = resourcePath(symbolName);
  if (!path) return {};
  QFile file(*path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  QByteArray svg = file.readAll();
  // The icons stroke and fill with currentColor and set one stroke width on the root element.
  svg.replace("currentColor", tint.name(QColor::HexRgb).toLatin1());
  // Only the exact text stroke-width="2" is replaced, and a regular weight writes "2" back
  // unchanged. A file that sets its stroke width any other way keeps its own width.
  svg.replace("stroke-width=\"2\"", QByteArray("stroke-width=\"") + QByteArray::number(strokeWidth(weight)) + "\"");
  return svg;
}

QPixmap pixmap(std::string_view symbolName, qreal pointSize, const QColor& tint, FontWeight weight,
               qreal devicePixelRatio) {
  // Far beyond any symbol on screen; also refuses what is not a number.
  constexpr double kLargestSide = 4096;
  // For example, 16 points at ratio 2 gives 32 pixels, and 16.5 points at ratio 1.5 gives
  // ceil(24.75) = 25.
  const double sideInPixels = std::ceil(pointSize * devicePixelRatio);
  // The comparisons are negated so that NaN fails each test and is refused.
  if (!(pointSize > 0) || !(devicePixelRatio > 0) || !(sideInPixels <= kLargestSide)) return {};
  const QByteArray svg = tintedSvg(symbolName, tint, weight);
  if (svg.isEmpty()) return {};
  QSvgRenderer renderer(svg);
  if (!renderer.isValid()) return {};
  const int side = static_cast<int>(sideInPixels);
  QPixmap image(side, side);
  image.fill(Qt::transparent);
  {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(tint.alphaF());
    renderer.render(&painter, QRectF(0, 0, side, side));
  }
  // Setting the ratio makes the pixmap report a logical size of about pointSize, though it holds
  // side pixels.
  image.setDevicePixelRatio(devicePixelRatio);
  return image;
}

}  // namespace kestrune::SymbolIcons
