#pragma once
// The focused photo's picture in the inspector: a 3 : 2 slot on a subtle rounded surface, fed by
// the model's thumbnailer. At most one request is in flight; it is made again only when the photo
// or the preview-cache revision changes, and it is cancelled when the next is made or the slot
// goes away. Until a picture arrives, and whenever none can be had, a dimmed "photo" symbol
// stands in. A request that brought nothing is made once more when the grid's tile of the same
// photo gets its thumbnail: the card or the decode service is then able to give one.

#include <QImage>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>

#include "carving/recovered_file.hpp"
#include "platform/uuid.hpp"
#include "thumbnails/thumbnailer.hpp"

namespace kestrune {

class InspectorThumbnail final : public QWidget {
  Q_OBJECT

 public:
  // The slot is drawn about 232 points wide: twice the grid's tile size keeps it sharp there.
  static constexpr double kMaxPixel = 256;

  explicit InspectorThumbnail(QWidget* parent = nullptr);
  ~InspectorThumbnail() override;

  // Asks for the file's picture unless this photo at this revision is already shown or asked for.
  void update(const RecoveredFile& file, const std::shared_ptr<Thumbnailer>& thumbnailer, std::uint64_t revision);
  // The grid drew this photo's thumbnail. Asks again when this slot shows that photo without a
  // picture; a request still out asks again once if it brings nothing.
  void photoAvailable(const Uuid& fileID);
  // 1 for a checked photo, 0.6 while its condition is unknown.
  void setContentOpacity(qreal opacity);

  bool showsPlaceholder() const { return image_.isNull(); }
  const QImage& image() const { return image_; }
  bool hasPendingRequest() const { return token_ != nullptr; }
  qreal contentOpacity() const { return opacity_; }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override { return {232, heightForWidth(232)}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // Lives as long as the widget; a completion holds it strongly and the widget weakly.
  struct Coordinator {
    std::optional<Uuid> fileID;
    std::optional<std::uint64_t> revision;
    std::shared_ptr<ThumbnailRequest> token;
    // The request in `token` has completed.
    bool answered = true;
    // Its answer of nothing asks once more.
    bool askAgainIfEmpty = false;
  };

  void request();

  std::shared_ptr<Coordinator> coordinator_ = std::make_shared<Coordinator>();
  std::optional<RecoveredFile> file_;
  std::weak_ptr<Thumbnailer> thumbnailer_;
  std::shared_ptr<ThumbnailRequest>& token_ = coordinator_->token;
  QImage image_;
  qreal opacity_ = 1.0;
};

}  // namespace kestrune
