#include "ui/base/qt_main_executor.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>

#include <QCoreApplication>
#include <QEvent>
#include <QThread>
#include <QTimer>

#include "platform/blocking_rule.hpp"
#include "platform/hand_over.hpp"

namespace kestrune {

namespace {

// QTimer counts whole milliseconds in an int; a negative delay runs at once, a huge one waits
// as long as a timer can.
int timerMilliseconds(Duration delay) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
  return static_cast<int>(std::clamp<std::int64_t>(ms, 0, std::numeric_limits<int>::max()));
}

// A posted task, made with everything it captured before it enters Qt's event queue.
class TaskEvent final : public QEvent {
 public:
  static QEvent::Type kind() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
  }

  explicit TaskEvent(Task posted) : QEvent(kind()), task(std::move(posted)) {}

  Task task;
};

class TaskReceiver final : public QObject {
 public:
  bool event(QEvent* event) override {
    if (event->type() != TaskEvent::kind()) return QObject::event(event);
    auto* posted = static_cast<TaskEvent*>(event);
    takeOver(posted);
    if (!closed()) posted->task();
    return true;
  }

  // Set when the executor went away on another thread, which may not stop this object's timers:
  // until this thread deletes it, what is still queued or timed here must not run.
  void close() { closed_.store(true, std::memory_order_release); }
  bool closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> closed_{false};
};

}  // namespace

QtMainExecutor::QtMainExecutor() : context_(std::make_unique<TaskReceiver>()) {
  // Made on the thread that runs the event loop.
  blocking_rule::markMainThread();
}

QtMainExecutor::~QtMainExecutor() {
  // A worker may hold the last reference (a task still running while the program ends). Timers
  // can be stopped only on the thread that started them, so the context, with the timers it
  // owns, is deleted there.
  if (context_->thread() == QThread::currentThread()) return;
  auto* receiver = static_cast<TaskReceiver*>(context_.release());
  receiver->close();
  receiver->deleteLater();
}

void QtMainExecutor::post(Task task) {
  auto* event = new TaskEvent(std::move(task));
  // The queue's lock orders the posting thread's work before the task; the sanitizer is told so.
  handOver(event);
  QCoreApplication::postEvent(context_.get(), event);
}

void QtMainExecutor::postAfter(Duration delay, Task task) {
  const int ms = timerMilliseconds(delay);
  auto* context = static_cast<TaskReceiver*>(context_.get());
  // The timer must be started on the main thread; the hop costs one queued call.
  post([context, ms, task = std::move(task)]() mutable {
    QTimer::singleShot(ms, context, [context, task = std::move(task)] {
      if (!context->closed()) task();
    });
  });
}

std::shared_ptr<WorkItem> QtMainExecutor::every(Duration interval, Task task) {
  auto handle = std::make_shared<WorkItem>([] {});
  const int ms = std::max(1, timerMilliseconds(interval));
  auto* context = static_cast<TaskReceiver*>(context_.get());
  post([context, ms, handle, task = std::move(task)]() mutable {
    auto* timer = new QTimer(context);
    timer->setInterval(ms);
    // The timer keeps the handle, as a repetition runs until cancelled whether or not the
    // caller kept it.
    QObject::connect(timer, &QTimer::timeout, timer, [context, timer, handle, task] {
      if (handle->isCancelled() || context->closed()) {
        timer->stop();
        timer->deleteLater();
        return;
      }
      task();
    });
    timer->start();
  });
  return handle;
}

bool QtMainExecutor::onMainThread() const { return QThread::currentThread() == context_->thread(); }

}  // namespace kestrune
