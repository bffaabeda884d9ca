/*
 * Draws a short message as a rounded pill with an optional symbol and up to two wrapped lines, and
 * runs its life on a content widget. ToastPresenter reads the current message through a binding.
 * refresh compares the message's id with the shown id: it either updates the same toast in place,
 * or fades the old one out and creates a new one. startTimer posts a delayed clear, guarded by a
 * shared token that any newer message replaces. Toast sizes itself from pillSizeFor plus a shadow
 * margin, and paints at the opacity given by presence, which the presenter animates while sliding
 * the widget vertically.
 */
#include "ui/kit/toast.hpp"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>

#include <cmath>

#include "ui/kit/kit_accessibility.hpp"
#include "ui/kit/kit_painting.hpp"
#include "ui/kit/motion.hpp"
#include "ui/kit/theme.hpp"

namespace kestrune {

namespace {

// The one font used for wrapping, measuring and painting, so that the lines computed in linesFor
// and pillSizeFor match the ones paintEvent draws.
QFont toastFont() { return Theme::font(12.5, FontWeight::medium, TextStyle::body); }

QString qText(const std::string& text) { return QString::fromStdString(text); }

// One element of static text, named by the message; the icon is not read.
class ToastInterface : public KitAccessibility::ElementInterface {
 public:
  explicit ToastInterface(Toast* toast)
      : ElementInterface(toast, {QAccessible::StaticText, {}, {}, {}}), toast_(toast) {}
  // Only the Name role is overridden, and it is read live from the toast, so a message changed
  // through setMessage is reported without a new interface; every other role falls back to the
  // base element.
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) return qText(toast_->message().text);
    return ElementInterface::text(t);
  }

 private:
  Toast* toast_;
};

// Used in place of the kit's state-change duration when motion is reduced; the fade then also runs
// linearly, and place skips the slide.
constexpr int kReducedFadeMilliseconds = 120;

}  // namespace

Toast::Toast(ToastMessage message, QWidget* parent) : QWidget(parent), message_(std::move(message)) {
  KitAccessibility::install<Toast, ToastInterface>();
  // The presenter renames a toast to "kit.toast.leaving" once it is dismissed, so the object name
  // tells the current toast from ones still fading out.
  setObjectName(QStringLiteral("kit.toast"));
  setAccessibleName(qText(message_.text));
}

// The widget keeps its old size here; callers that need the pill refitted call setMaximumPillWidth
// afterwards, as the presenter's place does.
void Toast::setMessage(ToastMessage message) {
  message_ = std::move(message);
  setAccessibleName(qText(message_.text));
  update();
}

// The text room is the maximum width minus both paddings and, with a symbol, the symbol and its
// spacing. For example, a maximum of 300 with a symbol leaves 300 − 28 − 18 = 254. The room is
// held at 1 or more, so a tiny maximum still gives a positive line width.
QStringList Toast::linesFor(int maximumWidth) const {
  const QFont font = toastFont();
  const QFontMetrics metrics(font);
  const int textRoom = std::max(1, maximumWidth - 2 * kHorizontalPadding -
                                       (message_.systemImage ? static_cast<int>(kSymbolSize) + kIconSpacing : 0));
  const QString text = qText(message_.text);
  QStringList lines;
  QTextLayout layout(text, font);
  QTextOption option;
  // Breaks at word boundaries, and falls back to breaking inside a word so that a long unbroken
  // token cannot overflow the room.
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  while (lines.size() < kMaximumLines) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(textRoom);
    const int start = line.textStart();
    // On the last allowed line, if text remains after it, all the rest is joined onto that one
    // line (simplified collapses newlines and runs of spaces). With two lines, a three-line
    // message shows line one, then lines two and three merged and elided.
    if (lines.size() == kMaximumLines - 1 && start + line.textLength() < text.size()) {
      // The text goes on past the last line: end that line with an ellipsis.
      lines.append(metrics.elidedText(text.mid(start).simplified(), Qt::ElideRight, textRoom));
      break;
    }
    // Trimmed so the spaces a wrap leaves at a line's end do not widen the measured line.
    lines.append(text.mid(start, line.textLength()).trimmed());
  }
  layout.endLayout();
  // An empty message still yields one empty line, so the pill keeps a single line's height.
  if (lines.isEmpty()) lines.append(QString());
  return lines;
}

// The width comes from the widest wrapped line rather than the maximum, so a short message gives a
// narrow pill. The height is one line's height plus line spacing for each extra line, or the
// symbol size if that is larger, plus vertical padding. For example, with height 16, spacing 20
// and two lines: 16 + 20 + 14 = 50.
QSize Toast::pillSizeFor(int maximumWidth) const {
  const QFontMetrics metrics(toastFont());
  const QStringList lines = linesFor(maximumWidth);
  int textWidth = 0;
  for (const QString& line : lines) textWidth = std::max(textWidth, KitPainting::textWidth(toastFont(), line));
  const int iconWidth = message_.systemImage ? static_cast<int>(kSymbolSize) + kIconSpacing : 0;
  const int textHeight = metrics.height() + (static_cast<int>(lines.size()) - 1) * metrics.lineSpacing();
  const int contentHeight = std::max(textHeight, message_.systemImage ? static_cast<int>(kSymbolSize) : 0);
  return {iconWidth + textWidth + 2 * kHorizontalPadding, contentHeight + 2 * kVerticalPadding};
}

