#pragma once
// The main thread never blocks in a durable write (fsync, syncfs) or a call over the session
// bus: a slow disk or a desktop service that does not answer would freeze every window for as
// long. Checked, together with the model's deadlock rule, in builds configured with
// KESTRUNE_MAIN_THREAD_RULES (every build the tests run in; a release build may leave them out):
// the thread that runs the main loop is marked, and each such call asks whether it is on it.

#include <string_view>

namespace kestrune::blocking_rule {

// Whether the main-thread rules are checked in this build. The switch reaches blocking_rule.cpp
// alone, so turning it on or off rebuilds that one file.
extern const bool kChecked;

// The calling thread runs the main loop from now on.
void markMainThread() noexcept;

// Marks the calling thread as the main thread for the life of the object (a manually pumped
// main thread while it runs its tasks, a test acting as the main thread).
class MainThreadScope {
 public:
  MainThreadScope() noexcept;
  ~MainThreadScope();
  MainThreadScope(const MainThreadScope&) = delete;
  MainThreadScope& operator=(const MainThreadScope&) = delete;

 private:
  bool previous_;
};

// When checked: prints what blocked and stops the process when called on the main thread.
void requireOffMain(std::string_view what);

}  // namespace kestrune::blocking_rule
