#include "ui/grid/preview_window.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPalette>
#include <QPixmap>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "ui/base/screen_fit.hpp"
#include "ui/kit/safe_display_text.hpp"
#include "ui/kit/theme.hpp"

namespace kestrune {

namespace {

std::unordered_set<const PreviewWindow*>& liveWindows() {
  static std::unordered_set<const PreviewWindow*> windows;
  return windows;
}

QImage imageOf(const ThumbnailImage& picture) {
  // BGRA words with alpha first, premultiplied: the toolkit's premultiplied 32-bit ARGB.
  const QImage view(reinterpret_cast<const uchar*>(picture.pixels.data()), static_cast<int>(picture.width),
                    static_cast<int>(picture.height), static_cast<qsizetype>(picture.bytesPerRow),
                    QImage::Format_ARGB32_Premultiplied);
  return view.copy();
}

}  // namespace

PreviewWindow::PreviewWindow(std::weak_ptr<AppModel> model, QWidget* parent)
    : QWidget(parent, Qt::Tool), model_(std::move(model)) {
  // A tool window of the main window: it stays above it when the grid is clicked again, and
  // it shows without taking the keyboard, which stays with the grid so that the arrow keys
  // keep moving the selection the window follows.
  setAttribute(Qt::WA_ShowWithoutActivating);
  setWindowTitle(QStringLiteral("Preview"));
  setObjectName(QStringLiteral("preview.window"));
  setAccessibleName(QStringLiteral("Preview"));
  setAttribute(Qt::WA_DeleteOnClose, false);
  setWindowModality(Qt::NonModal);
  setFocusPolicy(Qt::StrongFocus);
  resize(kDefaultSize);
  // Bounded by its screen again once the desktop has framed it.
  setMinimumSizeWithinScreen(*this, kMinimumSize);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(8);
  picture_ = new QLabel(this);
  picture_->setAlignment(Qt::AlignCenter);
  picture_->setObjectName(QStringLiteral("preview.image"));
  picture_->setMinimumSize(1, 1);
  picture_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  title_ = new QLabel(this);
  title_->setAlignment(Qt::AlignCenter);
  title_->setObjectName(QStringLiteral("preview.title"));
  QFont titleFont = title_->font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.25);
  titleFont.setWeight(QFont::DemiBold);
  title_->setFont(titleFont);
  message_ = new QLabel(this);
  message_->setAlignment(Qt::AlignCenter);
  message_->setWordWrap(true);
  message_->setObjectName(QStringLiteral("preview.message"));
  // Without a picture the name and the sentence sit in the middle of the window.
  layout->addStretch(0);
  layout->addWidget(picture_, 1);
  layout->addWidget(title_);
  layout->addWidget(message_);
  layout->addStretch(0);
  applyTheme();
  liveWindows().insert(this);
}

PreviewWindow::~PreviewWindow() {
  liveWindows().erase(this);
  if (decode_) decode_->cancel();
}

bool PreviewWindow::isAnyVisible() {
  return std::ranges::any_of(liveWindows(), [](const PreviewWindow* window) { return window->isVisible(); });
}

std::int64_t PreviewWindow::pixelLimit(const QWidget* widget) {
  const QScreen* screen = widget && widget->screen() ? widget->screen() : QGuiApplication::primaryScreen();
  if (!screen) return DecodeClient::kMaximumPixel;
  const QSize size = screen->size();
  const double edge = std::max(size.width(), size.height()) * screen->devicePixelRatio();
  if (!std::isfinite(edge) || edge < 1) return DecodeClient::kMaximumPixel;
  return std::min<std::int64_t>(DecodeClient::kMaximumPixel, static_cast<std::int64_t>(edge));
}

std::optional<std::vector<SharedRecoveredFile>> PreviewWindow::followedPreviewSelection(
    const std::vector<SharedRecoveredFile>& previewed, const std::vector<SharedRecoveredFile>& selected,
    bool mediaBusy) {
  if (mediaBusy || selected.empty()) return std::nullopt;
  const bool same =
      std::ranges::equal(previewed, selected, [](const auto& a, const auto& b) { return a->id == b->id; });
  if (same) return std::nullopt;
  return selected;
}

