#pragma once
// A dispatch queue whose tasks run only when the test pumps it, on the test's own thread.

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "platform/dispatch.hpp"

namespace kestrune::testing {

class ManualQueue final : public DispatchQueue {
 public:
  explicit ManualQueue(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  void async(Task task) override {
    std::lock_guard guard(mutex_);
    tasks_.push_back(std::move(task));
  }
  using DispatchQueue::async;
  void asyncAfter(Duration, Task task) override { async(std::move(task)); }

  // Runs tasks, including those they queue, until none is left; `afterEach` sees every task end.
  int runAll(const std::function<void()>& afterEach = {}) {
    int ran = 0;
    for (;;) {
      Task next;
      {
        std::lock_guard guard(mutex_);
        if (tasks_.empty()) return ran;
        next = std::move(tasks_.front());
        tasks_.pop_front();
      }
      next();
      ++ran;
      if (afterEach) afterEach();
    }
  }

 private:
  const std::string label_;
  std::mutex mutex_;
  std::deque<Task> tasks_;
};

}  // namespace kestrune::testing
