#pragma once
// Small helpers around system calls that the whole system shares.

#include <cerrno>
#include <string>
#include <type_traits>

namespace kestrune::posix {

// Repeats a system call while it fails with EINTR; returns its last result, errno intact.
template <class F>
auto retryEINTR(F&& call) -> decltype(call()) {
  for (;;) {
    auto result = call();
    if (result == static_cast<decltype(result)>(-1) && errno == EINTR) continue;
    return result;
  }
}

// The system's text for an errno value (thread-safe strerror).
std::string errorText(int code);

}  // namespace kestrune::posix
