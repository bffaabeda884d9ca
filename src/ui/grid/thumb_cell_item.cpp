#include "ui/grid/thumb_cell_item.hpp"

#include <QDateTime>
#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "catalog/byte_count_text.hpp"
#include "catalog/result_condition.hpp"
#include "platform/l10n.hpp"
#include "ui/kit/date_text.hpp"
#include "ui/kit/kit_painting.hpp"
#include "ui/kit/safe_display_text.hpp"
#include "ui/kit/theme.hpp"

namespace kestrune {

namespace {

QString localized(std::string_view english) { return QString::fromStdString(L10n::string(english)); }

const ColorToken& conditionTint(Integrity integrity) {
  switch (integrity) {
    case Integrity::failed:
      return Theme::error;
    case Integrity::partial:
      return Theme::warning;
    case Integrity::intact:
      return Theme::textPrimary;
    case Integrity::unknown:
      break;
  }
  return Theme::textSecondary;
}

// Made once for each text scale: the tiles draw them thousands of times between changes.
struct ScaledFont {
  QFont font;
  qreal scale = 0;
};
const QFont& current(ScaledFont& cached, QFont (*make)()) {
  if (cached.scale != Theme::textScale()) {
    cached.font = make();
    cached.scale = Theme::textScale();
  }
  return cached.font;
}

const QFont& nameFont() {
  static ScaledFont cached;
  return current(cached, [] { return Theme::monoFont(11.5, FontWeight::regular, TextStyle::subheadline); });
}
const QFont& captionFont() {
  static ScaledFont cached;
  return current(cached, [] { return Theme::font(11, FontWeight::regular, TextStyle::caption); });
}
const QFont& chipFont() {
  static ScaledFont cached;
  return current(cached, [] { return Theme::font(10.5, FontWeight::medium, TextStyle::caption2); });
}

constexpr qreal kChipIconPoints = 10.5;
constexpr int kChipIconSide = 11;

// The wrapped pixels stay alive as long as the image does: the image holds a reference.
QImage wrap(const ThumbnailImagePtr& thumbnail) {
  if (!thumbnail || thumbnail->width <= 0 || thumbnail->height <= 0) return {};
  auto* hold = new ThumbnailImagePtr(thumbnail);
  return QImage(
      reinterpret_cast<const uchar*>(thumbnail->pixels.data()), static_cast<int>(thumbnail->width),
      static_cast<int>(thumbnail->height), static_cast<qsizetype>(thumbnail->bytesPerRow),
      QImage::Format_ARGB32_Premultiplied, [](void* held) { delete static_cast<ThumbnailImagePtr*>(held); }, hold);
}

QDateTime toDateTime(const RecoveredFile::Date& date) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
  return QDateTime::fromMSecsSinceEpoch(ms);
}

// Draws one line, elided to the rectangle's width and centred in its height, from a layout
// made once per text, width and text scale.
template <class Layout>
void drawLine(QPainter& painter, Layout& layout, const QString& text, const QFont& font, Qt::TextElideMode elide,
              const QRect& rect) {
  if (layout.source != text || layout.width != rect.width() || layout.scale != Theme::textScale()) {
    layout.source = text;
    layout.width = rect.width();
    layout.scale = Theme::textScale();
    // Laid out once as it is; only a text too wide is elided and laid out again.
    layout.text.setText(text);
    layout.text.setTextFormat(Qt::PlainText);
    layout.text.setPerformanceHint(QStaticText::AggressiveCaching);
    layout.text.prepare(QTransform(), font);
    if (layout.text.size().width() > rect.width()) {
      layout.text.setText(QFontMetrics(font).elidedText(text, elide, rect.width()));
      layout.text.prepare(QTransform(), font);
    }
  }
  painter.setFont(font);
  const qreal height = QFontMetricsF(font).height();
  painter.drawStaticText(QPointF(rect.x(), rect.y() + (rect.height() - height) / 2), layout.text);
}

// The rounded shapes of a tile at the origin, made once per size: building the continuous
// corners and stroking curves is most of a tile's painting, and every tile has the same shapes.
// Borders are filled rings, which the raster engine draws far faster than stroked paths.
QPainterPath ring(const QRectF& rect, qreal radius, qreal width) {
  QPainterPath path = KitPainting::continuousRoundedRect(rect, radius);
  path.addPath(KitPainting::continuousRoundedRect(rect.adjusted(width, width, -width, -width),
                                                  std::max<qreal>(0, radius - width)));
  path.setFillRule(Qt::OddEvenFill);
  return path;
}

const QPainterPath& cachedShape(const QString& key, const std::function<QPainterPath()>& make) {
  static QHash<QString, QPainterPath> cache;
  auto found = cache.find(key);
  if (found == cache.end()) {
    if (cache.size() > 256) cache.clear();
    found = cache.insert(key, make());
  }
  return *found;
}

// Fills the cached shape moved to `at`.
void fillAt(QPainter& painter, const QPainterPath& shape, const QPointF& at, const QColor& color) {
  painter.translate(at);
  painter.fillPath(shape, color);
  painter.translate(-at);
}

QString shapeKey(const char* kind, const QSizeF& size, qreal a = 0, qreal b = 0) {
  return QStringLiteral("%1:%2:%3:%4:%5").arg(QLatin1String(kind)).arg(size.width()).arg(size.height()).arg(a).arg(b);
}

const QPainterPath& roundedShape(const QSizeF& size, qreal radius) {
  return cachedShape(shapeKey("fill", size, radius),
                     [&] { return KitPainting::continuousRoundedRect(QRectF(QPointF(0, 0), size), radius); });
}

const QPainterPath& ringShape(const QSizeF& size, qreal radius, qreal width) {
  return cachedShape(shapeKey("ring", size, radius, width),
                     [&] { return ring(QRectF(QPointF(0, 0), size), radius, width); });
}

struct TileFrames {
  QRectF well;
  QRect name;
  QRect caption;
  QRectF disc;
};

// The design's sizes at a text scale of 1; larger text grows the label rows, never smaller text
// shrinks them.
int grown(int points) { return static_cast<int>(std::round(points * std::max<qreal>(1, Theme::textScale()))); }

TileFrames framesOf(const QRect& rect) {
  TileFrames f;
  const qreal wellWidth = rect.width() - 8;
  f.well = QRectF(rect.x() + 4, rect.y() + 4, wellWidth, wellWidth * 2.0 / 3.0);
  const int nameTop = static_cast<int>(std::round(f.well.bottom())) + 6;
  f.name = QRect(rect.x() + 6, nameTop, rect.width() - 12, grown(15));
  f.caption = QRect(f.name.x(), f.name.bottom() + 1 + 1, f.name.width(), grown(14));
  f.disc = QRectF(f.well.x() + 6, f.well.y() + 6, 18, 18);
  return f;
}

}  // namespace

