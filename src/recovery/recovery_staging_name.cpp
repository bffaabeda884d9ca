/*
 * Builds the names recovered files are written under before publication and recognises leftovers
 * of both forms. The hidden form is the marker, the full UUID text and the suffix; the visible
 * form keeps the final name's stem, cut to fit 255 bytes, then the marker, a 12-character token
 * and the suffix.
 */
#include "recovery/recovery_staging_name.hpp"

#include <algorithm>

#include "platform/ascii_case.hpp"
#include "platform/graphemes.hpp"
#include "platform/path_component.hpp"

namespace kestrune {
namespace {

constexpr std::size_t kMaximumNameBytes = 255;
constexpr std::size_t kTokenLength = 12;

}  // namespace

std::string RecoveryStagingName::name(std::optional<std::string_view> finalName, const Uuid& id) const {
  const std::string text = id.text();
  // The hidden form ignores finalName.
  if (form == Form::hidden) return std::string(kMarker) + text + std::string(kSuffix);
  std::string token;
  // The token is the first 12 non-hyphen characters, lowercased: text beginning "1A2B3C4D-5E6F-"
  // gives "1a2b3c4d5e6f".
  for (char c : text) {
    if (c == '-') continue;
    token += asciiLowercase(c);
    if (token.size() == kTokenLength) break;
  }
  const std::string suffix = std::string(kMarker) + token + std::string(kSuffix);
  std::optional<std::string_view> stem;
  if (finalName) stem = deletingPathExtension(*finalName);
  // The stem gets 255 minus the suffix: 13 marker + 12 token + 8 suffix bytes leave 222.
  return safeStem(stem, static_cast<std::int64_t>(kMaximumNameBytes - suffix.size())) + suffix;
}

std::string RecoveryStagingName::safeStem(std::optional<std::string_view> stem, std::int64_t maximumBytes) {
  std::string cleaned;
  // NUL bytes are dropped and slashes become underscores; leading dots are then stripped so the
  // name never starts with a dot.
  for (char c : stem.value_or(std::string_view{})) {
    if (c == '\0') continue;
    cleaned += c == '/' ? '_' : c;
  }
  const std::size_t dots = cleaned.find_first_not_of('.');
  cleaned.erase(0, dots == std::string::npos ? cleaned.size() : dots);
  std::string copy;
  if (maximumBytes > 0) {
    const auto limit = static_cast<std::uint64_t>(maximumBytes);
    // Only whole grapheme clusters are copied; copying stops at the first that would exceed the
    // budget, and an empty result becomes "Recovered".
    forEachGrapheme(cleaned, [&](std::string_view cluster) {
      if (copy.size() + cluster.size() > limit) return false;
      copy.append(cluster);
      return true;
    });
  }
  return copy.empty() ? std::string("Recovered") : copy;
}

bool RecoveryStagingName::isHiddenStagingName(std::string_view name) {
  if (!name.starts_with(kMarker) || !name.ends_with(kSuffix)) return false;
  if (name.size() <= kMarker.size() + 8) return false;
  if (name.size() < kMarker.size() + kSuffix.size()) return false;
  const std::string_view middle = name.substr(kMarker.size(), name.size() - kMarker.size() - kSuffix.size());
  // The text between marker and suffix must parse as a UUID.
  return Uuid::parse(middle).has_value();
}

bool RecoveryStagingName::isVisibleStagingName(std::string_view name) {
  if (name.starts_with('.') || !name.ends_with(kSuffix)) return false;
  if (name.size() > kMaximumNameBytes) return false;
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  // The last marker is used and must not start the name, so a stem precedes it; the token must be
  // exactly 12 lowercase hex digits.
  const std::size_t marker = name.rfind(kMarker);
  if (marker == std::string_view::npos || marker == 0) return false;
  const std::size_t tokenStart = marker + kMarker.size();
  if (tokenStart + kSuffix.size() > name.size()) return false;
  const std::string_view token = name.substr(tokenStart, name.size() - kSuffix.size() - tokenStart);
  return token.size() == kTokenLength && std::all_of(token.begin(), token.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace kestrune
