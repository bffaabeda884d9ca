#include "platform/posix.hpp"

#include <cstring>

namespace kestrune::posix {

std::string errorText(int code) {
  char buffer[256];
  // GNU strerror_r returns a pointer that may or may not be the buffer.
  const char* text = ::strerror_r(code, buffer, sizeof buffer);
  return text ? std::string(text) : std::string("Unknown error ") + std::to_string(code);
}

std::expected<RegularFile, RegularFileRefusal> openRegularFile(int directoryFD, const char* path, int flags) {
  return openRegularFile(
      flags, [&](int all) { return ::openat(directoryFD, path, all); },
      [](int fd, struct stat* status) { return ::fstat(fd, status); });
}

}  // namespace kestrune::posix
