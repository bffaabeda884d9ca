#include "platform/graphemes.hpp"

#include <unicode/ubrk.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace kestrune {
namespace {

// ICU indexes with 32-bit integers and each boundary list costs memory, so long texts are
// segmented slice by slice; the last cluster of a slice is carried into the next one so a
// cluster is never split at a slice edge.
constexpr std::size_t kSliceBytes = std::size_t{1} << 16;

bool isContinuationByte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0U) == 0x80U; }

struct BreakIteratorCloser {
  void operator()(UBreakIterator* iterator) const { ubrk_close(iterator); }
};
struct TextCloser {
  void operator()(UText* text) const { utext_close(text); }
};

// Opening a character break iterator builds it from its rules, which costs many times more than
// segmenting a file name: each thread keeps one and points it at each new text.
UBreakIterator* characterBreaks(UErrorCode& status) {
  thread_local std::unique_ptr<UBreakIterator, BreakIteratorCloser> iterator;
  if (!iterator) iterator.reset(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
  return iterator.get();
}

// Byte offsets (relative to the slice) of the cluster boundaries after 0, at most `wanted` of
// them. Falls back to code-point boundaries when ICU cannot segment (missing data), so the
// answer is never worse than a code-point count.
std::vector<std::size_t> boundaries(std::string_view slice, std::size_t wanted) {
  std::vector<std::size_t> result;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, TextCloser> text(
      utext_openUTF8(nullptr, slice.data(), static_cast<std::int64_t>(slice.size()), &status));
  UBreakIterator* iterator = nullptr;
  if (U_SUCCESS(status)) {
    iterator = characterBreaks(status);
    if (U_SUCCESS(status) && iterator != nullptr) ubrk_setUText(iterator, text.get(), &status);
  }
  if (U_SUCCESS(status) && iterator != nullptr) {
    for (std::int32_t next = ubrk_next(iterator); next != UBRK_DONE && result.size() < wanted;
         next = ubrk_next(iterator)) {
      result.push_back(static_cast<std::size_t>(next));
    }
    return result;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(slice.data());
  const auto length = static_cast<std::int32_t>(slice.size());
  std::int32_t offset = 0;
  while (offset < length && result.size() < wanted) {
    UChar32 ignored = 0;
    U8_NEXT(bytes, offset, length, ignored);
    result.push_back(static_cast<std::size_t>(offset));
  }
  return result;
}

struct Walk {
  std::size_t count = 0;
  std::size_t endByte = 0;  // end of the last counted cluster
};

// ASCII text, which nearly every name on a card is, needs no segmentation: every byte is a
// character of its own except a carriage return followed by a line feed, which is one.
bool isASCII(std::string_view text) {
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0x80U) != 0) return false;
  }
  return true;
}

Walk walkASCII(std::string_view text, std::size_t limit, const std::function<bool(std::string_view)>* visit) {
  Walk walked;
  std::size_t position = 0;
  while (position < text.size() && walked.count < limit) {
    const std::size_t length =
        text[position] == '\r' && position + 1 < text.size() && text[position + 1] == '\n' ? 2 : 1;
    ++walked.count;
    walked.endByte = position + length;
    if (visit != nullptr && !(*visit)(text.substr(position, length))) return walked;
    position += length;
  }
  return walked;
}

Walk walk(std::string_view utf8, std::size_t limit, const std::function<bool(std::string_view)>* visit = nullptr) {
  if (isASCII(utf8)) return walkASCII(utf8, limit, visit);
  Walk walked;
  std::size_t position = 0;
  while (position < utf8.size() && walked.count < limit) {
    std::size_t length = std::min(kSliceBytes, utf8.size() - position);
    const bool last = position + length == utf8.size();
    if (!last) {
      // Cut at a code-point start; a sequence is at most four bytes long.
      std::size_t backed = 0;
      while (backed < 3 && length > 1 && isContinuationByte(utf8[position + length])) {
        --length;
        ++backed;
      }
    }
    const std::string_view slice = utf8.substr(position, length);
    // One extra boundary tells whether the slice's last cluster must be carried over.
    const std::size_t wanted = std::min(limit - walked.count, kSliceBytes) + 1;
    std::vector<std::size_t> found = boundaries(slice, wanted);
    if (!last && found.size() > 1 && found.back() == slice.size()) found.pop_back();
    std::size_t taken = std::min(found.size(), limit - walked.count);
    if (taken == 0) break;  // cannot happen for a non-empty slice; guards the loop
    if (visit != nullptr) {
      std::size_t start = 0;
      for (std::size_t i = 0; i < taken; ++i) {
        ++walked.count;
        walked.endByte = position + found[i];
        if (!(*visit)(slice.substr(start, found[i] - start))) return walked;
        start = found[i];
      }
      position = walked.endByte;
      continue;
    }
    walked.count += taken;
    walked.endByte = position + found[taken - 1];
    position = walked.endByte;
  }
  return walked;
}

// Rewrites ill-formed sequences as U+FFFD; well-formed text comes back unchanged.
std::string wellFormed(std::string_view utf8) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
  std::string out;
  out.reserve(utf8.size());
  std::size_t offset = 0;
  while (offset < utf8.size()) {
    const std::size_t chunk = std::min<std::size_t>(utf8.size() - offset, INT32_MAX);
    const auto length = static_cast<std::int32_t>(chunk);
    std::int32_t index = 0;
    while (index < length) {
      const std::int32_t start = index;
      UChar32 point = 0;
      U8_NEXT(bytes + offset, index, length, point);
      if (point < 0) {
        out += "\xEF\xBF\xBD";
      } else {
        out.append(utf8.substr(offset + static_cast<std::size_t>(start), static_cast<std::size_t>(index - start)));
      }
    }
    offset += chunk;
  }
  return out;
}

}  // namespace

std::size_t countGraphemes(std::string_view utf8) { return walk(utf8, SIZE_MAX).count; }

void forEachGrapheme(std::string_view utf8, const std::function<bool(std::string_view)>& visit) {
  walk(utf8, SIZE_MAX, &visit);
}

std::string prefixGraphemes(std::string_view utf8, std::size_t maxGraphemes) {
  if (maxGraphemes == 0) return {};
  return wellFormed(utf8.substr(0, walk(utf8, maxGraphemes).endByte));
}

}  // namespace kestrune
