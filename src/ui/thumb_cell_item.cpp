/*
 * Keeps the state of one recovered-photo tile and paints it by hand with a QPainter, with no child
 * widgets. configure binds the tile to a file, builds its name, caption, tooltip, condition chip
 * and accessible label, and asks the thumbnailer for a picture. The thumbnail callback holds only
 * a weak reference and checks the file id, so a tile that was reused or destroyed drops a late
 * result. updateMeta, the selection and hover setters, and the thumbnail callback each end by
 * calling the changed callback, which asks the owner to repaint. paint and chipRect read the same
 * rectangles from framesOf.
 */
#include "ui/thumb_cell_item.hpp"

#include <QDateTime>
#include <QPainter>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "catalog/byte_count_text.hpp"
#include "catalog/result_condition.hpp"
#include "platform/l10n.hpp"
#include "ui/kit_painting.hpp"
#include "ui/safe_display_text.hpp"
#include "ui/theme.hpp"

namespace kestrune {

namespace {

// Looks the English text up through L10n and converts the result to a QString.
QString localized(std::string_view english) { return QString::fromStdString(L10n::string(english)); }

// Colour of the chip's icon and label. Unknown falls out of the switch to the secondary text
// colour.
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

// Each font is built once, on first use, and then shared by every tile.
const QFont& nameFont() {
  static const QFont font = Theme::monoFont(11.5, FontWeight::regular, TextStyle::subheadline);
  return font;
}
const QFont& captionFont() {
  static const QFont font = Theme::font(11, FontWeight::regular, TextStyle::caption);
  return font;
}
const QFont& chipFont() {
  static const QFont font = Theme::font(10.5, FontWeight::medium, TextStyle::caption2);
  return font;
}

// kChipIconSide is the slot the icon is centred in, so chip widths do not depend on the symbol's
// own width.
constexpr qreal kChipIconPoints = 10.5;
constexpr int kChipIconSide = 11;

// The wrapped pixels stay alive as long as the image does: the image holds a reference.
QImage wrap(const ThumbnailImagePtr& thumbnail) {
  // A missing or zero-sized thumbnail yields a null image, which the request callback treats as a
  // refusal.
  if (!thumbnail || thumbnail->width <= 0 || thumbnail->height <= 0) return {};
  // A heap copy of the shared pointer is given to QImage as cleanup data. QImage calls the deleter
  // when its last copy goes away, so the pixels are not copied and outlive the callback.
  auto* hold = new ThumbnailImagePtr(thumbnail);
  return QImage(
      reinterpret_cast<const uchar*>(thumbnail->pixels.data()), static_cast<int>(thumbnail->width),
      static_cast<int>(thumbnail->height), static_cast<qsizetype>(thumbnail->bytesPerRow),
      QImage::Format_ARGB32_Premultiplied, [](void* held) { delete static_cast<ThumbnailImagePtr*>(held); }, hold);
}

// Converts the date to whole milliseconds since the epoch for QDateTime, which reads them in local
// time.
QDateTime toDateTime(const RecoveredFile::Date& date) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
  return QDateTime::fromMSecsSinceEpoch(ms);
}

struct TileFrames {
  QRectF well;
  QRect name;
  QRect caption;
  QRectF disc;
};

// For a tile 100 wide at (0,0): well (4,4,92,61.33); name (6,71,88,15), since 65.33 rounds to 65
// plus 6; caption top 87, one pixel below the name's bottom of 85; disc (10,10,18,18).
TileFrames framesOf(const QRect& rect) {
  TileFrames f;
  const qreal wellWidth = rect.width() - 8;
  f.well = QRectF(rect.x() + 4, rect.y() + 4, wellWidth, wellWidth * 2.0 / 3.0);
  const int nameTop = static_cast<int>(std::round(f.well.bottom())) + 6;
  f.name = QRect(rect.x() + 6, nameTop, rect.width() - 12, 15);
  f.caption = QRect(f.name.x(), f.name.bottom() + 1 + 1, f.name.width(), 14);
  f.disc = QRectF(f.well.x() + 6, f.well.y() + 6, 18, 18);
  return f;
}

}  // namespace

