/*
 * Supplies BlockReader's shared behaviour: the user-facing text for each read error, default
 * fallbacks for the buffer-reusing and non-waiting reads, and big-endian integer reads built on
 * read().
 */
#include "shared/block_reader.hpp"

#include <cerrno>
#include <type_traits>

#include "platform/byte_order.hpp"
#include "platform/posix.hpp"

namespace kestrune {

namespace {

template <class T>
BlockReadResult<std::optional<T>> readBigEndian(BlockReader& reader, std::uint64_t at) {
  constexpr std::size_t width = sizeof(T);
  auto bytes = reader.read(at, static_cast<std::int64_t>(width));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // For example, u32be three bytes before the end gets three bytes back and yields an empty
  // optional rather than a value built from a partial word.
  if (bytes->size() < width) return std::optional<T>{};
  return std::optional<T>{static_cast<T>(readUnsigned(bytes->data(), width, ByteOrder::big))};
}

}  // namespace

std::string BlockReaderError::description() const {
  return std::visit(
      Overloaded{
          [](const OpenFailed& e) { return "Could not open the card: " + e.text; },
          [](const ReadFailed& e) { return "Could not read the card: " + e.text; },
          [](const UnexpectedReadCount&) {
            return std::string(
                "The card returned an incomplete block before the reported end of the media. "
                "It may have been disconnected or may be failing.");
          },
          [](const AuthorizationCancelled&) { return std::string("Administrator permission was not granted."); },
          [](const ReadTimedOut&) {
            return std::string("The card stopped responding (read timed out). It may be failing or was disconnected.");
          },
      },
      value());
}

// Out-of-memory failures from allocateForRead therefore display as an ordinary read failure
// carrying the system's text.
BlockReaderError readMemoryExhausted() { return BlockReaderError::readFailed(posix::errorText(ENOMEM)); }

// By default no bytes are ever held already, so callers always fall back to read().
std::optional<Bytes> BlockReader::readWithoutWaiting(std::uint64_t, std::int64_t) { return std::nullopt; }

// The reuse buffer is dropped, and the two-argument read allocates afresh.
BlockReadResult<Bytes> BlockReader::read(std::uint64_t at, std::int64_t count, Bytes) { return read(at, count); }

// Leaves `reuse` untouched and forwards, so a reader that overrides only the two-argument form
// also serves this one.
std::optional<Bytes> BlockReader::readWithoutWaiting(std::uint64_t at, std::int64_t count, Bytes&) {
  return readWithoutWaiting(at, count);
}

BlockReadResult<std::optional<std::uint32_t>> BlockReader::u32be(std::uint64_t at) {
  return readBigEndian<std::uint32_t>(*this, at);
}

BlockReadResult<std::optional<std::uint64_t>> BlockReader::u64be(std::uint64_t at) {
  return readBigEndian<std::uint64_t>(*this, at);
}

}  // namespace kestrune