bool PreviewWindow::allowed() const {
  if (actionsAllowed) return actionsAllowed();
  const auto model = model_.lock();
  return model && model->canStartMediaWork() && model->canContinueResultFileAction();
}

std::optional<std::filesystem::path> PreviewWindow::copyOf(const RecoveredFile& file) const {
  if (materializedURL) return materializedURL(file);
  const auto model = model_.lock();
  if (!model) return std::nullopt;
  return model->materializedPreviewURL(file);
}

const RecoveredFile* PreviewWindow::currentFile() const {
  if (index_ < 0 || index_ >= static_cast<std::int64_t>(files_.size())) return nullptr;
  return files_[static_cast<std::size_t>(index_)].get();
}

QString PreviewWindow::titleText() const { return title_->text(); }
QString PreviewWindow::messageText() const { return message_->text(); }

void PreviewWindow::present(std::vector<SharedRecoveredFile> files) {
  std::erase(files, nullptr);
  if (files.empty()) return;
  files_ = std::move(files);
  index_ = 0;
  retry_.reset();
  if (!isVisible()) {
    placeOnScreen();
    show();
    // Again with the desktop's frame, which is known once the window is shown.
    placeOnScreen();
  }
  raise();
  showCurrent();
}

void PreviewWindow::placeOnScreen() {
  // The screen of the main window, where the user looks; the window's own without a parent.
  const QWidget* anchor = parentWidget() != nullptr ? parentWidget()->window() : this;
  const QRect area = availableScreenArea(anchor->screen());
  if (area.isEmpty()) return;
  const QMargins frame = windowFrameMargins(*this);
  const QSize room = clientSizeWithin(area, frame);
  QRect wanted = frameGeometry();
  if (!placed_) {
    // The first time over the middle of the main window; afterwards where the user left it.
    wanted.setSize(kDefaultSize.boundedTo(room).grownBy(frame));
    if (anchor != this) wanted.moveCenter(anchor->frameGeometry().center());
    placed_ = true;
  }
  const QRect inside = placedInside(wanted, area);
  resize(inside.size().shrunkBy(frame).expandedTo(kMinimumSize.boundedTo(room)));
  move(inside.topLeft());
}

void PreviewWindow::gridUpdated(std::uint64_t previewCacheRevision, const std::vector<SharedRecoveredFile>& selected,
                                bool mediaBusy) {
  if (hasRevision_ && previewCacheRevision != previewCacheRevision_) {
    previewCacheRevision_ = previewCacheRevision;
    dismiss();
    return;
  }
  previewCacheRevision_ = previewCacheRevision;
  hasRevision_ = true;
  if (!isVisible()) return;
  if (mediaBusy) {
    // A photo without its copy waits for the medium; the next idle update asks again once.
    if (const auto* file = currentFile(); file && state_ == State::waiting && !copyOf(*file)) {
      retry_.deferItem(file->id, previewCacheRevision_, true);
    }
    return;
  }
  if (auto followed = followedPreviewSelection(files_, selected, mediaBusy)) {
    files_ = std::move(*followed);
    index_ = 0;
    retry_.reset();
    showCurrent();
    return;
  }
  reloadPendingIfIdle();
}

void PreviewWindow::dismiss() {
  dropWork();
  files_.clear();
  index_ = 0;
  image_ = QImage();
  setState(State::empty);
  hide();
}

void PreviewWindow::dropWork() {
  ++epoch_;
  ++decodeSerial_;
  retry_.reset();
  if (decode_) decode_->cancel();
  decode_.reset();
}

void PreviewWindow::showNext() {
  if (index_ + 1 >= static_cast<std::int64_t>(files_.size())) return;
  ++index_;
  showCurrent();
}

void PreviewWindow::showPrevious() {
  if (index_ <= 0) return;
  --index_;
  showCurrent();
}

