#pragma once
// A gate that threads block at until the test opens it. The test can wait until a given
// number of threads are actually blocked there, so tests that need a stuck read never
// have to sleep and hope.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace kestrune::testing {

class Gate {
 public:
  static std::shared_ptr<Gate> make() { return std::make_shared<Gate>(); }

  // Blocks until the gate is open; returns at once once it is.
  void pass();
  // Opens the gate for good and lets every blocked thread through.
  void open();
  bool isOpen() const;

  // Threads blocked at the gate now, and threads that ever blocked at it.
  std::size_t waiting() const;
  std::size_t arrivals() const;

  // Waits until at least `count` threads are blocked at the gate; false if the safety
  // time-out passed first.
  bool waitForWaiting(std::size_t count, std::chrono::milliseconds safety = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool open_ = false;
  std::size_t waiting_ = 0;
  std::size_t arrivals_ = 0;
};

}  // namespace kestrune::testing
