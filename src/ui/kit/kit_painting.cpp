/*
 * Painting helpers for the kit: shape paths, an inside stroke, colour arithmetic, a blurred
 * shadow, an opacity layer, fonts and cached symbol pixmaps. Their only state is the pixmap cache
 * `symbol` uses. The helpers that change a painter's pen, brush or opacity restore it afterwards.
 * `strokeInside` builds on `continuousRoundedRect`, and `drawShadow` draws any path through an
 * 8-bit mask that it blurs in memory.
 */
#include "ui/kit/kit_painting.hpp"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QPixmapCache>

#include <algorithm>
#include <cmath>
#include <vector>

#include "ui/kit/symbol_icons.hpp"

namespace kestrune::KitPainting {

namespace {

// The continuous corner as three cubic segments per corner, in units of the radius: it begins
// 1.528665 radii before the corner along each edge.
constexpr qreal kReach = 1.52866483;

}  // namespace

QPainterPath continuousRoundedRect(const QRectF& rect, qreal radius) {
  QPainterPath path;
  // An empty rectangle gives an empty path, and a radius of zero or less gives a plain rectangle.
  if (rect.isEmpty()) return path;
  const qreal shorter = std::min(rect.width(), rect.height());
  const qreal r = std::max<qreal>(0, radius);
  if (r <= 0) {
    path.addRect(rect);
    return path;
  }
  // When the long corner has too little room, ordinary circular corners are used. For 20 by 10
  // with radius 4, each corner needs 4 × 1.53 ≈ 6.1 but the half side is 5, so corners of radius
  // min(4, 5) = 4 are drawn.
  if (r * kReach > shorter / 2) {
    const qreal circular = std::min(r, shorter / 2);
    path.addRoundedRect(rect, circular, circular);
    return path;
  }
  const qreal l = rect.left();
  const qreal t = rect.top();
  const qreal rt = rect.right();
  const qreal b = rect.bottom();
  // The path starts where the top edge leaves the top-left corner and goes round clockwise on
  // screen; each corner is three cubics mirrored from the first corner's.
  path.moveTo(l + kReach * r, t);
  // top edge, top-right corner
  path.lineTo(rt - kReach * r, t);
  path.cubicTo(rt - 1.08849323 * r, t, rt - 0.86840689 * r, t, rt - 0.63149399 * r, t + 0.07491100 * r);
  path.cubicTo(rt - 0.37282401 * r, t + 0.16906001 * r, rt - 0.16906001 * r, t + 0.37282401 * r, rt - 0.07491100 * r,
               t + 0.63149399 * r);
  path.cubicTo(rt, t + 0.86840689 * r, rt, t + 1.08849323 * r, rt, t + kReach * r);
  // right edge, bottom-right corner
  path.lineTo(rt, b - kReach * r);
  path.cubicTo(rt, b - 1.08849323 * r, rt, b - 0.86840689 * r, rt - 0.07491100 * r, b - 0.63149399 * r);
  path.cubicTo(rt - 0.16906001 * r, b - 0.37282401 * r, rt - 0.37282401 * r, b - 0.16906001 * r, rt - 0.63149399 * r,
               b - 0.07491100 * r);
  path.cubicTo(rt - 0.86840689 * r, b, rt - 1.08849323 * r, b, rt - kReach * r, b);
  // bottom edge, bottom-left corner
  path.lineTo(l + kReach * r, b);
  path.cubicTo(l + 1.08849323 * r, b, l + 0.86840689 * r, b, l + 0.63149399 * r, b - 0.07491100 * r);
  path.cubicTo(l + 0.37282401 * r, b - 0.16906001 * r, l + 0.16906001 * r, b - 0.37282401 * r, l + 0.07491100 * r,
               b - 0.63149399 * r);
  path.cubicTo(l, b - 0.86840689 * r, l, b - 1.08849323 * r, l, b - kReach * r);
  // left edge, top-left corner
  path.lineTo(l, t + kReach * r);
  path.cubicTo(l, t + 1.08849323 * r, l, t + 0.86840689 * r, l + 0.07491100 * r, t + 0.63149399 * r);
  path.cubicTo(l + 0.16906001 * r, t + 0.37282401 * r, l + 0.37282401 * r, t + 0.16906001 * r, l + 0.63149399 * r,
               t + 0.07491100 * r);
  path.cubicTo(l + 0.86840689 * r, t, l + 1.08849323 * r, t, l + kReach * r, t);
  path.closeSubpath();
  return path;
}

QPainterPath capsule(const QRectF& rect) {
  QPainterPath path;
  if (rect.isEmpty()) return path;
  // Half the shorter side, so the ends are fully round: 40 by 16 gives radius 8.
  const qreal r = std::min(rect.width(), rect.height()) / 2;
  path.addRoundedRect(rect, r, r);
  return path;
}

void strokeInside(QPainter& painter, const QRectF& rect, qreal radius, const QColor& color, qreal width) {
  const qreal half = width / 2;
  // Inset by half the pen, so the stroke's outer edge lies on `rect`. A 1-point pen at radius 4
  // strokes a path inset by 0.5 with radius 3.5, concentric with the outer shape.
  const QRectF inset = rect.adjusted(half, half, -half, -half);
  // A rectangle thinner than the pen draws nothing.
  if (inset.isEmpty()) return;
  painter.save();
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(color, width));
  painter.drawPath(continuousRoundedRect(inset, std::max<qreal>(0, radius - half)));
  painter.restore();
}

