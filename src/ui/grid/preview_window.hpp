#pragma once
// The preview window: a non-modal tool window floating above the main window that shows the
// grid's photos one at a time, larger than their tiles. It shows without taking the keyboard.
// Space in the grid opens and closes it (Space, Escape and Ctrl+W also close it when it has the
// keyboard), the arrow keys page through its photos, and while the grid's medium is idle it
// follows the grid's selection.
//
// A photo is shown in two steps. The model first makes the photo's private copy (the copy that
// Open hands to other applications); that copy gates the preview and decides its staleness.
// Then the pixels come from a large decode of the photo's range on the card through the decode
// service, under a shared lease of the medium: photos are never decoded in this process. Until
// the picture is ready the window shows the photo's name.
//
// Every answer is checked against what the window shows when it arrives: an answer for a photo
// the user moved past, after the preview cache was cleared or after the medium's generation
// ended is dropped. Main thread only; the model is held weakly.
//
// It opens inside the part of the main window's screen that windows may cover: the first time
// over the middle of the main window, later where the user left it, and never larger than that
// screen.

#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/app_model.hpp"
#include "thumbnails/thumbnailer.hpp"
#include "ui/grid/grid_preview_retry_state.hpp"

namespace kestrune {

class PreviewWindow final : public QWidget {
  Q_OBJECT

 public:
  using Outcome = AppModel::PreviewMaterializationOutcome;
  enum class State { empty, waiting, image, unavailable };
  // Its size when first shown, as far as the main window's screen holds it.
  static constexpr QSize kDefaultSize{720, 540};
  static constexpr QSize kMinimumSize{320, 240};

  explicit PreviewWindow(std::weak_ptr<AppModel> model, QWidget* parent = nullptr);
  ~PreviewWindow() override;

  // ---- Seams; each defaults to the model's own operation ----
  std::function<std::optional<std::filesystem::path>(const RecoveredFile&)> materializedURL;
  std::function<bool(SharedRecoveredFile, std::function<void(Outcome)>)> requestMaterialization;
  std::function<std::shared_ptr<ThumbnailRequest>(const RecoveredFile&, std::int64_t, Thumbnailer::Completion)>
      imageSource;
  // Result-file actions allowed: the medium may start work and the results may still be used.
  std::function<bool()> actionsAllowed;
  // The grid's view: an arrow key the window cannot page with moves the grid's selection.
  QPointer<QWidget> gridView;

  // Shows the photos from the first one and brings the window to the front.
  void present(std::vector<SharedRecoveredFile> files);
  // The grid's update pass: the preview cache's revision, the selection in grid order and
  // whether media work runs. A cleared cache closes the window.
  void gridUpdated(std::uint64_t previewCacheRevision, const std::vector<SharedRecoveredFile>& selected,
                   bool mediaBusy);
  // Closes the window and drops everything on its way.
  void dismiss();
  void showNext();
  void showPrevious();

  // The new list when the window should follow the selection: none while the medium is busy,
  // when nothing is selected or when the selection shows the same photos in the same order.
  static std::optional<std::vector<SharedRecoveredFile>> followedPreviewSelection(
      const std::vector<SharedRecoveredFile>& previewed, const std::vector<SharedRecoveredFile>& selected,
      bool mediaBusy);
  // min(4096, longest screen edge × device pixel ratio); 4096 without a screen.
  static std::int64_t pixelLimit(const QWidget* widget);
  // Any preview window on screen: an update must not install under it.
  static bool isAnyVisible();

  // ---- State, for tests ----
  const std::vector<SharedRecoveredFile>& previewFiles() const { return files_; }
  std::int64_t currentIndex() const { return index_; }
  State state() const { return state_; }
  QString titleText() const;
  QString messageText() const;
  const QImage& image() const { return image_; }
  std::uint64_t controlEpoch() const { return epoch_; }
  const GridPreviewRetryState& retryState() const { return retry_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void placeOnScreen();
  void showCurrent();
  void requestCopy(const SharedRecoveredFile& file);
  void copyFinished(const Outcome& outcome, std::uint64_t revision, const Uuid& id, std::uint64_t epoch);
  void startDecode(const SharedRecoveredFile& file);
  void reloadPendingIfIdle();
  void dropWork();
  bool allowed() const;
  std::optional<std::filesystem::path> copyOf(const RecoveredFile& file) const;
  const RecoveredFile* currentFile() const;
  void setState(State state);
  void layoutImage();
  void applyTheme();

  std::weak_ptr<AppModel> model_;
  std::vector<SharedRecoveredFile> files_;
  std::int64_t index_ = 0;
  State state_ = State::empty;
  QImage image_;
  std::shared_ptr<ThumbnailRequest> decode_;
  std::uint64_t decodeSerial_ = 0;
  std::uint64_t epoch_ = 0;
  std::uint64_t previewCacheRevision_ = 0;
  bool hasRevision_ = false;
  bool placed_ = false;
  GridPreviewRetryState retry_;
  QLabel* title_ = nullptr;
  QLabel* message_ = nullptr;
  QLabel* picture_ = nullptr;
};

}  // namespace kestrune
