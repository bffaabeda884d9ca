#include "formats/forward_stream.hpp"

#include <algorithm>
#include <cstring>

#include "formats/header_watcher.hpp"

namespace kestrune {

ForwardStream::ForwardStream(BlockReader& reader, std::uint64_t start, std::uint64_t limit)
    : reader_(reader),
      lender_(dynamic_cast<LendingReader*>(&reader)),
      start_(start),
      limit_(limit),
      bufferBase_(start),
      cursor_(start) {}

void ForwardStream::fill() {
  if (failure_ || limit_ <= cursor_) return;
  const std::uint64_t wanted = std::min<std::uint64_t>(limit_ - cursor_, kChunk);
  if (lender_ != nullptr) {
    auto loan = lender_->lend(cursor_, static_cast<std::int64_t>(wanted));
    if (!loan) {
      // A failed read ends the stream; the window stays as it was.
      failure_ = std::move(loan.error());
      return;
    }
    lent_ = std::move(loan->owner);
    owned_ = Bytes();
    window_ = loan->bytes;
  } else {
    auto bytes = reader_.read(cursor_, static_cast<std::int64_t>(wanted));
    if (!bytes) {
      failure_ = std::move(bytes.error());
      return;
    }
    lent_.reset();
    owned_ = std::move(*bytes);
    window_ = owned_;
  }
  // A reader that hands back more than asked must not let the stream see past its limit.
  if (window_.size() > wanted) window_ = window_.first(static_cast<std::size_t>(wanted));
  bufferBase_ = cursor_;
  if (watcher_ != nullptr) watcher_->feed(window_, bufferBase_);
}

std::optional<std::uint8_t> ForwardStream::peekAfterFill() {
  if (failure_) return std::nullopt;
  if (cursor_ >= bufferBase_ && cursor_ - bufferBase_ >= window_.size()) fill();
  if (failure_ || !cursorInBuffer()) return std::nullopt;
  return window_[static_cast<std::size_t>(cursor_ - bufferBase_)];
}

void ForwardStream::skip(std::uint64_t count) {
  cursor_ = (count >= limit_ - std::min(limit_, cursor_)) ? std::max(cursor_, limit_) : cursor_ + count;
}

bool ForwardStream::consumeThroughNextFF() {
  // Each pass either finds the byte or moves the cursor to the end of the window, so the
  // next peek fills the following window: at most one pass per window up to the limit.
  for (ByteView rest = available(); !rest.empty(); rest = available()) {
    if (const void* found = std::memchr(rest.data(), 0xFF, rest.size())) {
      cursor_ += static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(found) - rest.data()) + 1;
      return true;
    }
    cursor_ += rest.size();
  }
  return false;
}

void ForwardStream::attach(HeaderWatcher& watcher) {
  watcher_ = &watcher;
  if (cursorInBuffer()) {
    const auto offset = static_cast<std::size_t>(cursor_ - bufferBase_);
    watcher.feed(window_.subspan(offset), cursor_);
  }
}

}  // namespace kestrune
