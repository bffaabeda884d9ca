#pragma once
// The model's main thread on the Qt event loop: posted tasks are queued calls on a context
// object of the thread that made the executor, delayed and repeated tasks are QTimers made on
// that thread. Once the executor is gone, nothing posted through it runs. The last reference may
// go on any thread: the Qt objects it made are then deleted on their own thread.

#include <memory>

#include <QObject>
#include <QPointer>

#include "platform/main_executor.hpp"

namespace kestrune {

class QtMainExecutor final : public MainExecutor {
 public:
  // Make it on the thread that runs the event loop.
  QtMainExecutor();
  ~QtMainExecutor() override;

  void post(Task task) override;
  void postAfter(Duration delay, Task task) override;
  std::shared_ptr<WorkItem> every(Duration interval, Task task) override;
  bool onMainThread() const override;

 private:
  // Deleted with the executor; Qt drops queued calls whose context object is gone.
  std::unique_ptr<QObject> context_;
};

}  // namespace kestrune