// weak_from_this in startThumbnailRequest needs the item to be owned by a shared_ptr, and make
// supplies one.
std::shared_ptr<ThumbCellItem> ThumbCellItem::make(std::function<void()> changed) {
  return std::make_shared<ThumbCellItem>(ConstructionKey{}, std::move(changed));
}

ThumbCellItem::ThumbCellItem(ConstructionKey, std::function<void()> changed) : changed_(std::move(changed)) {
  // Gives the chip its title for the unknown state before any file is configured.
  applyCondition(Integrity::unknown);
  updateAccessibility();
}

ThumbCellItem::~ThumbCellItem() {
  // Cancels an outstanding request so the thumbnailer does no work for a tile that is gone.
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
  // Builds a FileMeta that carries only the integrity, so that the chip's title comes from the
  // same resultCondition wording used elsewhere.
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
  // The origin's title, with the missing-bytes sentence on a second line when the source had
  // unreadable areas.
  QString text = QString::fromStdString(title(file.origin));
  if (sourceMissingBytes) text += QLatin1Char('\n') + missingBytesSentence();
  return text;
}

QString ThumbCellItem::supportingText(const RecoveredFile& file, const std::optional<RecoveredFile::Date>& date,
                                      const QLocale& locale) {
  // Without a date the caption is only the size; otherwise "size · date".
  QString text = QString::fromStdString(ByteCountText::file(file.size));
  if (!date) return text;
  // Month and day in the locale's order of the two.
  const QString shortFormat = locale.dateFormat(QLocale::ShortFormat);
  // dayFirst holds only when the short format has a 'd' before its 'M'. "dd/MM/yyyy" gives "d
  // MMM"; "M/d/yy", or a format with no 'd', gives "MMM d".
  const bool dayFirst = shortFormat.indexOf(QLatin1Char('d')) >= 0 &&
                        shortFormat.indexOf(QLatin1Char('d')) < shortFormat.indexOf(QLatin1Char('M'));
  const QString pattern = dayFirst ? QStringLiteral("d MMM") : QStringLiteral("MMM d");
  return text + QStringLiteral(" \u00B7 ") + locale.toString(toDateTime(*date).date(), pattern);
}

QString ThumbCellItem::accessibilityDescription(const RecoveredFile& file, const std::optional<FileMeta>& meta) {
  QStringList parts;
  // Order read out: name, upper-cased extension, then the camera model or, when the model is
  // missing or empty, the size, then the condition and the origin, joined by commas.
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
  // The chip width depends on compact_, so the condition is reapplied, which also triggers a
  // repaint.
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
  // Unlike hover and focus, this has no early return, so every call refreshes the accessible label
  // and repaints.
  isSelected_ = value;
  updateAccessibility();
  changed();
}

void ThumbCellItem::clearImage() {
  hasRenderedImage_ = false;
  image_ = QImage();
}

void ThumbCellItem::configure(const RecoveredFile& file, const std::shared_ptr<Thumbnailer>& thumbnailer,
                              const std::optional<FileMeta>& meta, bool requestThumbnail, bool sourceMissingBytes,
                              std::optional<bool> compact) {
  // compact is applied first. The other state is then set before the derived texts: applyTooltip
  // reads file_ and sourceMissingBytes_, and the captions read captureDate_.
  if (compact) setCompact(*compact);
  sourceMissingBytes_ = sourceMissingBytes;
  fileID_ = file.id;
  file_ = file;
  applyTooltip();
  thumbnailer_ = thumbnailer;
  needsThumbnailRetry_ = false;
  currentCamera_ = meta ? meta->cameraModel : std::nullopt;
  // The capture date in the metadata wins; otherwise the date from the listing is used.
  captureDate_ = meta && meta->date ? meta->date : file.listedDate;
  nameText_ = safeDisplayText(QString::fromStdString(file.suggestedName()));
  captionText_ = supportingText(file, captureDate_, QLocale());
  clearImage();
  applyCondition(meta ? meta->integrity : Integrity::unknown);
  updateAccessibility();
  // Any request for the previous file is cancelled before a new one starts, so only one is ever
  // held.
  cancelThumbnailRequest();
  if (requestThumbnail) {
    startThumbnailRequest(file);
  } else {
    // Without a request now, retryThumbnailIfNeeded will start one later.
    needsThumbnailRetry_ = true;
  }
  changed();
}