void Toast::setMaximumPillWidth(int maximumWidth) {
  maximumPillWidth_ = maximumWidth;
  // The widget is the pill grown by the shadow margin on every side; pillRect recovers the pill by
  // insetting the same margin.
  resize(pillSizeFor(maximumWidth) + QSize(2 * kShadowMargin, 2 * kShadowMargin));
}

QRect Toast::pillRect() const { return rect().adjusted(kShadowMargin, kShadowMargin, -kShadowMargin, -kShadowMargin); }

void Toast::setPresence(qreal presence) {
  // Clamped because it is used directly as the painter's opacity and as the factor of the slide
  // offset.
  presence_ = std::clamp<qreal>(presence, 0, 1);
  update();
}

void Toast::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  // Shadow, fill, icon and text all fade together at this opacity.
  painter.setOpacity(presence_);
  const QRectF pill(pillRect());
  const QPainterPath shape = KitPainting::capsule(pill);
  KitPainting::drawShadow(painter, shape, Theme::shadow(), kShadowRadius, QPointF(0, kShadowOffset));
  painter.fillPath(shape, Theme::color(Theme::textPrimary, this));

  // Light on dark in the light mode, dark on light in the dark one.
  const QColor foreground = Theme::color(Theme::background, this);
  const QFont font = toastFont();
  const QFontMetrics metrics(font);
  // Rewraps at the width last given to setMaximumPillWidth, so the lines match the size computed
  // there; before one is given, the pill's own width is used.
  const QStringList lines = linesFor(maximumPillWidth_ > 0 ? maximumPillWidth_ : pillRect().width());
  int textWidth = 0;
  for (const QString& line : lines) textWidth = std::max(textWidth, KitPainting::textWidth(toastFont(), line));
  const int iconWidth = message_.systemImage ? static_cast<int>(kSymbolSize) + kIconSpacing : 0;
  const int textHeight = metrics.height() + (static_cast<int>(lines.size()) - 1) * metrics.lineSpacing();
  // The icon and the text block are centred together as one group, and rounded to whole pixels.
  qreal x = std::round(pill.center().x() - (iconWidth + textWidth) / 2.0);
  if (message_.systemImage) {
    painter.drawPixmap(
        QPointF(x, std::round(pill.center().y() - kSymbolSize / 2)),
        KitPainting::symbol(*message_.systemImage, kSymbolSize, foreground, FontWeight::semibold, devicePixelRatioF()));
    x += iconWidth;
  }
  painter.setFont(font);
  painter.setPen(foreground);
  qreal y = std::round(pill.center().y() - textHeight / 2.0);
  for (const QString& line : lines) {
    // Each line is centred within the widest line's width, so shorter lines sit centred under
    // longer ones.
    painter.drawText(QRectF(x, y, textWidth, metrics.height()),
                     Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextSingleLine, line);
    y += metrics.lineSpacing();
  }
}

// Zero and negative values also give no time. Otherwise, for example, 2.5 seconds gives 2 500 000
// 000 ns, and 1e12 seconds is first cut to 86 400, which keeps the product within int64.
std::chrono::nanoseconds ToastPresenter::clampedDuration(double seconds) {
  // The comparison is false for NaN, which therefore counts as no time at all.
  if (!(seconds > 0)) return std::chrono::nanoseconds(0);
  if (seconds > kMaximumDurationSeconds) seconds = kMaximumDurationSeconds;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
}

// The presenter is a child of content, so it is deleted with content, and it filters content's
// events to re-place toasts on resize.
ToastPresenter::ToastPresenter(QWidget* content, Binding message, double durationSeconds, MainExecutor& executor)
    : QObject(content),
      content_(content),
      binding_(std::move(message)),
      duration_(clampedDuration(durationSeconds)),
      executor_(executor) {
  content_->installEventFilter(this);
  // A missing getter counts as no message.
  const auto initial = binding_.get ? binding_.get() : std::nullopt;
  if (initial) {
    shownId_ = initial->id;
    show(*initial, false);
    startTimer(initial->id);
  }
}

void ToastPresenter::refresh() {
  const auto message = binding_.get ? binding_.get() : std::nullopt;
  const std::optional<Uuid> id = message ? std::optional<Uuid>(message->id) : std::nullopt;
  // Two empty ids compare equal too, so refreshing while there is no message does nothing.
  if (id == shownId_) {
    // The same toast: a changed text shows in place, without a new time or announcement.
    if (message && toast_ != nullptr && !(toast_->message() == *message)) {
      toast_->setMessage(*message);
      // Re-placed at its current presence, so a longer or shorter text recentres the pill without
      // restarting its animation.
      place(toast_, toast_->presence());
    }
    return;
  }
  shownId_ = id;
  // Resetting the token expires the old timer's weak claim, so that callback neither clears nor
  // refreshes for the replaced message.
  timerToken_.reset();
  dismiss();
  if (message) {
    show(*message, true);
    startTimer(message->id);
  }
}

