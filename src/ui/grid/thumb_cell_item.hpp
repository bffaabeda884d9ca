#pragma once
// One found photo in the results grid: a thumbnail well with a placeholder symbol, the file's
// name, a caption with its size and date, a selection disc and a chip that tells the photo's
// condition. The grid binds a tile to the file of a row that comes into view and hands it back
// when the row leaves; the tile asks the thumbnailer for a 128-pixel thumbnail, shows an image
// only while it still shows the file the image was asked for, and remembers a failed or withheld
// request so that the grid can repeat it.
//
// A tile is not a widget: the grid view paints it into the row's rectangle. Main thread only.

#include <QImage>
#include <QLocale>
#include <QPixmap>
#include <QRect>
#include <QStaticText>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "carving/recovered_file.hpp"
#include "catalog/file_meta.hpp"
#include "shell/appearance_controller.hpp"
#include "thumbnails/thumbnailer.hpp"

class QPainter;
class QWidget;

namespace kestrune {

class ThumbCellItem : public std::enable_shared_from_this<ThumbCellItem> {
  struct ConstructionKey {
    explicit ConstructionKey() = default;
  };

 public:
  static constexpr std::string_view id = "ThumbCellItem";
  static constexpr double kThumbnailMaxPixel = 128;

  // `changed` asks the host to repaint the tile (an image arrived, a state changed).
  static std::shared_ptr<ThumbCellItem> make(std::function<void()> changed);
  ThumbCellItem(ConstructionKey, std::function<void()> changed);
  ~ThumbCellItem();
  ThumbCellItem(const ThumbCellItem&) = delete;
  ThumbCellItem& operator=(const ThumbCellItem&) = delete;
  void setChanged(std::function<void()> changed) { changed_ = std::move(changed); }
  // Told the photo whose thumbnail has just arrived, after the tile took it.
  void setImageShown(std::function<void(const Uuid&)> shown) { imageShown_ = std::move(shown); }

  // Binds the tile to the file; asks for its thumbnail when `requestThumbnail`, else marks it
  // for a retry. An absent `compact` leaves the tile's size as it is.
  void configure(const RecoveredFile& file, const std::shared_ptr<Thumbnailer>& thumbnailer,
                 const std::optional<FileMeta>& meta, bool requestThumbnail, bool sourceMissingBytes,
                 std::optional<bool> compact = std::nullopt);
  // What the metadata decides, for the bound file only; never the image.
  void updateMeta(const RecoveredFile& file, const std::optional<FileMeta>& meta, bool sourceMissingBytes);
  // Asks again when marked for a retry and bound; with a request still out, asks again once if
  // that request brings nothing.
  void retryThumbnailIfNeeded();
  // The pending request's completion will never run.
  void cancelThumbnailRequest();
  // Back to the placeholder, no request; labels and chip stay.
  void resetThumbnail(bool needsRetry);
  // Back to empty, for the next binding; the texts stay until then.
  void prepareForReuse();

  bool needsThumbnailRetry() const { return needsThumbnailRetry_; }
  void setNeedsThumbnailRetry(bool value) { needsThumbnailRetry_ = value; }
  bool compact() const { return compact_; }
  void setCompact(bool value);
  bool showsKeyboardFocus() const { return showsKeyboardFocus_; }
  void setShowsKeyboardFocus(bool value);
  bool isSelected() const { return isSelected_; }
  void setSelected(bool value);
  bool isHovering() const { return isHovering_; }
  void setHovering(bool value);

  // What the tile shows.
  const std::optional<Uuid>& fileID() const { return fileID_; }
  const std::optional<RecoveredFile>& file() const { return file_; }
  bool hasRenderedImage() const { return hasRenderedImage_; }
  bool hasPendingRequest() const { return token_ != nullptr; }
  const QImage& image() const { return image_; }
  Integrity integrity() const { return integrity_; }
  const QString& nameText() const { return nameText_; }
  const QString& captionText() const { return captionText_; }
  const QString& chipTitle() const { return chipTitle_; }
  const QString& chipToolTip() const { return chipToolTip_; }
  // Empty while no file is bound.
  const QString& toolTip() const { return toolTip_; }
  // Made when asked: most tiles scroll past without anyone reading it.
  QString accessibleLabel() const;

  // Paints the tile into `rect` (its item rectangle) in the colours of the mode `on` is drawn in.
  void paint(QPainter& painter, const QRect& rect, const QWidget* on) const;
  // Where the chip sits inside a tile at `rect`, for its own tool tip.
  QRect chipRect(const QRect& rect) const;

  // ---- Texts, pure ----
  static QString tooltip(const RecoveredFile& file, bool sourceMissingBytes);
  static QString supportingText(const RecoveredFile& file, const std::optional<RecoveredFile::Date>& date,
                                const QLocale& locale);
  static QString accessibilityDescription(const RecoveredFile& file, const std::optional<FileMeta>& meta);
  static QString conditionTitle(Integrity integrity);
  static std::string_view conditionSymbol(Integrity integrity);
  static double wellOpacity(Integrity integrity) { return integrity == Integrity::unknown ? 0.6 : 1.0; }
  static QString missingBytesSentence();

 private:
  void startThumbnailRequest(const RecoveredFile& file);
  void applyCondition(Integrity integrity);
  int chipTitleWidth() const;
  void applyTooltip();
  void clearImage();
  void changed() const;
  void paintUnder(QPainter& painter, const QRect& rect, ThemeMode mode, qreal scale, bool showsImage) const;
  void paintOver(QPainter& painter, const QRect& rect, ThemeMode mode, qreal scale) const;

  std::function<void()> changed_;
  std::function<void(const Uuid&)> imageShown_;
  std::shared_ptr<ThumbnailRequest> token_;
  std::optional<Uuid> fileID_;
  std::optional<RecoveredFile> file_;
  std::weak_ptr<Thumbnailer> thumbnailer_;
  Integrity integrity_ = Integrity::unknown;
  std::optional<RecoveredFile::Date> captureDate_;
  bool hasRenderedImage_ = false;
  QImage image_;
  bool isHovering_ = false;
  bool needsThumbnailRetry_ = false;
  bool retryIfRefused_ = false;
  bool compact_ = false;
  bool showsKeyboardFocus_ = false;
  bool isSelected_ = false;
  std::optional<std::string> currentCamera_;
  bool sourceMissingBytes_ = false;

  // Laid-out texts, kept between paints: scrolling repaints every tile in view.
  struct LaidOutText {
    QString source;
    int width = -1;
    qreal scale = 0;
    QStaticText text;
  };
  // The image cut to the well's rounded shape, made once per image and well size.
  mutable QPixmap wellPicture_;
  mutable qint64 wellPictureImage_ = 0;
  mutable QSizeF wellPictureSize_;
  mutable int chipTitleWidth_ = 0;
  mutable qreal chipTitleScale_ = 0;
  std::optional<Integrity> chipTitleFor_;
  mutable LaidOutText nameLayout_;
  mutable LaidOutText captionLayout_;
  mutable LaidOutText chipLayout_;

  QString nameText_;
  QString captionText_;
  QString chipTitle_;
  QString chipToolTip_;
  QString toolTip_;
};

}  // namespace kestrune
