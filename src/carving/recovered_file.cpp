/*
 * Maps each record origin to and from its stored raw text, and builds the name a record is offered
 * under. Decoding walks the three cases in order and compares each case's raw value, so rawValue
 * is the single source of that text in both directions. suggestedName builds into a fresh string
 * through appendSuggestedName.
 */
#include "carving/recovered_file.hpp"

#include <array>
#include <charconv>
#include <cstdint>

namespace kestrune {

namespace {

constexpr std::array<RecoveredFileOrigin, 3> kAllOrigins{
    RecoveredFileOrigin::carved, RecoveredFileOrigin::listedDeleted, RecoveredFileOrigin::listedLive};

}  // namespace

std::string_view rawValue(RecoveredFileOrigin origin) {
  switch (origin) {
    case RecoveredFileOrigin::carved:
      return "carved";
    case RecoveredFileOrigin::listedDeleted:
      return "listedDeleted";
    case RecoveredFileOrigin::listedLive:
      return "listedLive";
  }
  return {};
}

std::optional<RecoveredFileOrigin> recoveredFileOriginFromRawValue(std::string_view raw) {
  for (const RecoveredFileOrigin origin : kAllOrigins) {
    if (rawValue(origin) == raw) return origin;
  }
  return std::nullopt;
}

std::span<const RecoveredFileOrigin> allRecoveredFileOrigins() { return kAllOrigins; }

std::string RecoveredFile::suggestedName() const {
  std::string name;
  appendSuggestedName(name);
  return name;
}

void RecoveredFile::appendSuggestedName(std::string& out) const {
  if (originalName && !originalName->empty()) {
    out += *originalName;
    return;
  }
  // Zero-padded to five characters, a sign included, as printf's %05d pads.
  const bool negative = index < 0;
  // Negating in unsigned arithmetic gives the magnitude even for the smallest int64, whose
  // negation as a signed value would overflow.
  const std::uint64_t magnitude =
      negative ? std::uint64_t{0} - static_cast<std::uint64_t>(index) : static_cast<std::uint64_t>(index);
  std::array<char, 24> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), magnitude).ptr;
  const std::size_t length = static_cast<std::size_t>(end - digits.data());
  // The minus sign takes one of the five places: index -7 gives "IMG_-0007", index 42 gives
  // "IMG_00042", and 123456 keeps all six digits.
  const std::size_t width = negative ? 4 : 5;
  out += "IMG_";
  if (negative) out += '-';
  if (length < width) out.append(width - length, '0');
  out.append(digits.data(), length);
  out += '.';
  out += ext;
}

}  // namespace kestrune