void ThumbCellItem::startThumbnailRequest(const RecoveredFile& file) {
  needsThumbnailRetry_ = false;
  const auto thumbnailer = thumbnailer_.lock();
  // When the thumbnailer is gone nothing is requested and the retry flag stays false.
  if (!thumbnailer) return;
  // The thumbnailer completes a refusal before it returns: the tile is then marked for a
  // retry and holds no request.
  token_ = thumbnailer->thumbnail(
      file, kThumbnailMaxPixel, [weak = weak_from_this(), requested = file.id](ThumbnailImagePtr thumbnail) {
        const auto self = weak.lock();
        // Drops the result if the tile is gone, was reset, or now shows another file.
        if (!self || !self->fileID_ || !(*self->fileID_ == requested)) return;
        self->token_.reset();
        QImage image = wrap(thumbnail);
        // A refusal or an empty thumbnail leaves the tile on its placeholder and marks it for a
        // retry.
        if (image.isNull()) {
          self->needsThumbnailRetry_ = true;
          return;
        }
        self->needsThumbnailRetry_ = false;
        self->hasRenderedImage_ = true;
        self->image_ = std::move(image);
        self->changed();
      });
}

void ThumbCellItem::retryThumbnailIfNeeded() {
  // Retries only when a request is pending retry and the stored file still matches the bound id.
  if (!needsThumbnailRetry_ || !file_ || !fileID_ || !(*fileID_ == file_->id)) return;
  cancelThumbnailRequest();
  startThumbnailRequest(*file_);
}

void ThumbCellItem::cancelThumbnailRequest() {
  if (token_) token_->cancel();
  token_.reset();
}

void ThumbCellItem::resetThumbnail(bool needsRetry) {
  cancelThumbnailRequest();
  // The retry flag is the caller's choice, so a reset tile can be asked again through
  // retryThumbnailIfNeeded.
  needsThumbnailRetry_ = needsRetry;
  clearImage();
  changed();
}

void ThumbCellItem::updateMeta(const RecoveredFile& file, const std::optional<FileMeta>& meta,
                               bool sourceMissingBytes) {
  // Metadata for a file other than the bound one is ignored.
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
  // Repaints at most once: a new integrity reapplies the condition, which repaints. Otherwise a
  // change in missing bytes reapplies it only to rebuild the chip tooltip. Otherwise only a new
  // date calls changed directly.
  const Integrity newIntegrity = meta ? meta->integrity : Integrity::unknown;
  if (newIntegrity != integrity_) {
    applyCondition(newIntegrity);
  } else if (missingChanged) {
    applyCondition(integrity_);
  } else if (repaint) {
    changed();
  }
  updateAccessibility();
}

// The selection is left as it is. Hover and focus go through their setters, which repaint only if
// they were on.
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
  chipTitle_ = conditionTitle(integrity);
  chipToolTip_ = chipTitle_;
  // Only the chip's tooltip mentions missing bytes; its title stays the bare condition.
  if (sourceMissingBytes_) chipToolTip_ += QLatin1Char('\n') + missingBytesSentence();
  changed();
}

