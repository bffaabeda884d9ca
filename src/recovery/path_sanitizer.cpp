#include "recovery/path_sanitizer.hpp"

#include "platform/graphemes.hpp"

#include <algorithm>

namespace kestrune::PathSanitizer {
namespace {

bool isKept(std::string_view cluster) {
  if (cluster.size() != 1) return false;
  const char c = cluster.front();
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool isAlphanumeric(char c) { return c != '-' && c != '_'; }

}  // namespace

std::string sanitize(std::string_view text, std::int64_t limit) {
  const std::size_t wanted = limit <= 0 ? 0 : static_cast<std::size_t>(limit);
  std::string cleaned;
  if (wanted == 0) return cleaned;
  bool inReplacedRun = false;
  forEachGrapheme(text, [&](std::string_view cluster) {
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
  });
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

}  // namespace kestrune::PathSanitizer
