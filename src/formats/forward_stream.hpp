#pragma once
// A forward-only byte stream over a reader, filled in large windows so that walking a JPEG's
// compressed data is a scan over memory rather than a read per byte.

#include <cstdint>
#include <optional>

#include "platform/bytes.hpp"
#include "shared/block_reader.hpp"

namespace kestrune {

class HeaderWatcher;

class ForwardStream {
 public:
  static constexpr std::int64_t kChunk = 65536;

  // Reads nothing at or past `limit` (an absolute offset).
  ForwardStream(BlockReader& reader, std::uint64_t start, std::uint64_t limit);
  ForwardStream(const ForwardStream&) = delete;
  ForwardStream& operator=(const ForwardStream&) = delete;

  // The byte at the cursor, without consuming it; none at the end of the stream or once a
  // read has failed.
  std::optional<std::uint8_t> peek();
  // Consumes the byte that peek() just returned.
  void consume() { ++cursor_; }
  // Moves the cursor on by `count`, never past the limit.
  void skip(std::uint64_t count);
  // Consumes everything up to and including the next 0xFF byte; false when the stream ends
  // first. Same effect as peeking and consuming byte by byte, at memchr speed.
  bool consumeThroughNextFF();

  // From now on every filled window is shown to `watcher`, starting with the rest of the
  // current one. The watcher must outlive the stream's use.
  void attach(HeaderWatcher& watcher);

  std::uint64_t start() const { return start_; }
  std::uint64_t limit() const { return limit_; }
  std::uint64_t cursor() const { return cursor_; }
  // The read error that ended the stream, if one did.
  const std::optional<BlockReaderError>& failure() const { return failure_; }

 private:
  void fill();
  bool cursorInBuffer() const { return cursor_ >= bufferBase_ && cursor_ - bufferBase_ < buffer_.size(); }

  BlockReader& reader_;
  const std::uint64_t start_;
  const std::uint64_t limit_;
  Bytes buffer_;
  std::uint64_t bufferBase_;
  std::uint64_t cursor_;
  HeaderWatcher* watcher_ = nullptr;
  std::optional<BlockReaderError> failure_;
};

}  // namespace kestrune