void ThumbCellItem::applyTooltip() { toolTip_ = file_ ? tooltip(*file_, sourceMissingBytes_) : QString(); }

void ThumbCellItem::updateAccessibility() {
  if (!file_) {
    accessibleLabel_.clear();
    return;
  }
  // The label is built from the camera and integrity kept on the tile, not from a full FileMeta.
  FileMeta meta;
  meta.cameraModel = currentCamera_;
  meta.integrity = integrity_;
  accessibleLabel_ = accessibilityDescription(*file_, meta);
}

// ---- Painting ----

QRect ThumbCellItem::chipRect(const QRect& rect) const {
  const TileFrames f = framesOf(rect);
  // The compact chip is the icon with 4 of padding on each side, 19 wide. Otherwise 3 of spacing
  // and the title width are added. Either way the width is capped 8 short of the well.
  int width = 4 + kChipIconSide + 4;
  if (!compact_) width += 3 + KitPainting::textWidth(chipFont(), chipTitle_);
  width = std::min(width, static_cast<int>(f.well.width()) - 8);
  // For the 100-wide tile: left 8, bottom 61 (65.33 rounded, minus 4), so the chip is (8,41,w,20).
  const int left = static_cast<int>(std::round(f.well.x())) + 4;
  const int bottom = static_cast<int>(std::round(f.well.bottom())) - 4;
  return QRect(left, bottom - 20, width, 20);
}

