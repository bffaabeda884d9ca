#include "formats/forward_stream.hpp"

#include <algorithm>
#include <cstring>

#include "formats/header_watcher.hpp"

namespace kestrune {

ForwardStream::ForwardStream(BlockReader& reader, std::uint64_t start, std::uint64_t limit)
    : reader_(reader), start_(start), limit_(limit), bufferBase_(start), cursor_(start) {}

void ForwardStream::fill() {
  if (failure_ || limit_ <= cursor_) return;
  const std::uint64_t wanted = std::min<std::uint64_t>(limit_ - cursor_, kChunk);
  auto bytes = reader_.read(cursor_, static_cast<std::int64_t>(wanted));
  if (!bytes) {
    // A failed read ends the stream; the buffer stays as it was.
    failure_ = std::move(bytes.error());
    return;
  }
  // A reader that hands back more than asked must not let the stream see past its limit.
  if (bytes->size() > wanted) bytes->resize(static_cast<std::size_t>(wanted));
  buffer_ = std::move(*bytes);
  bufferBase_ = cursor_;
  if (watcher_ != nullptr) watcher_->feed(buffer_, bufferBase_);
}

std::optional<std::uint8_t> ForwardStream::peek() {
  if (failure_) return std::nullopt;
  if (cursor_ >= bufferBase_ && cursor_ - bufferBase_ >= buffer_.size()) fill();
  if (failure_ || !cursorInBuffer()) return std::nullopt;
  return buffer_[static_cast<std::size_t>(cursor_ - bufferBase_)];
}

void ForwardStream::skip(std::uint64_t count) {
  cursor_ = (count >= limit_ - std::min(limit_, cursor_)) ? std::max(cursor_, limit_) : cursor_ + count;
}

bool ForwardStream::consumeThroughNextFF() {
  // Each pass either finds the byte or moves the cursor to the end of the window, so the
  // next peek fills the following window: at most one pass per window up to the limit.
  while (peek()) {
    const auto offset = static_cast<std::size_t>(cursor_ - bufferBase_);
    const std::uint8_t* from = buffer_.data() + offset;
    const std::size_t remaining = buffer_.size() - offset;
    if (const void* found = std::memchr(from, 0xFF, remaining)) {
      cursor_ += static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(found) - from) + 1;
      return true;
    }
    cursor_ = bufferBase_ + buffer_.size();
  }
  return false;
}

void ForwardStream::attach(HeaderWatcher& watcher) {
  watcher_ = &watcher;
  if (cursorInBuffer()) {
    const auto offset = static_cast<std::size_t>(cursor_ - bufferBase_);
    watcher.feed(ByteView(buffer_).subspan(offset), cursor_);
  }
}

}  // namespace kestrune