std::shared_ptr<ThumbCellItem> ThumbCellItem::make(std::function<void()> changed) {
  return std::make_shared<ThumbCellItem>(ConstructionKey{}, std::move(changed));
}

ThumbCellItem::ThumbCellItem(ConstructionKey, std::function<void()> changed) : changed_(std::move(changed)) {
  applyCondition(Integrity::unknown);
}

ThumbCellItem::~ThumbCellItem() {
  if (token_) token_->cancel();
}

void ThumbCellItem::changed() const {
  if (changed_) changed_();
}

// ---- Texts ----

QString ThumbCellItem::missingBytesSentence() {
  return localized("Part of this photo sits where the card could not be read.");
}

QString ThumbCellItem::conditionTitle(Integrity integrity) {
  FileMeta meta;
  meta.integrity = integrity;
  return QString::fromStdString(title(resultCondition(&meta)));
}

std::string_view ThumbCellItem::conditionSymbol(Integrity integrity) {
  switch (integrity) {
    case Integrity::failed:
      return "xmark.circle";
    case Integrity::partial:
      return "exclamationmark.triangle";
    case Integrity::intact:
      return "checkmark.circle";
    case Integrity::unknown:
      break;
  }
  return "clock";
}

QString ThumbCellItem::tooltip(const RecoveredFile& file, bool sourceMissingBytes) {
  QString text = QString::fromStdString(title(file.origin));
  if (sourceMissingBytes) text += QLatin1Char('\n') + missingBytesSentence();
  return text;
}

