#pragma once
// A forward-only byte stream over a reader, filled in large windows so that walking a JPEG's
// compressed data is a scan over memory rather than a read per byte.

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/bytes.hpp"
#include "shared/block_reader.hpp"

namespace kestrune {

class HeaderWatcher;

// A reader that may hand out bytes it already holds instead of copying them. A loan obeys
// every rule of read() at the same offset and count (checks, charges, failures); only the
// copy is saved.
class LendingReader {
 public:
  struct Loan {
    std::shared_ptr<const Bytes> owner;  // keeps `bytes` alive
    ByteView bytes;
    std::size_t size() const { return bytes.size(); }
  };

  virtual ~LendingReader() = default;
  virtual BlockReadResult<Loan> lend(std::uint64_t at, std::int64_t count) = 0;
};

class ForwardStream {
 public:
  static constexpr std::int64_t kChunk = 65536;

  // Reads nothing at or past `limit` (an absolute offset). A reader that also lends is
  // asked for loans rather than copies.
  ForwardStream(BlockReader& reader, std::uint64_t start, std::uint64_t limit);
  ForwardStream(const ForwardStream&) = delete;
  ForwardStream& operator=(const ForwardStream&) = delete;

  // The byte at the cursor, without consuming it; none at the end of the stream or once a
  // read has failed.
  std::optional<std::uint8_t> peek() {
    if (!failure_ && cursorInBuffer()) return window_[static_cast<std::size_t>(cursor_ - bufferBase_)];
    return peekAfterFill();
  }
  // Consumes the byte that peek() just returned.
  void consume() { ++cursor_; }
  // Moves the cursor on by `count`, never past the limit.
  void skip(std::uint64_t count);
  // Consumes everything up to and including the next 0xFF byte; false when the stream ends
  // first. Same effect as peeking and consuming byte by byte, at memchr speed.
  bool consumeThroughNextFF();

  // The bytes from the cursor to the end of the current window, filling the next window
  // first when the cursor stands at the end of this one (exactly as peek() would). Empty
  // at the end of the stream or once a read has failed. Valid until the next fill.
  ByteView available() {
    if (!peek()) return {};
    return window_.subspan(static_cast<std::size_t>(cursor_ - bufferBase_));
  }
  // Consumes `count` bytes of what available() just returned.
  void consume(std::size_t count) { cursor_ += count; }

  // From now on every filled window is shown to `watcher`, starting with the rest of the
  // current one. The watcher must outlive the stream's use.
  void attach(HeaderWatcher& watcher);

  std::uint64_t start() const { return start_; }
  std::uint64_t limit() const { return limit_; }
  std::uint64_t cursor() const { return cursor_; }
  // The read error that ended the stream, if one did.
  const std::optional<BlockReaderError>& failure() const { return failure_; }

 private:
  std::optional<std::uint8_t> peekAfterFill();
  void fill();
  bool cursorInBuffer() const { return cursor_ >= bufferBase_ && cursor_ - bufferBase_ < window_.size(); }

  BlockReader& reader_;
  LendingReader* const lender_;
  const std::uint64_t start_;
  const std::uint64_t limit_;
  // The window is either a loan (kept alive by `lent_`) or a copy held in `owned_`.
  std::shared_ptr<const Bytes> lent_;
  Bytes owned_;
  ByteView window_;
  std::uint64_t bufferBase_;
  std::uint64_t cursor_;
  HeaderWatcher* watcher_ = nullptr;
  std::optional<BlockReaderError> failure_;
};

}  // namespace kestrune
