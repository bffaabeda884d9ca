#include "platform/path_component.hpp"

#include <algorithm>

#include "platform/graphemes.hpp"

namespace kestrune {
namespace {

bool isKept(std::string_view cluster) {
  if (cluster.size() != 1) return false;
  const char c = cluster.front();
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool isAlphanumeric(char c) { return c != '-' && c != '_'; }

bool isASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0x80U) == 0; });
}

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

namespace PathSanitizer {

std::string sanitize(std::string_view text, std::int64_t limit) {
  const std::size_t wanted = limit <= 0 ? 0 : static_cast<std::size_t>(limit);
  std::string cleaned;
  if (wanted == 0) return cleaned;
  bool inReplacedRun = false;
  const auto visit = [&](std::string_view cluster) {
    if (isKept(cluster)) {
      // Leading "-" would be trimmed anyway; dropping it here keeps `cleaned` trimmed at the front.
      if (cleaned.empty() && cluster.front() == '-') {
        inReplacedRun = false;
        return true;
      }
      if (inReplacedRun && !cleaned.empty()) cleaned += '_';
      inReplacedRun = false;
      cleaned += cluster.front();
      // Once a letter or digit sits at index limit-1 or later, trailing trimming can no longer
      // reach into the first `limit` characters, so the rest of the text cannot change the result.
      return !(isAlphanumeric(cluster.front()) && cleaned.size() >= wanted);
    }
    inReplacedRun = true;
    return true;
  };
  if (isASCII(text)) {
    // Each byte is a character of its own, but for a CR LF pair, which is one; either way it
    // is replaced, and a run of replaced characters becomes one "_" however it is split.
    for (std::size_t i = 0; i < text.size() && visit(text.substr(i, 1)); ++i) {
    }
  } else {
    forEachGrapheme(text, visit);
  }
  while (!cleaned.empty() && !isAlphanumeric(cleaned.back())) cleaned.pop_back();
  if (cleaned.size() > wanted) cleaned.resize(wanted);
  return cleaned;
}

std::string component(std::string_view text, std::string_view fallback, std::int64_t maxLength) {
  const std::int64_t limit = std::max<std::int64_t>(maxLength, 1);
  if (std::string cleaned = sanitize(text, limit); !cleaned.empty()) return cleaned;
  if (std::string cleaned = sanitize(fallback, limit); !cleaned.empty()) return cleaned;
  return std::string("Recovered").substr(0, static_cast<std::size_t>(std::min<std::int64_t>(limit, 9)));
}

}  // namespace PathSanitizer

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

}  // namespace kestrune
