#include "formats/header_watcher.hpp"

#include <algorithm>

#include "formats/file_signature.hpp"

namespace kestrune {

HeaderWatcher::HeaderWatcher() : span_(static_cast<std::size_t>(Signatures::maxMagicSpan())) {
  // Reserved once so that feeding never allocates.
  carry_.reserve(span_);
  window_.reserve(2 * span_);
}

void HeaderWatcher::feed(ByteView bytes, std::uint64_t base) {
  if (hit_ || bytes.empty()) return;
  const bool contiguous = started_ && base == nextBase_ && carry_.size() <= base;
  const std::size_t carried = contiguous ? carry_.size() : 0;
  if (!contiguous) carry_.clear();

  started_ = true;
  if (bytes.size() > UINT64_MAX - base) {
    // Nothing can follow such a feed; the next one is treated as a jump.
    started_ = false;
  } else {
    nextBase_ = base + bytes.size();
  }
  examine(bytes, base, carried);
  if (!hit_) keepCarry(bytes, carried);
}

void HeaderWatcher::examine(ByteView bytes, std::uint64_t base, std::size_t carried) {
  // The examined bytes are the carry followed by `bytes`, starting at `first`.
  const std::uint64_t first = base - carried;
  const std::uint64_t total = carried + bytes.size();
  std::uint64_t rel = (kSector - first % kSector) % kSector;
  for (; rel <= total && total - rel >= span_; rel += kSector) {
    const FileSignature* match = nullptr;
    if (rel < carried) {
      // The candidate begins in the carry: assemble its span from both parts.
      const std::size_t fromCarry = carried - static_cast<std::size_t>(rel);
      window_.assign(carry_.end() - static_cast<std::ptrdiff_t>(fromCarry), carry_.end());
      window_.insert(window_.end(), bytes.begin(),
                     bytes.begin() + static_cast<std::ptrdiff_t>(span_ - std::min(span_, fromCarry)));
      match = Signatures::firstMatch(window_, 0);
    } else {
      match = Signatures::firstMatch(bytes, static_cast<std::size_t>(rel - carried));
    }
    if (match != nullptr) {
      hit_ = first + rel;
      return;
    }
  }
}

void HeaderWatcher::keepCarry(ByteView bytes, std::size_t carried) {
  const std::size_t keep = span_ - 1;
  if (bytes.size() >= keep) {
    carry_.assign(bytes.end() - static_cast<std::ptrdiff_t>(keep), bytes.end());
    return;
  }
  // A feed shorter than the carry: keep the tail of the old carry in front of it.
  const std::size_t fromOld = std::min(carried, keep - bytes.size());
  window_.assign(carry_.end() - static_cast<std::ptrdiff_t>(fromOld), carry_.end());
  window_.insert(window_.end(), bytes.begin(), bytes.end());
  carry_.swap(window_);
}

}  // namespace kestrune
