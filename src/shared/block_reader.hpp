#pragma once
// Every source (a card, a disk image, a protective copy, the pieces of one file) is read
// through BlockReader: bytes by absolute offset, never through a shared file position, so
// any number of threads can read one source at once.

#include <cstdint>
#include <expected>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "platform/bytes.hpp"
#include "platform/variant_error.hpp"

namespace kestrune {

struct BlockReaderErrorCases {
  struct OpenFailed {
    std::string text;
    friend bool operator==(const OpenFailed&, const OpenFailed&) = default;
  };
  struct ReadFailed {
    std::string text;
    friend bool operator==(const ReadFailed&, const ReadFailed&) = default;
  };
  // Raised only by wrappers that know a read had to be complete.
  struct UnexpectedReadCount {
    std::uint64_t offset = 0;
    std::int64_t expected = 0;
    std::int64_t actual = 0;
    friend bool operator==(const UnexpectedReadCount&, const UnexpectedReadCount&) = default;
  };
  struct AuthorizationCancelled {
    friend bool operator==(const AuthorizationCancelled&, const AuthorizationCancelled&) = default;
  };
  struct ReadTimedOut {
    friend bool operator==(const ReadTimedOut&, const ReadTimedOut&) = default;
  };

  using Base = VariantError<OpenFailed, ReadFailed, UnexpectedReadCount, AuthorizationCancelled, ReadTimedOut>;
};

class BlockReaderError : public BlockReaderErrorCases, public BlockReaderErrorCases::Base {
 public:
  using Base::Base;

  // Payload texts of readFailed that the readers themselves produce.
  static constexpr std::string_view kOffsetLimitText = "requested range exceeds the platform file-offset limit";
  static constexpr std::string_view kAlignedRangeText = "aligned read range exceeds platform limits";
  static constexpr std::string_view kNoResultText = "internal: read finished without a result";

  // Readers build errors at many call sites, most from a text they hold as a view.
  static BlockReaderError openFailed(std::string_view text) { return OpenFailed{std::string(text)}; }
  static BlockReaderError readFailed(std::string_view text) { return ReadFailed{std::string(text)}; }
  static BlockReaderError unexpectedReadCount(std::uint64_t offset, std::int64_t expected, std::int64_t actual) {
    return UnexpectedReadCount{offset, expected, actual};
  }
  static BlockReaderError authorizationCancelled() { return AuthorizationCancelled{}; }
  static BlockReaderError readTimedOut() { return ReadTimedOut{}; }

  // The fixed English text shown to the user; never looked up in a string table.
  std::string description() const;
};

template <class T>
using BlockReadResult = std::expected<T, BlockReaderError>;

// readFailed with the system's text for running out of memory.
BlockReaderError readMemoryExhausted();

// Runs an allocation whose size came from the source (a damaged card can ask for more
// than memory holds), turning exhaustion into a read failure instead of an exception
// leaving the reader.
template <class Allocate>
BlockReadResult<void> allocateForRead(Allocate&& allocate) {
  try {
    std::forward<Allocate>(allocate)();
  } catch (const std::bad_alloc&) {
    return std::unexpected(readMemoryExhausted());
  } catch (const std::length_error&) {
    return std::unexpected(readMemoryExhausted());
  }
  return {};
}

// Held and shared by std::shared_ptr. Implementations must allow concurrent reads.
class BlockReader {
 public:
  virtual ~BlockReader() = default;

  // Size of the source in bytes.
  virtual std::uint64_t length() const = 0;

  // At most `count` bytes from `at`. Fewer when the source ends first; empty when `count`
  // is 0 or negative or `at` is at or past the end. A short result is not an error here:
  // callers that need whole blocks check the size themselves.
  virtual BlockReadResult<Bytes> read(std::uint64_t at, std::int64_t count) = 0;

  // The underlying read-only descriptor, where there is one.
  virtual std::optional<int> fileDescriptor() const = 0;

  // Alignment in bytes that direct reads of that descriptor must respect; 1 for none.
  virtual std::int64_t readAlignment() const = 0;

  // What read() would give, only when the reader holds the bytes already (a descriptor's pages
  // in the system's cache) and can give them without waiting for the device or starting a
  // transfer; nothing when that would take waiting, and on any failure (read() then tells
  // what it is). Never blocks on the device, so it needs no time limit. None by default.
  virtual std::optional<Bytes> readWithoutWaiting(std::uint64_t at, std::int64_t count);

  // As read() and readWithoutWaiting(), filling `reuse` where the reader can: a caller that
  // reads piece after piece hands back the buffer of a piece it is done with, so the memory is
  // used again instead of given back to the system and asked for afresh, each page of it
  // faulted in again while it is filled. What `reuse` holds is never read. read() takes the
  // buffer either way; readWithoutWaiting() takes it only when it gives bytes. By default the
  // buffer is let go and a new one made.
  virtual BlockReadResult<Bytes> read(std::uint64_t at, std::int64_t count, Bytes reuse);
  virtual std::optional<Bytes> readWithoutWaiting(std::uint64_t at, std::int64_t count, Bytes& reuse);

  // Big-endian integers at an offset: no value when fewer bytes come back than asked,
  // read errors passed on unchanged. Members rather than free functions so that every
  // reader, including test readers, has them without further work.
  BlockReadResult<std::optional<std::uint32_t>> u32be(std::uint64_t at);
  BlockReadResult<std::optional<std::uint64_t>> u64be(std::uint64_t at);

 protected:
  BlockReader() = default;
  BlockReader(const BlockReader&) = default;
  BlockReader& operator=(const BlockReader&) = default;
};

}  // namespace kestrune