void PreviewWindow::showCurrent() {
  // The picture of the photo shown before is no longer wanted.
  ++decodeSerial_;
  if (decode_) decode_->cancel();
  decode_.reset();
  image_ = QImage();
  const auto* file = currentFile();
  if (!file) {
    setState(State::empty);
    return;
  }
  const QString name = safeDisplayText(QString::fromStdString(file->suggestedName()));
  title_->setText(name);
  setWindowTitle(files_.size() > 1 ? QStringLiteral("Preview — %1 of %2").arg(index_ + 1).arg(files_.size())
                                   : QStringLiteral("Preview"));
  setState(State::waiting);
  const auto shared = files_[static_cast<std::size_t>(index_)];
  if (copyOf(*file)) {
    retry_.completed(file->id, previewCacheRevision_);
    startDecode(shared);
  } else {
    requestCopy(shared);
  }
}

void PreviewWindow::requestCopy(const SharedRecoveredFile& file) {
  const std::uint64_t epoch = epoch_;
  const std::uint64_t revision = previewCacheRevision_;
  auto completion = [self = QPointer<PreviewWindow>(this), revision, id = file->id, epoch](Outcome outcome) {
    if (self) self->copyFinished(outcome, revision, id, epoch);
  };
  bool accepted = false;
  if (requestMaterialization) {
    accepted = requestMaterialization(file, std::move(completion));
  } else if (const auto model = model_.lock()) {
    accepted = model->requestGridPreviewMaterialization(file, std::move(completion));
  } else {
    return;
  }
  // Refused while the results may be used: the model says why itself, and a second request
  // would be refused the same way. Refused while the medium is busy: once more when it is idle.
  if (!accepted && !allowed()) retry_.deferItem(file->id, revision, true);
}

void PreviewWindow::copyFinished(const Outcome& outcome, std::uint64_t revision, const Uuid& id, std::uint64_t epoch) {
  if (revision != previewCacheRevision_ || !isVisible()) return;
  const auto* file = currentFile();
  if (!file || file->id != id) return;
  switch (outcome.kind) {
    case Outcome::Kind::ready: {
      const auto model = model_.lock();
      const bool inResults = materializedURL ? true : model && model->stage() == AppModel::Stage::results;
      const bool canContinue = actionsAllowed ? actionsAllowed() : model && model->canContinueResultFileAction();
      const auto current = copyOf(*file);
      if (!inResults || !canContinue || !outcome.url || !current || *current != *outcome.url) return;
      retry_.completed(id, revision);
      startDecode(files_[static_cast<std::size_t>(index_)]);
      return;
    }
    case Outcome::Kind::deferred:
      if (epoch != epoch_) return;
      retry_.deferItem(id, revision, !allowed());
      reloadPendingIfIdle();
      return;
    case Outcome::Kind::unavailable:
      if (epoch != epoch_) return;
      retry_.completed(id, revision);
      setState(State::unavailable);
      return;
    case Outcome::Kind::superseded:
      if (epoch != epoch_) return;
      retry_.completed(id, revision);
      return;
  }
}

void PreviewWindow::reloadPendingIfIdle() {
  if (!isVisible() || !allowed()) return;
  if (!materializedURL) {
    const auto model = model_.lock();
    if (!model || model->stage() != AppModel::Stage::results) return;
  }
  const auto* file = currentFile();
  if (!file || state_ != State::waiting) return;
  if (retry_.consumeIdleRetry(file->id, previewCacheRevision_)) showCurrent();
}

