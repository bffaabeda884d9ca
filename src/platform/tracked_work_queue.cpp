/*
 * Tracks work on a serial queue. async() raises a shared counter before queuing, and each task
 * lowers it when it ends, so hasOutstandingWork() reports true from the call until the task has
 * finished.
 */
#include "platform/tracked_work_queue.hpp"

namespace kestrune {

void TrackedWorkQueue::Counter::increment() {
  std::lock_guard guard(lock);
  ++outstanding;
}

void TrackedWorkQueue::Counter::decrement() {
  std::lock_guard guard(lock);
  --outstanding;
}

bool TrackedWorkQueue::Counter::positive() const {
  std::lock_guard guard(lock);
  return outstanding > 0;
}

TrackedWorkQueue::TrackedWorkQueue(std::string label, QualityOfService qos)
    : counter_(std::make_shared<Counter>()), queue_(std::move(label), qos) {}

void TrackedWorkQueue::async(Task work) {
  counter_->increment();
  // The block holds its own shared_ptr copy, so the counter outlives the queue object.
  queue_.async([counter = counter_, work = std::move(work)] {
    // Lowered even if the work throws, though a throwing task ends the process anyway.
    const Lowering lowering{*counter};
    work();
  });
}

bool TrackedWorkQueue::hasOutstandingWork() const { return counter_->positive(); }

}  // namespace kestrune
