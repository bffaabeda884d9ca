#pragma once
// Case of the ASCII letters only, whatever the process locale. Extensions, tokens and markers
// are compared this way: the C library's tolower follows the locale (under a Turkish one "I"
// need not become "i"; under a single-byte one the bytes of UTF-8 text count as letters), and
// every byte but A-Z and a-z must pass through unchanged.

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune {

constexpr char asciiLowercase(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char asciiUppercase(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string asciiLowercased(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = asciiLowercase(c);
  return out;
}

inline std::string asciiUppercased(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = asciiUppercase(c);
  return out;
}

constexpr bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLowercase(a[i]) != asciiLowercase(b[i])) return false;
  }
  return true;
}

}  // namespace kestrune
