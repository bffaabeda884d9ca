#include "ui/qt_main_executor.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <QThread>
#include <QTimer>

namespace kestrune {

namespace {

// QTimer counts whole milliseconds in an int; a negative delay runs at once, a huge one waits
// as long as a timer can.
int timerMilliseconds(Duration delay) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
  return static_cast<int>(std::clamp<std::int64_t>(ms, 0, std::numeric_limits<int>::max()));
}

}  // namespace

QtMainExecutor::QtMainExecutor() : context_(std::make_unique<QObject>()) {}

QtMainExecutor::~QtMainExecutor() = default;

void QtMainExecutor::post(Task task) {
  QMetaObject::invokeMethod(
      context_.get(), [task = std::move(task)] { task(); }, Qt::QueuedConnection);
}

void QtMainExecutor::postAfter(Duration delay, Task task) {
  const int ms = timerMilliseconds(delay);
  QObject* context = context_.get();
  // The timer must be started on the main thread; the hop costs one queued call.
  post([context, ms, task = std::move(task)]() mutable {
    QTimer::singleShot(ms, context, [task = std::move(task)] { task(); });
  });
}

std::shared_ptr<WorkItem> QtMainExecutor::every(Duration interval, Task task) {
  auto handle = std::make_shared<WorkItem>([] {});
  const int ms = std::max(1, timerMilliseconds(interval));
  QObject* context = context_.get();
  post([context, ms, handle, task = std::move(task)]() mutable {
    auto* timer = new QTimer(context);
    timer->setInterval(ms);
    // The timer keeps the handle, as a repetition runs until cancelled whether or not the
    // caller kept it.
    QObject::connect(timer, &QTimer::timeout, timer, [timer, handle, task] {
      if (handle->isCancelled()) {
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
