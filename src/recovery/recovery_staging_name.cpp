#include "recovery/recovery_staging_name.hpp"

#include <algorithm>

#include "platform/ascii_case.hpp"
#include "platform/graphemes.hpp"

namespace kestrune {
namespace {

constexpr std::size_t kMaximumNameBytes = 255;
constexpr std::size_t kTokenLength = 12;

std::string_view lastComponent(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  const std::size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

std::size_t extensionDot(std::string_view name) {
  const std::string_view last = lastComponent(name);
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == last.size()) return std::string_view::npos;
  return static_cast<std::size_t>(last.data() - name.data()) + dot;
}

}  // namespace

std::string_view pathExtension(std::string_view name) {
  const std::size_t dot = extensionDot(name);
  if (dot == std::string_view::npos) return {};
  std::string_view rest = name.substr(dot + 1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  return rest;
}

std::string_view deletingPathExtension(std::string_view name) {
  const std::size_t dot = extensionDot(name);
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

std::string RecoveryStagingName::name(std::optional<std::string_view> finalName, const Uuid& id) const {
  const std::string text = id.text();
  if (form == Form::hidden) return std::string(kMarker) + text + std::string(kSuffix);
  std::string token;
  for (char c : text) {
    if (c == '-') continue;
    token += asciiLowercase(c);
    if (token.size() == kTokenLength) break;
  }
  const std::string suffix = std::string(kMarker) + token + std::string(kSuffix);
  std::optional<std::string_view> stem;
  if (finalName) stem = deletingPathExtension(*finalName);
  return safeStem(stem, static_cast<std::int64_t>(kMaximumNameBytes - suffix.size())) + suffix;
}

std::string RecoveryStagingName::safeStem(std::optional<std::string_view> stem, std::int64_t maximumBytes) {
  std::string cleaned;
  for (char c : stem.value_or(std::string_view{})) {
    if (c == '\0') continue;
    cleaned += c == '/' ? '_' : c;
  }
  const std::size_t dots = cleaned.find_first_not_of('.');
  cleaned.erase(0, dots == std::string::npos ? cleaned.size() : dots);
  std::string copy;
  if (maximumBytes > 0) {
    const auto limit = static_cast<std::uint64_t>(maximumBytes);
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
  return Uuid::parse(middle).has_value();
}

bool RecoveryStagingName::isVisibleStagingName(std::string_view name) {
  if (name.starts_with('.') || !name.ends_with(kSuffix)) return false;
  if (name.size() > kMaximumNameBytes) return false;
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  const std::size_t marker = name.rfind(kMarker);
  if (marker == std::string_view::npos || marker == 0) return false;
  const std::size_t tokenStart = marker + kMarker.size();
  if (tokenStart + kSuffix.size() > name.size()) return false;
  const std::string_view token = name.substr(tokenStart, name.size() - kSuffix.size() - tokenStart);
  return token.size() == kTokenLength &&
         std::all_of(token.begin(), token.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace kestrune