QColor withOpacity(QColor color, qreal opacity) {
  // Scales the colour's own alpha rather than replacing it: alpha 0.5 at opacity 0.4 gives 0.2.
  color.setAlphaF(static_cast<float>(color.alphaF() * std::clamp<qreal>(opacity, 0, 1)));
  return color;
}

QColor mix(const QColor& from, const QColor& to, qreal t) {
  // A `t` outside 0 to 1 returns an end colour unchanged. In between, red, green, blue and alpha
  // each move linearly, so `t` 0.25 from alpha 0 to alpha 1 gives 0.25.
  if (t <= 0) return from;
  if (t >= 1) return to;
  const auto blend = [t](float a, float b) { return a + (b - a) * static_cast<float>(t); };
  return QColor::fromRgbF(blend(from.redF(), to.redF()), blend(from.greenF(), to.greenF()),
                          blend(from.blueF(), to.blueF()), blend(from.alphaF(), to.alphaF()));
}

namespace {

// One pass of a normalised Gaussian along rows (horizontal) or columns of an 8-bit mask.
void gaussianPass(const QImage& source, QImage& target, const std::vector<float>& kernel, bool horizontal) {
  const int radius = static_cast<int>(kernel.size() / 2);
  const int width = source.width();
  const int height = source.height();
  for (int y = 0; y < height; ++y) {
    uchar* out = target.scanLine(y);
    for (int x = 0; x < width; ++x) {
      float sum = 0;
      for (int k = -radius; k <= radius; ++k) {
        const int sx = horizontal ? x + k : x;
        const int sy = horizontal ? y : y + k;
        // Taps that fall outside the image add nothing rather than repeating the edge pixel; the
        // margin `drawShadow` leaves keeps the shape away from the border.
        if (sx < 0 || sy < 0 || sx >= width || sy >= height) continue;
        sum += kernel[static_cast<std::size_t>(k + radius)] * source.constScanLine(sy)[sx];
      }
      // Rounded and clamped back into the mask's 0 to 255 range.
      out[x] = static_cast<uchar>(std::clamp(std::lround(sum), 0L, 255L));
    }
  }
}

}  // namespace

void drawShadow(QPainter& painter, const QPainterPath& shape, const QColor& color, qreal blurRadius, QPointF offset) {
  if (shape.isEmpty() || color.alpha() == 0) return;
  // The blur radius is read as two standard deviations, and the kernel reaches three deviations in
  // device pixels, so blur 8 at scale 2 gives sigma 4 and reach 24.
  const qreal sigma = std::max<qreal>(blurRadius, 0) / 2;
  const qreal scale = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0;
  const int reach = static_cast<int>(std::ceil(3 * sigma * scale));
  const QRectF bounds = shape.boundingRect();
  // The mask holds the shape in device pixels, plus the reach and one spare pixel on every side
  // for the blur to spread into.
  const QSize size(static_cast<int>(std::ceil(bounds.width() * scale)) + 2 * reach + 2,
                   static_cast<int>(std::ceil(bounds.height() * scale)) + 2 * reach + 2);
  // A shape too large for an 8192-pixel mask gets no shadow.
  if (size.width() > 8192 || size.height() > 8192) return;

  QImage mask(size, QImage::Format_Alpha8);
  mask.fill(0);
  {
    QPainter p(&mask);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(reach + 1, reach + 1);
    p.scale(scale, scale);
    p.translate(-bounds.topLeft());
    // Filled opaque: only coverage matters here, and the colour is applied later.
    p.fillPath(shape, QColor(0, 0, 0, 255));
  }
  if (reach > 0) {
    const qreal deviceSigma = sigma * scale;
    std::vector<float> kernel(static_cast<std::size_t>(2 * reach + 1));
    float total = 0;
    for (int k = -reach; k <= reach; ++k) {
      const float w = static_cast<float>(std::exp(-(k * k) / (2 * deviceSigma * deviceSigma)));
      kernel[static_cast<std::size_t>(k + reach)] = w;
      total += w;
    }
    // The weights are normalised to sum to 1, so a fully covered area stays fully opaque.
    for (float& w : kernel) w /= total;
    QImage across(size, QImage::Format_Alpha8);
    // The Gaussian is separable, so a row pass followed by a column pass gives the two-dimensional
    // blur.
    gaussianPass(mask, across, kernel, true);
    gaussianPass(across, mask, kernel, false);
  }
  QImage tinted(size, QImage::Format_ARGB32_Premultiplied);
  tinted.fill(Qt::transparent);
  {
    QPainter p(&tinted);
    p.drawImage(0, 0, mask);
    // SourceIn keeps the blurred alpha and takes the colour, so the colour's own alpha also scales
    // the shadow.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(tinted.rect(), color);
  }
  // Marks the image as device pixels, so it is drawn at its logical size.
  tinted.setDevicePixelRatio(scale);
  // Shifted back by the margin, converted to points, so the blurred shape lands under the original
  // shape plus `offset`.
  painter.drawImage(bounds.topLeft() + offset - QPointF(reach + 1, reach + 1) / scale, tinted);
}