QString ThumbCellItem::supportingText(const RecoveredFile& file, const std::optional<RecoveredFile::Date>& date,
                                      const QLocale& locale) {
  QString text = QString::fromStdString(ByteCountText::file(file.size));
  if (!date) return text;
  return text + QStringLiteral(" \u00B7 ") + DateText::monthDay(toDateTime(*date).date(), locale);
}

QString ThumbCellItem::accessibilityDescription(const RecoveredFile& file, const std::optional<FileMeta>& meta) {
  QStringList parts;
  parts << safeDisplayText(QString::fromStdString(file.suggestedName()));
  parts << safeDisplayText(QString::fromStdString(file.ext).toUpper());
  if (meta && meta->cameraModel && !meta->cameraModel->empty()) {
    parts << safeDisplayText(QString::fromStdString(*meta->cameraModel));
  } else {
    parts << QString::fromStdString(ByteCountText::file(file.size));
  }
  parts << conditionTitle(meta ? meta->integrity : Integrity::unknown);
  parts << QString::fromStdString(title(file.origin));
  return parts.join(QStringLiteral(", "));
}

// ---- State ----

void ThumbCellItem::setCompact(bool value) {
  if (compact_ == value) return;
  compact_ = value;
  applyCondition(integrity_);
}

void ThumbCellItem::setShowsKeyboardFocus(bool value) {
  if (showsKeyboardFocus_ == value) return;
  showsKeyboardFocus_ = value;
  changed();
}

void ThumbCellItem::setHovering(bool value) {
  if (isHovering_ == value) return;
  isHovering_ = value;
  changed();
}

void ThumbCellItem::setSelected(bool value) {
  isSelected_ = value;
  changed();
}

void ThumbCellItem::clearImage() {
  hasRenderedImage_ = false;
  image_ = QImage();
  wellPicture_ = QPixmap();
  wellPictureImage_ = 0;
}

void ThumbCellItem::configure(const RecoveredFile& file, const std::shared_ptr<Thumbnailer>& thumbnailer,
                              const std::optional<FileMeta>& meta, bool requestThumbnail, bool sourceMissingBytes,
                              std::optional<bool> compact) {
  if (compact) setCompact(*compact);
  sourceMissingBytes_ = sourceMissingBytes;
  fileID_ = file.id;
  file_ = file;
  applyTooltip();
  thumbnailer_ = thumbnailer;
  needsThumbnailRetry_ = false;
  currentCamera_ = meta ? meta->cameraModel : std::nullopt;
  captureDate_ = meta && meta->date ? meta->date : file.listedDate;
  nameText_ = safeDisplayText(QString::fromStdString(file.suggestedName()));
  captionText_ = supportingText(file, captureDate_, QLocale());
  clearImage();
  applyCondition(meta ? meta->integrity : Integrity::unknown);
  cancelThumbnailRequest();
  if (requestThumbnail) {
    startThumbnailRequest(file);
  } else {
    needsThumbnailRetry_ = true;
  }
  changed();
}

