#pragma once
// FIFOs put where a file is expected. An opener that waits on one would hang its test for
// ever, so the call runs on a thread of its own with a bounded wait; a call still waiting
// then is released by opening and closing the FIFO's writing end, and the test fails instead
// of hanging.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <utility>

namespace kestrune::testing {

// Makes a FIFO at `path`; false when the system refuses.
inline bool makeFifo(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

// Runs `call` and returns its result with whether it came back within `limit` by itself.
template <class Call>
auto withoutWaitingOn(const std::filesystem::path& fifo, Call&& call,
                      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  using Result = decltype(call());
  std::packaged_task<Result()> task(std::forward<Call>(call));
  auto future = task.get_future();
  std::thread worker(std::move(task));
  bool prompt = future.wait_for(limit) == std::future_status::ready;
  while (future.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    // With a reader waiting, a non-blocking open for writing succeeds and lets it go on; the
    // close then gives it an end of file.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  worker.join();
  return std::pair<Result, bool>(future.get(), prompt);
}

}  // namespace kestrune::testing
