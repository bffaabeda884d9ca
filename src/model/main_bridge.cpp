/*
 * The deadlock rule's checks and the counting lock behind them. ModelMutex keeps a per-thread
 * count of the model locks the thread holds. MainBridge::sync reads that count to stop a worker
 * that waits on the main thread while holding a lock.
 */
#include "model/main_bridge.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kestrune {

namespace deadlock_rule {

namespace {
thread_local int locksHeld = 0;
}  // namespace

void violated(std::string_view what) {
  const std::string text(what);
  std::fprintf(stderr, "kestrune deadlock rule: %s\n", text.c_str());
  std::abort();
}

int modelLocksHeld() noexcept { return locksHeld; }

void requireOffMain(const MainExecutor& main, std::string_view what) {
  if (kChecked && main.onMainThread()) violated(what);
}

}  // namespace deadlock_rule

void ModelMutex::lock() {
  mutex_.lock();
  if (deadlock_rule::kChecked) ++deadlock_rule::locksHeld;
}

void ModelMutex::unlock() {
  // Counted down before the release and up after the take, so the count never includes a lock the
  // thread does not hold.
  if (deadlock_rule::kChecked) --deadlock_rule::locksHeld;
  mutex_.unlock();
}

bool ModelMutex::try_lock() {
  if (!mutex_.try_lock()) return false;
  if (deadlock_rule::kChecked) ++deadlock_rule::locksHeld;
  return true;
}

MainBridge::MainBridge(std::shared_ptr<MainExecutor> main) : main_(std::move(main)) {}

void MainBridge::close() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  // Waiters check closed again under the mutex, so notifying after releasing it loses no wake-up.
  state_->changed.notify_all();
}

}  // namespace kestrune