void ToastPresenter::startTimer(const Uuid& id) {
  // Each timer gets a fresh token. The callback holds only a weak reference to it, so replacing or
  // dropping timerToken_ cancels the timer without involving the executor.
  timerToken_ = std::make_shared<int>(0);
  std::weak_ptr<int> claim = timerToken_;
  QPointer<ToastPresenter> self(this);
  executor_.postAfter(duration_, [self, claim, id] {
    // Cancelled (a newer message, an early clear, or the screen went away): nothing changes.
    if (self == nullptr || claim.expired()) return;
    const auto now = self->binding_.get ? self->binding_.get() : std::nullopt;
    // Clears through the binding only while the message still has the id this timer was started
    // for and a setter exists; refresh then sees no message and fades the toast out.
    if (now && now->id == id && self->binding_.set) self->binding_.set(std::nullopt);
    if (self != nullptr) self->refresh();
  });
}

void ToastPresenter::show(const ToastMessage& message, bool announce) {
  // Parented to content, which therefore owns it; toast_ is a guarded pointer and reads null once
  // the widget is deleted.
  auto* toast = new Toast(message, content_);
  toast_ = toast;
  // Placed and made fully transparent before show, so it never flashes fully shown at its final
  // spot before the fade-in begins.
  place(toast, 0);
  toast->setPresence(0);
  toast->show();
  // Raised above content's other children, including a toast that is still leaving.
  toast->raise();
  animate(toast, true);
  if (announce) KitAccessibility::announce(toast, qText(message.text));
}

void ToastPresenter::dismiss() {
  if (toast_ == nullptr) return;
  Toast* leaving = toast_;
  // Cleared before animating, so toast() and later refreshes see no current toast while this one
  // fades.
  toast_ = nullptr;
  leaving->setObjectName(QStringLiteral("kit.toast.leaving"));
  animate(leaving, false);
}

void ToastPresenter::animate(Toast* toast, bool entering) {
  // Parented to the toast so it dies with it; DeleteWhenStopped also deletes it when it completes.
  auto* animation = new QVariantAnimation(toast);
  const bool reduced = Motion::reducesMotion();
  animation->setDuration(reduced ? kReducedFadeMilliseconds : Motion::kStateChangeMilliseconds);
  animation->setEasingCurve(reduced ? QEasingCurve(QEasingCurve::Linear) : Motion::easeOut());
  // Starting from the current presence lets a toast dismissed during its entry fade out from where
  // it is, instead of jumping to fully shown.
  animation->setStartValue(toast->presence());
  animation->setEndValue(entering ? 1.0 : 0.0);
  QPointer<Toast> guarded(toast);
  connect(animation, &QVariantAnimation::valueChanged, this, [this, guarded](const QVariant& value) {
    if (guarded == nullptr) return;
    guarded->setPresence(value.toReal());
    place(guarded, value.toReal());
  });
  // Only a leaving toast deletes itself when its fade finishes; an entering one stays until it is
  // dismissed.
  if (!entering) connect(animation, &QVariantAnimation::finished, toast, &QObject::deleteLater);
  animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void ToastPresenter::place(Toast* toast, qreal presence) {
  const int maximumPill = std::max(1, content_->width() - 2 * kSidePadding);
  toast->setMaximumPillWidth(maximumPill);
  const QSize pill = toast->pillRect().size();
  // Centres the pill and sits its bottom above the padding, then shifts back by the shadow margin
  // the widget adds around the pill. For example, with content 400×300 and a pill 200×30: x = 100
  // − 14 = 86 and y = 300 − 16 − 30 − 14 = 240.
  const int x = (content_->width() - pill.width()) / 2 - Toast::kShadowMargin;
  int y = content_->height() - kBottomPadding - pill.height() - Toast::kShadowMargin;
  // Entering and leaving slide from and to the bottom edge, unless motion is reduced.
  if (!Motion::reducesMotion()) y += static_cast<int>(std::round((1 - presence) * (pill.height() + kBottomPadding)));
  toast->move(x, y);
}

bool ToastPresenter::eventFilter(QObject* watched, QEvent* event) {
  if (watched == content_ && event->type() == QEvent::Resize) {
    // Every direct Toast child is re-placed at its own presence, leaving ones included.
    for (Toast* toast : content_->findChildren<Toast*>(QString(), Qt::FindDirectChildrenOnly)) {
      place(toast, toast->presence());
    }
  }
  // Returns false so content still handles its own resize.
  return false;
}

}  // namespace kestrune