void ThumbCellItem::startThumbnailRequest(const RecoveredFile& file) {
  needsThumbnailRetry_ = false;
  const auto thumbnailer = thumbnailer_.lock();
  if (!thumbnailer) return;
  // The thumbnailer completes a refusal before it returns: the tile is then marked for a
  // retry and holds no request.
  token_ = thumbnailer->thumbnail(file, kThumbnailMaxPixel,
                                  [weak = weak_from_this(), requested = file.id](ThumbnailImagePtr thumbnail) {
                                    const auto self = weak.lock();
                                    if (!self || !self->fileID_ || !(*self->fileID_ == requested)) return;
                                    self->token_.reset();
                                    QImage image = wrap(thumbnail);
                                    const bool retry = std::exchange(self->retryIfRefused_, false);
                                    if (image.isNull()) {
                                      // Refused before a retry was asked for: that retry is this one.
                                      if (retry && self->file_) {
                                        self->startThumbnailRequest(*self->file_);
                                      } else {
                                        self->needsThumbnailRetry_ = true;
                                      }
                                      return;
                                    }
                                    self->needsThumbnailRetry_ = false;
                                    self->hasRenderedImage_ = true;
                                    self->image_ = std::move(image);
                                    self->changed();
                                    if (self->imageShown_) self->imageShown_(requested);
                                  });
}

void ThumbCellItem::retryThumbnailIfNeeded() {
  if (!file_ || !fileID_ || !(*fileID_ == file_->id)) return;
  // A request still out may already have been refused (the card was held when a worker tried
  // it) with the answer not yet here: its answer of nothing then asks once more.
  if (token_) {
    retryIfRefused_ = true;
    return;
  }
  if (!needsThumbnailRetry_) return;
  startThumbnailRequest(*file_);
}

void ThumbCellItem::cancelThumbnailRequest() {
  if (token_) token_->cancel();
  token_.reset();
  retryIfRefused_ = false;
}

void ThumbCellItem::resetThumbnail(bool needsRetry) {
  cancelThumbnailRequest();
  needsThumbnailRetry_ = needsRetry;
  clearImage();
  changed();
}

void ThumbCellItem::updateMeta(const RecoveredFile& file, const std::optional<FileMeta>& meta,
                               bool sourceMissingBytes) {
  if (!fileID_ || !(*fileID_ == file.id)) return;
  const bool missingChanged = sourceMissingBytes_ != sourceMissingBytes;
  sourceMissingBytes_ = sourceMissingBytes;
  applyTooltip();
  currentCamera_ = meta ? meta->cameraModel : std::nullopt;
  const auto date = meta && meta->date ? meta->date : file.listedDate;
  bool repaint = false;
  if (date != captureDate_) {
    captureDate_ = date;
    captionText_ = supportingText(file, captureDate_, QLocale());
    repaint = true;
  }
  const Integrity newIntegrity = meta ? meta->integrity : Integrity::unknown;
  if (newIntegrity != integrity_) {
    applyCondition(newIntegrity);
  } else if (missingChanged) {
    applyCondition(integrity_);
  } else if (repaint) {
    changed();
  }
}

void ThumbCellItem::prepareForReuse() {
  cancelThumbnailRequest();
  clearImage();
  fileID_.reset();
  file_.reset();
  currentCamera_.reset();
  captureDate_.reset();
  integrity_ = Integrity::unknown;
  needsThumbnailRetry_ = false;
  sourceMissingBytes_ = false;
  applyTooltip();
  setHovering(false);
  setShowsKeyboardFocus(false);
}

void ThumbCellItem::applyCondition(Integrity integrity) {
  integrity_ = integrity;
  // Every tile coming into view binds a condition: its title is looked up only when it differs
  // from the one the tile holds.
  if (chipTitleFor_ != integrity) {
    chipTitle_ = conditionTitle(integrity);
    chipTitleFor_ = integrity;
    chipTitleScale_ = 0;
  }
  chipToolTip_ = chipTitle_;
  if (sourceMissingBytes_) chipToolTip_ += QLatin1Char('\n') + missingBytesSentence();
  changed();
}

