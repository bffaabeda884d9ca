/*
 * Shows the inspector's picture of one recovered file: it asks the thumbnailer for it and paints
 * either the picture or a placeholder symbol inside a rounded slot. update() decides whether a new
 * request is needed, request() cancels the previous request and makes another, and the completion
 * writes into the widget only while the widget exists and the shared Coordinator still names the
 * photo asked for. The Coordinator's answered and askAgainIfEmpty flags let photoAvailable either
 * ask at once or leave the retry to a pending answer that comes back empty.
 */
#include "ui/results/inspector_thumbnail.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPointer>

#include <cmath>
#include <utility>

#include "ui/kit/kit_painting.hpp"
#include "ui/kit/theme.hpp"

namespace kestrune {

namespace {

constexpr qreal kCornerRadius = 6;
constexpr qreal kPlaceholderPoints = 24;

// Returns a null image when the buffer is missing or inconsistent. For example, 256 × 170 pixels
// with 1024 bytes per row needs 174080 bytes; the product is taken in 64 bits so it cannot
// overflow.
QImage imageOf(const ThumbnailImagePtr& thumbnail) {
  if (!thumbnail || thumbnail->width <= 0 || thumbnail->height <= 0 || thumbnail->bytesPerRow < thumbnail->width * 4)
    return {};
  const auto needed =
      static_cast<std::uint64_t>(thumbnail->bytesPerRow) * static_cast<std::uint64_t>(thumbnail->height);
  if (thumbnail->pixels.size() < needed) return {};
  // The pixels are wrapped without copying. This heap-held shared pointer keeps the buffer alive
  // until QImage's cleanup function deletes it with the last copy of the image.
  auto* hold = new ThumbnailImagePtr(thumbnail);
  return QImage(
      reinterpret_cast<const uchar*>(thumbnail->pixels.data()), static_cast<int>(thumbnail->width),
      static_cast<int>(thumbnail->height), static_cast<qsizetype>(thumbnail->bytesPerRow),
      QImage::Format_ARGB32_Premultiplied, [](void* held) { delete static_cast<ThumbnailImagePtr*>(held); }, hold);
}

}  // namespace

InspectorThumbnail::InspectorThumbnail(QWidget* parent) : QWidget(parent) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  setAccessibleName({});
}

InspectorThumbnail::~InspectorThumbnail() {
  // Cancels the request still out. A completion arriving later is also stopped by its QPointer
  // check.
  if (token_) token_->cancel();
  token_.reset();
}

// 3 : 2, rounded: a width of 232 gives 154.67, so 155.
int InspectorThumbnail::heightForWidth(int width) const { return static_cast<int>(std::lround(width / 1.5)); }

void InspectorThumbnail::setContentOpacity(qreal opacity) {
  // An equal opacity skips the repaint.
  if (opacity == opacity_) return;
  opacity_ = opacity;
  QWidget::update();
}

void InspectorThumbnail::update(const RecoveredFile& file, const std::shared_ptr<Thumbnailer>& thumbnailer,
                                std::uint64_t revision) {
  Coordinator& c = *coordinator_;
  // Matching the file alone is not enough: a new preview-cache revision asks again for the same
  // photo. A match returns even while the request is still pending.
  if (c.fileID && *c.fileID == file.id && c.revision && *c.revision == revision) return;
  c.fileID = file.id;
  c.revision = revision;
  file_ = file;
  thumbnailer_ = thumbnailer;
  // The old picture is dropped at once, so the placeholder shows until the new answer comes.
  image_ = {};
  QWidget::update();
  request();
}

void InspectorThumbnail::photoAvailable(const Uuid& fileID) {
  Coordinator& c = *coordinator_;
  // Ignores other photos, and this photo once its picture is shown.
  if (!c.fileID || !(*c.fileID == fileID) || !image_.isNull()) return;
  if (!c.answered) {
    // An answer is still out, so that answer decides: if it comes back empty, it asks once more
    // instead of the request being cancelled now.
    c.askAgainIfEmpty = true;
    return;
  }
  request();
}

void InspectorThumbnail::request() {
  Coordinator& c = *coordinator_;
  // Cancelled before being replaced. Clearing askAgainIfEmpty ties any retry to the new request
  // only.
  if (c.token) c.token->cancel();
  c.token.reset();
  c.askAgainIfEmpty = false;
  const auto thumbnailer = thumbnailer_.lock();
  // With the thumbnailer gone or no file, nothing is pending. Marking it answered lets a later
  // photoAvailable call request() directly.
  if (!thumbnailer || !file_) {
    c.answered = true;
    return;
  }
  c.answered = false;
  auto made = thumbnailer->thumbnail(
      *file_, kMaxPixel,
      [view = QPointer<InspectorThumbnail>(this), coordinator = coordinator_, asked = file_->id](ThumbnailImagePtr got) {
        if (!view) return;
        // An answer for a photo the slot has since left is dropped; the revision is not compared.
        if (!coordinator->fileID || !(*coordinator->fileID == asked)) return;
        coordinator->answered = true;
        QImage image = imageOf(got);
        if (image.isNull()) {
          // The grid's tile got this photo meanwhile: this answer came from before.
          if (std::exchange(coordinator->askAgainIfEmpty, false)) view->request();
          return;
        }
        view->image_ = std::move(image);
        // Qualified because this class's own update(file, …) hides QWidget::update.
        view->QWidget::update();
      });
  // A refusal completes before the call returns and leaves nothing pending.
  c.token = std::move(made);
}

void InspectorThumbnail::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.setOpacity(opacity_);
  // The half-point inset puts the 1-point outline on pixel centres.
  const QRectF slot = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath shape;
  shape.addRoundedRect(slot, kCornerRadius, kCornerRadius);
  painter.fillPath(shape, Theme::color(Theme::surfaceSubtle, this));
  painter.save();
  painter.setClipPath(shape);
  if (!image_.isNull()) {
    // Larger pictures shrink to fit, keeping their proportions; smaller ones keep their size.
    QSizeF size = image_.size();
    size /= image_.devicePixelRatio();
    // Sizes are in points. A 256 × 170 picture in the 231 × 154 slot of a 232 × 155 widget scales
    // to about 231 × 153.4, width-limited. A 100 × 66 picture stays as it is.
    if (size.width() > slot.width() || size.height() > slot.height()) size.scale(slot.size(), Qt::KeepAspectRatio);
    QRectF target(QPointF(0, 0), size);
    target.moveCenter(slot.center());
    painter.drawImage(target, image_);
  } else {
    const QPixmap symbol = KitPainting::symbol("photo", kPlaceholderPoints, Theme::color(Theme::textDisabled, this),
                                               FontWeight::regular, devicePixelRatioF());
    // If the symbol cannot be made, only the subtle surface is drawn.
    if (!symbol.isNull()) {
      QRectF target(QPointF(0, 0), QSizeF(kPlaceholderPoints, kPlaceholderPoints));
      target.moveCenter(slot.center());
      painter.drawPixmap(target, symbol, QRectF(symbol.rect()));
    }
  }
  // The clip is removed so the outline, half of which lies outside the shape, is not cut, and it
  // is drawn over the picture.
  painter.restore();
  painter.setPen(QPen(Theme::color(Theme::hairline, this), 1));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(shape);
}

}  // namespace kestrune
