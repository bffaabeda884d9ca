#include "ui/kit/surface_background.hpp"

#include <QChildEvent>
#include <QEvent>
#include <QPainter>

#include "ui/kit/kit_painting.hpp"
#include "ui/kit/theme.hpp"

namespace kestrune {

// The border lies above the content, so it is an overlay of its own: the toolkit's focus-frame
// kind, which takes no clicks and which assistive technologies skip.
class SurfaceBackground::Border : public QFocusFrame {
 public:
  Border(QWidget* content, const SurfaceBackground* owner) : QFocusFrame(content), owner_(owner) {
    setObjectName(QStringLiteral("kit.surface-border"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    KitPainting::strokeInside(painter, QRectF(rect()), owner_->cornerRadius(), Theme::color(Theme::border, this), 1);
  }

 private:
  const SurfaceBackground* owner_;
};

SurfaceBackground::SurfaceBackground(QWidget* content, qreal cornerRadius)
    : QObject(content), content_(content), cornerRadius_(cornerRadius) {
  setObjectName(QStringLiteral("kit.surface-background"));
  border_ = new Border(content, this);
  border_->setGeometry(content->rect());
  border_->raise();
  border_->show();
  content->installEventFilter(this);
  content->update();
}

SurfaceBackground* SurfaceBackground::apply(QWidget* content, qreal cornerRadius) {
  if (content == nullptr) return nullptr;
  if (SurfaceBackground* existing = of(content); existing != nullptr) {
    existing->cornerRadius_ = cornerRadius;
    content->update();
    return existing;
  }
  return new SurfaceBackground(content, cornerRadius);
}

SurfaceBackground* SurfaceBackground::of(const QWidget* content) {
  if (content == nullptr) return nullptr;
  return content->findChild<SurfaceBackground*>(QString(), Qt::FindDirectChildrenOnly);
}

bool SurfaceBackground::eventFilter(QObject* watched, QEvent* event) {
  if (watched != content_) return false;
  switch (event->type()) {
    case QEvent::Paint: {
      // Runs before the content's own painting, so the fill lies behind it.
      QPainter painter(content_);
      painter.setRenderHint(QPainter::Antialiasing);
      painter.fillPath(KitPainting::continuousRoundedRect(QRectF(content_->rect()), cornerRadius_),
                       Theme::color(Theme::card, content_));
      break;
    }
    case QEvent::Resize:
      if (border_ != nullptr) border_->setGeometry(content_->rect());
      break;
    case QEvent::ChildAdded:
      // A child added later would stack above the border.
      if (border_ != nullptr && static_cast<QChildEvent*>(event)->child() != border_) border_->raise();
      break;
    default:
      break;
  }
  return false;
}

}  // namespace kestrune