void PreviewWindow::startDecode(const SharedRecoveredFile& file) {
  const std::uint64_t serial = ++decodeSerial_;
  auto completion = [self = QPointer<PreviewWindow>(this), serial, id = file->id](ThumbnailImagePtr picture) {
    // A picture for a photo no longer shown, or bound to an ended generation (the thumbnailer
    // drops those before they get here), is not shown.
    if (!self || serial != self->decodeSerial_) return;
    const auto* current = self->currentFile();
    if (!current || current->id != id || !picture) return;
    self->image_ = imageOf(*picture);
    self->decode_.reset();
    self->setState(State::image);
  };
  const std::int64_t limit = pixelLimit(this);
  std::shared_ptr<ThumbnailRequest> request;
  if (imageSource) {
    request = imageSource(*file, limit, std::move(completion));
  } else if (const auto model = model_.lock(); model && model->thumbnailer()) {
    request = model->thumbnailer()->largeImage(*file, limit, std::move(completion));
  }
  // A refusal has completed already; a later answer finds the serial it was given.
  if (serial == decodeSerial_ && state_ != State::image) decode_ = std::move(request);
}

void PreviewWindow::setState(State state) {
  state_ = state;
  title_->setVisible(state != State::empty);
  message_->setText(state == State::unavailable ? QString::fromStdString(AppModel::previewUnavailableMessage())
                                                : QString());
  message_->setVisible(state == State::unavailable);
  layoutImage();
}

void PreviewWindow::layoutImage() {
  if (image_.isNull()) {
    picture_->clear();
    picture_->hide();
    return;
  }
  if (picture_->isHidden()) {
    // Its size counts only once the layout has placed it again.
    picture_->show();
    layout()->activate();
  }
  // Fitted to the window, never enlarged beyond the decoded pixels.
  const qreal ratio = devicePixelRatioF() > 0 ? devicePixelRatioF() : 1.0;
  const QSize available = picture_->size() * ratio;
  QImage fitted = image_;
  if (image_.width() > available.width() || image_.height() > available.height()) {
    fitted = image_.scaled(available, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  QPixmap pixmap = QPixmap::fromImage(fitted);
  pixmap.setDevicePixelRatio(ratio);
  picture_->setPixmap(pixmap);
}

void PreviewWindow::applyTheme() {
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, Theme::color(Theme::background, this));
  palette.setColor(QPalette::WindowText, Theme::color(Theme::textPrimary, this));
  setPalette(palette);
  setAutoFillBackground(true);
  QPalette secondary = message_->palette();
  secondary.setColor(QPalette::WindowText, Theme::color(Theme::textSecondary, this));
  message_->setPalette(secondary);
}

void PreviewWindow::keyPressEvent(QKeyEvent* event) {
  const bool arrow = event->key() == Qt::Key_Left || event->key() == Qt::Key_Right || event->key() == Qt::Key_Up ||
                     event->key() == Qt::Key_Down;
  if (arrow && files_.size() <= 1) {
    // One photo has nothing to page through: the arrow moves the grid's selection instead, as
    // it would with the keyboard left in the grid, and the window follows that selection.
    if (gridView) {
      QKeyEvent forwarded(event->type(), event->key(), event->modifiers(), event->text(), event->isAutoRepeat(),
                          static_cast<quint16>(event->count()));
      // Sent to the grid, an ignored key travels up the grid's parents, never back here.
      QCoreApplication::sendEvent(gridView, &forwarded);
    }
    event->accept();
    return;
  }
  switch (event->key()) {
    case Qt::Key_Right:
    case Qt::Key_Down:
      showNext();
      return;
    case Qt::Key_Left:
    case Qt::Key_Up:
      showPrevious();
      return;
    case Qt::Key_Space:
    case Qt::Key_Escape:
      dismiss();
      return;
    default:
      // The desktop's Close Window (Ctrl+W) closes it as well.
      if (event->matches(QKeySequence::Close)) {
        dismiss();
        return;
      }
      QWidget::keyPressEvent(event);
  }
}

void PreviewWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutImage();
}

void PreviewWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  applyTheme();
}

void PreviewWindow::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Closed by the window manager: nothing on its way may show up later.
  if (!files_.empty()) {
    dropWork();
    files_.clear();
    index_ = 0;
    image_ = QImage();
    state_ = State::empty;
  }
}

void PreviewWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::StyleChange || event->type() == QEvent::DynamicPropertyChange) applyTheme();
}

}  // namespace kestrune