int ThumbCellItem::chipTitleWidth() const {
  // Measured once per title and text scale; a tile kept in view across a change of the text
  // scale measures its title again.
  if (chipTitleScale_ != Theme::textScale()) {
    static QHash<QString, int> widths;
    static qreal widthsScale = 0;
    if (widthsScale != Theme::textScale()) {
      widths.clear();
      widthsScale = Theme::textScale();
    }
    auto width = widths.find(chipTitle_);
    if (width == widths.end()) width = widths.insert(chipTitle_, KitPainting::textWidth(chipFont(), chipTitle_));
    chipTitleWidth_ = *width;
    chipTitleScale_ = Theme::textScale();
  }
  return chipTitleWidth_;
}

void ThumbCellItem::applyTooltip() { toolTip_ = file_ ? tooltip(*file_, sourceMissingBytes_) : QString(); }

QString ThumbCellItem::accessibleLabel() const {
  if (!file_) return {};
  FileMeta meta;
  meta.cameraModel = currentCamera_;
  meta.integrity = integrity_;
  return accessibilityDescription(*file_, meta);
}

// ---- Painting ----

QRect ThumbCellItem::chipRect(const QRect& rect) const {
  const TileFrames f = framesOf(rect);
  int width = 4 + kChipIconSide + 4;
  if (!compact_) width += 3 + chipTitleWidth();
  width = std::min(width, static_cast<int>(f.well.width()) - 8);
  const int left = static_cast<int>(std::round(f.well.x())) + 4;
  const int bottom = static_cast<int>(std::round(f.well.bottom())) - 4;
  return QRect(left, bottom - 20, width, 20);
}

