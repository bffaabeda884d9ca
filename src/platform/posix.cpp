#include "platform/posix.hpp"

#include <cstring>

namespace kestrune::posix {

std::string errorText(int code) {
  char buffer[256];
  // GNU strerror_r returns a pointer that may or may not be the buffer.
  const char* text = ::strerror_r(code, buffer, sizeof buffer);
  return text ? std::string(text) : std::string("Unknown error ") + std::to_string(code);
}

}  // namespace kestrune::posix
