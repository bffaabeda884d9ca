#pragma once

// Orderings the thread sanitizer cannot see. Qt's event queue and libvips's worker pool pass work
// between threads under futex-based locks inside libraries that are not built with the
// sanitizer, so it would take the hand-over for a race. `handOver(token)` on the giving thread
// and `takeOver(token)` on the receiving one state the order those locks already guarantee.
// Outside a thread-sanitized build both do nothing.

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace kestrune {

// Everything this thread did so far comes before whatever follows a later takeOver(token).
inline void handOver([[maybe_unused]] const void* token) noexcept {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(const_cast<void*>(token));
#endif
}

inline void takeOver([[maybe_unused]] const void* token) noexcept {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(const_cast<void*>(token));
#endif
}

// A callback a library runs on its own threads, one at a time: it takes over what the last
// holder handed over, and hands over in turn when it returns.
class HandOverScope {
 public:
  explicit HandOverScope(const void* token) noexcept : token_(token) { takeOver(token_); }
  ~HandOverScope() { handOver(token_); }
  HandOverScope(const HandOverScope&) = delete;
  HandOverScope& operator=(const HandOverScope&) = delete;

 private:
  const void* token_;
};

}  // namespace kestrune