// The tile is painted from two layers shared by every tile in the same state (what lies under
// the photo, and the rings, disc and chip over it), the photo cut to the well, and its two lines
// of text: a page of new tiles then costs a few copies each, not dozens of curved fills.
void ThumbCellItem::paint(QPainter& painter, const QRect& rect, const QWidget* on) const {
  const ThemeMode mode = Theme::modeOf(on);
  const qreal scale = on ? on->devicePixelRatioF() : 2.0;
  const TileFrames f = framesOf(rect);
  const bool showsImage = hasRenderedImage_ && !image_.isNull();
  const QRect local(QPoint(0, 0), rect.size());

  // A layer covers `area` of the tile (in tile coordinates). Without a backdrop (selection,
  // hover, keyboard focus) everything a layer draws lies in the well, and a layer of the well
  // alone leaves a third fewer pixels to blend for every tile coming into view.
  const bool backdrop = isSelected_ || isHovering_ || showsKeyboardFocus_;
  const QRect wellArea = framesOf(local).well.toAlignedRect();
  const auto layer = [&](const QString& key, const QRect& area, const std::function<void(QPainter&)>& draw) {
    QPixmap found;
    if (QPixmapCache::find(key, &found)) return found;
    QPixmap drawn((QSizeF(area.size()) * scale).toSize());
    drawn.setDevicePixelRatio(scale);
    drawn.fill(Qt::transparent);
    QPainter p(&drawn);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(-area.topLeft());
    draw(p);
    p.end();
    QPixmapCache::insert(key, drawn);
    return drawn;
  };
  const QString state = QStringLiteral("%1x%2@%3:%4:%5%6%7:%8")
                            .arg(rect.width())
                            .arg(rect.height())
                            .arg(scale)
                            .arg(mode == ThemeMode::dark ? 'd' : 'l')
                            .arg(isSelected_ ? 's' : '-')
                            .arg(isHovering_ ? 'h' : '-')
                            .arg(showsKeyboardFocus_ ? 'f' : '-')
                            .arg(static_cast<int>(integrity_));
  const QRect underArea = backdrop ? local : wellArea;
  const QPixmap under = layer(QStringLiteral("kestrune-tile-under:%1:%2").arg(state).arg(showsImage ? 'i' : '-'),
                              underArea, [&](QPainter& p) { paintUnder(p, local, mode, scale, showsImage); });
  const QPixmap over =
      layer(QStringLiteral("kestrune-tile-over:%1:%2:%3:%4")
                .arg(state)
                .arg(compact_ ? 'c' : '-')
                .arg(Theme::textScale())
                .arg(chipTitle_),
            wellArea, [&](QPainter& p) { paintOver(p, local, mode, scale); });

  painter.save();
  painter.drawPixmap(rect.topLeft() + underArea.topLeft(), under);
  if (showsImage) {
    // Aspect fill: the image covers the well and is cropped to its rounded shape, once per
    // image and size.
    if (wellPicture_.isNull() || wellPictureImage_ != image_.cacheKey() || wellPictureSize_ != f.well.size() ||
        wellPicture_.devicePixelRatio() != scale) {
      const QSizeF wellSize = f.well.size();
      QPixmap picture((wellSize * scale).toSize());
      picture.setDevicePixelRatio(scale);
      picture.fill(Qt::transparent);
      QPainter cut(&picture);
      cut.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
      const QSizeF size = QSizeF(image_.size()).scaled(wellSize, Qt::KeepAspectRatioByExpanding);
      cut.drawImage(QRectF((wellSize.width() - size.width()) / 2, (wellSize.height() - size.height()) / 2, size.width(),
                           size.height()),
                    image_);
      // Cut to the rounded shape by the shape's own coverage, drawn once per size: the same
      // edges as a clip to it, without building a clip for every photo.
      const QPixmap shape = layer(
          QStringLiteral("kestrune-tile-well-shape:%1x%2@%3").arg(wellSize.width()).arg(wellSize.height()).arg(scale),
          QRect(QPoint(0, 0), wellSize.toSize() + QSize(1, 1)), [&](QPainter& p) {
            p.fillPath(KitPainting::continuousRoundedRect(QRectF(QPointF(0, 0), wellSize), 6), Qt::black);
          });
      cut.setCompositionMode(QPainter::CompositionMode_DestinationIn);
      cut.drawPixmap(QPointF(0, 0), shape);
      cut.end();
      wellPicture_ = picture;
      wellPictureImage_ = image_.cacheKey();
      wellPictureSize_ = wellSize;
    }
    painter.setOpacity(wellOpacity(integrity_));
    painter.drawPixmap(f.well.topLeft(), wellPicture_);
    painter.setOpacity(1);
  }
  painter.drawPixmap(rect.topLeft() + wellArea.topLeft(), over);

  // Name and caption.
  painter.setPen(Theme::textPrimary.resolved(mode));
  drawLine(painter, nameLayout_, nameText_, nameFont(), Qt::ElideMiddle, f.name);
  painter.setPen(Theme::textSecondary.resolved(mode));
  drawLine(painter, captionLayout_, captionText_, captionFont(), Qt::ElideRight, f.caption);
  painter.restore();
}

void ThumbCellItem::paintUnder(QPainter& painter, const QRect& rect, ThemeMode mode, qreal scale,
                               bool showsImage) const {
  const auto color = [mode](const ColorToken& token) { return token.resolved(mode); };
  const TileFrames f = framesOf(rect);
  // Tile background and the keyboard-focus border.
  const QSizeF tileSize(rect.size());
  if (isSelected_) {
    fillAt(painter, roundedShape(tileSize, 8), rect.topLeft(), color(Theme::accentTint));
  } else if (isHovering_) {
    fillAt(painter, roundedShape(tileSize, 8), rect.topLeft(), KitPainting::withOpacity(color(Theme::control), 0.6));
  }
  if (showsKeyboardFocus_) fillAt(painter, ringShape(tileSize, 8, 2), rect.topLeft(), color(Theme::focusRing));

  // The well, dimmed while the photo is not checked yet; its parts are drawn one by one at the
  // well's opacity (they barely overlap).
  painter.save();
  painter.setOpacity(wellOpacity(integrity_));
  fillAt(painter, roundedShape(f.well.size(), 6), f.well.topLeft(), color(Theme::surfaceSubtle));
  if (!showsImage) {
    const QPixmap placeholder =
        KitPainting::symbol("photo", 20, color(Theme::textDisabled), FontWeight::regular, scale);
    const QSizeF side = QSizeF(placeholder.size()) / placeholder.devicePixelRatio();
    painter.drawPixmap(QPointF(f.well.center().x() - side.width() / 2, f.well.center().y() - side.height() / 2),
                       placeholder);
  }
  painter.restore();
}