void paintLayer(QPainter& painter, const QRect& area, qreal opacity, const std::function<void(QPainter&)>& draw) {
  // At full opacity, or with nothing to cover, `draw` paints straight into the painter with no
  // layer.
  if (opacity >= 1 || area.isEmpty()) {
    draw(painter);
    return;
  }
  QPaintDevice* device = painter.device();
  const qreal scale = device != nullptr ? device->devicePixelRatioF() : 1.0;
  // The layer is sized in device pixels for the area, so its content is as sharp as direct
  // drawing.
  QImage layer((QSizeF(area.size()) * scale).toSize(), QImage::Format_ARGB32_Premultiplied);
  // If the layer cannot be allocated, nothing is drawn.
  if (layer.isNull()) return;
  layer.setDevicePixelRatio(scale);
  if (device != nullptr) {
    // Text in the layer keeps the size it has on the device.
    layer.setDotsPerMeterX(static_cast<int>(std::lround(device->logicalDpiX() / 0.0254)));
    layer.setDotsPerMeterY(static_cast<int>(std::lround(device->logicalDpiY() / 0.0254)));
  }
  layer.fill(Qt::transparent);
  {
    QPainter inner(&layer);
    inner.setRenderHints(painter.renderHints());
    // Shifted so that `draw` uses the same coordinates it would on the real painter.
    inner.translate(-area.topLeft());
    draw(inner);
  }
  painter.save();
  // Multiplies into the painter's existing opacity, and the whole layer blends once, so
  // overlapping parts inside it do not show through each other.
  painter.setOpacity(painter.opacity() * opacity);
  painter.drawImage(area.topLeft(), layer);
  painter.restore();
}

QFont systemFont(qreal points, FontWeight weight) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  // Indexed by the enum's value, so this order must follow the declaration order of `FontWeight`.
  static constexpr QFont::Weight kWeights[] = {QFont::ExtraLight, QFont::Thin,      QFont::Light,
                                               QFont::Normal,     QFont::Medium,    QFont::DemiBold,
                                               QFont::Bold,       QFont::ExtraBold, QFont::Black};
  font.setWeight(kWeights[static_cast<int>(weight)]);
  // The theme converts design points to the toolkit's point size.
  font.setPointSizeF(Theme::toolkitPointSize(points));
  return font;
}

int textWidth(const QFont& font, const QString& text) {
  // Rounded up, so a width taken from here never clips the text.
  return static_cast<int>(std::ceil(QFontMetricsF(font).horizontalAdvance(text)));
}

QString fitted(const QFont& font, const QString& text, int width) {
  // Text that fits comes back unchanged, without an ellipsis.
  if (textWidth(font, text) <= width) return text;
  return QFontMetricsF(font).elidedText(text, Qt::ElideRight, width);
}

QPixmap symbol(std::string_view symbolName, qreal pointSize, const QColor& tint, FontWeight weight,
               qreal devicePixelRatio) {
  // The key holds every input, so a change of name, size, tint, weight or scale draws a new
  // pixmap.
  const QString key = QStringLiteral("kestrune-symbol:%1:%2:%3:%4:%5")
                          .arg(QString::fromUtf8(symbolName.data(), static_cast<qsizetype>(symbolName.size())))
                          .arg(pointSize)
                          .arg(tint.name(QColor::HexArgb))
                          .arg(static_cast<int>(weight))
                          .arg(devicePixelRatio);
  QPixmap found;
  if (QPixmapCache::find(key, &found)) return found;
  QPixmap drawn = SymbolIcons::pixmap(symbolName, pointSize, tint, weight, devicePixelRatio);
  // A null result is not cached, so it is drawn again next time.
  if (!drawn.isNull()) QPixmapCache::insert(key, drawn);
  return drawn;
}

}  // namespace kestrune::KitPainting