void ThumbCellItem::paint(QPainter& painter, const QRect& rect, const QWidget* on) const {
  const auto color = [on](const ColorToken& token) { return Theme::color(token, on); };
  // Without a widget a scale of 2 is assumed. The hairline is one device pixel, 0.5 at that scale
  // and 1 at scale 1 or below.
  const qreal scale = on ? on->devicePixelRatioF() : 2.0;
  const qreal hairline = 1.0 / std::max<qreal>(scale, 1.0);
  const TileFrames f = framesOf(rect);

  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);

  // Tile background and the keyboard-focus border.
  const QRectF tile(rect);
  if (isSelected_) {
    painter.fillPath(KitPainting::continuousRoundedRect(tile, 8), color(Theme::accentTint));
  } else if (isHovering_) {
    painter.fillPath(KitPainting::continuousRoundedRect(tile, 8),
                     KitPainting::withOpacity(color(Theme::control), 0.6));
  }
  if (showsKeyboardFocus_) KitPainting::strokeInside(painter, tile, 8, color(Theme::focusRing), 2);

  // The well, dimmed as one picture while the photo is not checked yet.
  const QRect wellArea = f.well.toAlignedRect().adjusted(-1, -1, 1, 1);
  KitPainting::paintLayer(painter, wellArea, wellOpacity(integrity_), [&](QPainter& p) {
    p.setRenderHint(QPainter::Antialiasing);
    const QPainterPath wellShape = KitPainting::continuousRoundedRect(f.well, 6);
    p.fillPath(wellShape, color(Theme::surfaceSubtle));
    if (hasRenderedImage_ && !image_.isNull()) {
      // Aspect fill: the image covers the well and is cropped to it.
      p.save();
      p.setClipPath(wellShape);
      p.setRenderHint(QPainter::SmoothPixmapTransform);
      // A 160×120 image in a 92×61.33 well scales by the larger ratio, 0.575, to 92×69. Centred,
      // 3.83 hangs over the top and the bottom and is clipped.
      const QSizeF size = QSizeF(image_.size()).scaled(f.well.size(), Qt::KeepAspectRatioByExpanding);
      const QRectF target(f.well.center().x() - size.width() / 2, f.well.center().y() - size.height() / 2,
                          size.width(), size.height());
      p.drawImage(target, image_);
      p.restore();
    } else {
      const QPixmap placeholder =
          KitPainting::symbol("photo", 20, color(Theme::textDisabled), FontWeight::regular, scale);
      // Pixmap size divided by its device pixel ratio gives the logical size used for centring.
      const QSizeF side = QSizeF(placeholder.size()) / placeholder.devicePixelRatio();
      p.drawPixmap(QPointF(f.well.center().x() - side.width() / 2, f.well.center().y() - side.height() / 2),
                   placeholder);
    }
    if (isSelected_) {
      KitPainting::strokeInside(p, f.well, 6, color(Theme::accent), 2);
    } else {
      KitPainting::strokeInside(p, f.well, 6, color(Theme::hairline), hairline);
    }
  });

  // Name and caption.
  painter.setFont(nameFont());
  painter.setPen(color(Theme::textPrimary));
  // Names are elided in the middle so that both the start and the extension stay visible; the
  // caption is cut at the end.
  painter.drawText(f.name, Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetrics(nameFont()).elidedText(nameText_, Qt::ElideMiddle, f.name.width()));
  painter.setFont(captionFont());
  painter.setPen(color(Theme::textSecondary));
  painter.drawText(f.caption, Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetrics(captionFont()).elidedText(captionText_, Qt::ElideRight, f.caption.width()));

  // Selection disc.
  if (isSelected_ || isHovering_) {
    const QRectF disc = f.disc;
    QPainterPath circle;
    circle.addEllipse(disc);
    if (isSelected_) {
      painter.fillPath(circle, color(Theme::accent));
      painter.setPen(QPen(color(Theme::card), 1.5));
    } else {
      painter.fillPath(circle, KitPainting::withOpacity(color(Theme::card), 0.7));
      painter.setPen(QPen(color(Theme::textSecondary), 1.5));
    }
    painter.setBrush(Qt::NoBrush);
    // Inset by half the 1.5 pen width so the ring stays inside the 18-point disc.
    painter.drawEllipse(disc.adjusted(0.75, 0.75, -0.75, -0.75));
    if (isSelected_) {
      const QPixmap mark = KitPainting::symbol("checkmark", 9, color(Theme::onAccent), FontWeight::heavy, scale);
      const QSizeF side = QSizeF(mark.size()) / mark.devicePixelRatio();
      painter.drawPixmap(QPointF(disc.center().x() - side.width() / 2, disc.center().y() - side.height() / 2), mark);
    }
  }

  // Condition chip over the well's lower corner.
  const QRect chip = chipRect(rect);
  painter.fillPath(KitPainting::continuousRoundedRect(chip, 5), KitPainting::withOpacity(color(Theme::card), 0.9));
  KitPainting::strokeInside(painter, chip, 5, color(Theme::border), hairline);
  const QColor tint = color(conditionTint(integrity_));
  const QPixmap icon =
      KitPainting::symbol(conditionSymbol(integrity_), kChipIconPoints, tint, FontWeight::semibold, scale);
  const QSizeF iconSide = QSizeF(icon.size()) / icon.devicePixelRatio();
  // The icon is centred in its 11-point slot, 4 in from the chip's left edge.
  const qreal iconLeft = chip.x() + 4 + (kChipIconSide - iconSide.width()) / 2;
  painter.drawPixmap(QPointF(iconLeft, chip.y() + (chip.height() - iconSide.height()) / 2), icon);
  if (!compact_) {
    // The label starts after the padding, the slot and the spacing (18) and stops 4 before the
    // right edge. A chip whose width was capped can leave no room, and then no label is drawn.
    const QRect label(chip.x() + 4 + kChipIconSide + 3, chip.y(), chip.width() - (4 + kChipIconSide + 3 + 4),
                      chip.height());
    if (label.width() > 0) {
      painter.setFont(chipFont());
      painter.setPen(tint);
      painter.drawText(label, Qt::AlignLeft | Qt::AlignVCenter,
                       QFontMetrics(chipFont()).elidedText(chipTitle_, Qt::ElideRight, label.width()));
    }
  }
  painter.restore();
}

}  // namespace kestrune