void ThumbCellItem::paintOver(QPainter& painter, const QRect& rect, ThemeMode mode, qreal scale) const {
  const auto color = [mode](const ColorToken& token) { return token.resolved(mode); };
  const qreal hairline = 1.0 / std::max<qreal>(scale, 1.0);
  const TileFrames f = framesOf(rect);

  painter.save();
  painter.setOpacity(wellOpacity(integrity_));
  if (isSelected_) {
    fillAt(painter, ringShape(f.well.size(), 6, 2), f.well.topLeft(), color(Theme::accent));
  } else {
    fillAt(painter, ringShape(f.well.size(), 6, hairline), f.well.topLeft(), color(Theme::hairline));
  }
  painter.restore();

  // Selection disc.
  if (isSelected_ || isHovering_) {
    const QRectF disc = f.disc;
    // The fill inside a 1.5-point border ring.
    const QPainterPath& border = cachedShape(shapeKey("disc", disc.size()), [&] {
      QPainterPath path;
      path.addEllipse(QRectF(QPointF(0, 0), disc.size()));
      path.addEllipse(QRectF(QPointF(0, 0), disc.size()).adjusted(1.5, 1.5, -1.5, -1.5));
      path.setFillRule(Qt::OddEvenFill);
      return path;
    });
    const QPainterPath& inside = cachedShape(shapeKey("disc-fill", disc.size()), [&] {
      QPainterPath path;
      path.addEllipse(QRectF(QPointF(0, 0), disc.size()).adjusted(1.5, 1.5, -1.5, -1.5));
      return path;
    });
    fillAt(painter, inside, disc.topLeft(),
           isSelected_ ? color(Theme::accent) : KitPainting::withOpacity(color(Theme::card), 0.7));
    fillAt(painter, border, disc.topLeft(), isSelected_ ? color(Theme::card) : color(Theme::textSecondary));
    if (isSelected_) {
      const QPixmap mark = KitPainting::symbol("checkmark", 9, color(Theme::onAccent), FontWeight::heavy, scale);
      const QSizeF side = QSizeF(mark.size()) / mark.devicePixelRatio();
      painter.drawPixmap(QPointF(disc.center().x() - side.width() / 2, disc.center().y() - side.height() / 2), mark);
    }
  }

  // Condition chip over the well's lower corner.
  const QRect chip = chipRect(rect);
  fillAt(painter, roundedShape(chip.size(), 5), chip.topLeft(), KitPainting::withOpacity(color(Theme::card), 0.9));
  fillAt(painter, ringShape(chip.size(), 5, hairline), chip.topLeft(), color(Theme::border));
  const QColor tint = color(conditionTint(integrity_));
  const QPixmap icon =
      KitPainting::symbol(conditionSymbol(integrity_), kChipIconPoints, tint, FontWeight::semibold, scale);
  const QSizeF iconSide = QSizeF(icon.size()) / icon.devicePixelRatio();
  const qreal iconLeft = chip.x() + 4 + (kChipIconSide - iconSide.width()) / 2;
  painter.drawPixmap(QPointF(iconLeft, chip.y() + (chip.height() - iconSide.height()) / 2), icon);
  if (!compact_) {
    const QRect label(chip.x() + 4 + kChipIconSide + 3, chip.y(), chip.width() - (4 + kChipIconSide + 3 + 4),
                      chip.height());
    if (label.width() > 0) {
      painter.setPen(tint);
      drawLine(painter, chipLayout_, chipTitle_, chipFont(), Qt::ElideRight, label);
    }
  }
}

}  // namespace kestrune
