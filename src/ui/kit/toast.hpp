#pragma once
// A short, transient confirmation: a dark pill near the bottom edge of a screen. The screen owns
// the current message (through a binding, usually to the model); setting one shows a toast,
// setting another replaces it, and the presenter clears it again after a fixed time. Every new
// message is announced to screen readers once.

#include <QObject>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/main_executor.hpp"
#include "platform/uuid.hpp"

namespace kestrune {

struct ToastMessage {
  Uuid id;  // every new message gets a fresh one, so the same text twice is two toasts
  std::string text;
  std::optional<std::string> systemImage;

  static ToastMessage make(std::string text, std::optional<std::string> systemImage = std::nullopt) {
    return {Uuid::random(), std::move(text), std::move(systemImage)};
  }
  friend bool operator==(const ToastMessage&, const ToastMessage&) = default;
};

// The pill of one message. Its widget is larger than the pill by a margin for the shadow.
class Toast : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kHorizontalPadding = 14;
  static constexpr int kVerticalPadding = 7;
  static constexpr int kIconSpacing = 6;
  static constexpr qreal kSymbolSize = 12;
  static constexpr int kMaximumLines = 2;
  static constexpr qreal kShadowRadius = 8;
  static constexpr qreal kShadowOffset = 3;
  static constexpr int kShadowMargin = 14;

  explicit Toast(ToastMessage message, QWidget* parent = nullptr);

  const ToastMessage& message() const { return message_; }
  void setMessage(ToastMessage message);

  // The pill's size when it may be at most `maximumWidth` wide, and its text lines there.
  QSize pillSizeFor(int maximumWidth) const;
  QStringList linesFor(int maximumWidth) const;
  // Lays the toast out for a pill at most `maximumWidth` wide.
  void setMaximumPillWidth(int maximumWidth);
  QRect pillRect() const;

  // 0 gone, 1 fully shown: the opacity while it enters and leaves.
  qreal presence() const { return presence_; }
  void setPresence(qreal presence);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  ToastMessage message_;
  int maximumPillWidth_ = 0;
  qreal presence_ = 1;
};

class ToastPresenter : public QObject {
  Q_OBJECT

 public:
  struct Binding {
    std::function<std::optional<ToastMessage>()> get;
    std::function<void(std::optional<ToastMessage>)> set;
  };

  static constexpr int kBottomPadding = 16;
  static constexpr int kSidePadding = 24;
  // Longer than any toast is meant to stay; a longer, infinite or overflowing duration is cut
  // to this, and a negative or undefined one to nothing.
  static constexpr double kMaximumDurationSeconds = 24 * 60 * 60;

  // Seconds as the timer's whole nanoseconds, fractions dropped, within 0 and the maximum.
  static std::chrono::nanoseconds clampedDuration(double seconds);

  // Overlays the toasts on `content` (which owns the presenter). The executor schedules the
  // clearing and must outlive the presenter. A message already set when the presenter is made
  // shows without an announcement and gets its full time.
  ToastPresenter(QWidget* content, Binding message, double durationSeconds, MainExecutor& executor);

  // Reads the message again; the screen calls it whenever its message changed.
  void refresh();

  // The toast of the current message, if any (not one that is leaving).
  Toast* toast() const { return toast_; }
  std::chrono::nanoseconds duration() const { return duration_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void show(const ToastMessage& message, bool announce);
  void dismiss();
  void startTimer(const Uuid& id);
  void place(Toast* toast, qreal presence);
  void animate(Toast* toast, bool entering);

  QWidget* content_;
  Binding binding_;
  std::chrono::nanoseconds duration_;
  MainExecutor& executor_;
  std::optional<Uuid> shownId_;
  QPointer<Toast> toast_;
  // The running timer's claim; replaced to cancel it.
  std::shared_ptr<int> timerToken_;
};

}  // namespace kestrune
