/*
 * Tracks, per thread, whether that thread counts as the main thread, and aborts a blocking call
 * made on it when the build checks the rule.
 */
#include "platform/blocking_rule.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kestrune::blocking_rule {

const bool kChecked = KESTRUNE_MAIN_THREAD_RULES != 0;

namespace {
thread_local bool isMainThread = false;
}  // namespace

void markMainThread() noexcept { isMainThread = true; }

// Keeps the earlier flag, so a nested scope, or one on an already marked thread, leaves the flag
// unchanged when it ends.
MainThreadScope::MainThreadScope() noexcept : previous_(isMainThread) { isMainThread = true; }

MainThreadScope::~MainThreadScope() { isMainThread = previous_; }

void requireOffMain(std::string_view what) {
  if (!kChecked || !isMainThread) return;
  const std::string text(what);
  std::fprintf(stderr, "kestrune blocking rule: the main thread blocked in %s\n", text.c_str());
  std::abort();
}

}  // namespace kestrune::blocking_rule
