#pragma once
// 128-bit universally unique identifiers.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace kestrune {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // getrandom(2) as the system offers it; tests substitute failing or partial versions.
  using GetRandom = std::function<ssize_t(void* buffer, std::size_t length, unsigned int flags)>;

  // A version 4 (random), variant 1 identifier. Stops the process when the system has no
  // randomness to give: an identifier that is not unique would merge unrelated records.
  static Uuid random();
  static Uuid random(const GetRandom& getrandom);

  // Canonical form: upper-case hexadecimal in groups of 8-4-4-4-12.
  std::string text() const;

  // Exactly 36 characters: hyphens at offsets 8, 13, 18 and 23, hexadecimal digits of
  // either case everywhere else. No braces, no "urn:uuid:" prefix, no surrounding space.
  static std::optional<Uuid> parse(std::string_view text);

  // Two word compares instead of a library call: ids are compared on every catalog lookup.
  friend bool operator==(const Uuid& a, const Uuid& b) noexcept {
    return std::memcmp(a.bytes.data(), b.bytes.data(), sizeof a.bytes) == 0;
  }
  friend std::strong_ordering operator<=>(const Uuid&, const Uuid&) = default;
};

}  // namespace kestrune

template <>
struct std::hash<kestrune::Uuid> {
  std::size_t operator()(const kestrune::Uuid& uuid) const noexcept;
};
