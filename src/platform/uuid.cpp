/*
 * Makes, prints and parses 128-bit identifiers kept as sixteen raw bytes. random() fills the bytes
 * from getrandom over as many calls as partial reads need, aborts the process when no randomness
 * comes, and then stamps the version and variant bits. text() and parse() both lay out the 36
 * characters by hyphenOffsets: text() writes upper case and parse() takes either case. The
 * std::hash specialisation folds the sixteen bytes into one word for hashed containers.
 */
#include "platform/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix.hpp"

namespace kestrune {

namespace {

constexpr std::size_t hyphenOffsets[] = {8, 13, 18, 23};

bool isHyphenOffset(std::size_t offset) {
  for (const std::size_t hyphen : hyphenOffsets)
    if (offset == hyphen) return true;
  return false;
}

// Gives the value of one hexadecimal digit of either case, or -1 for any other character, which
// parse treats as a rejection.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Uuid Uuid::random() {
  return random(
      [](void* buffer, std::size_t length, unsigned int flags) { return ::getrandom(buffer, length, flags); });
}

Uuid Uuid::random(const GetRandom& getrandom) {
  Uuid uuid;
  std::size_t filled = 0;
  while (filled < uuid.bytes.size()) {
    const std::size_t wanted = uuid.bytes.size() - filled;
    // Asks only for the bytes still missing, starting where the last call stopped. After a call
    // that gives 10 of 16, the next asks for 6 starting at byte 10.
    const ssize_t got = posix::retryEINTR([&] { return getrandom(uuid.bytes.data() + filled, wanted, 0); });
    if (got < 0) {
      const int code = errno;
      std::fprintf(stderr, "kestrune: no randomness for a UUID: getrandom failed: %s\n",
                   posix::errorText(code).c_str());
      std::abort();
    }
    // A result of zero would make this loop run forever, and more than was asked for means the
    // buffer was overrun, so both stop the process just as a failure does.
    if (got == 0 || static_cast<std::size_t>(got) > wanted) {
      std::fprintf(stderr, "kestrune: no randomness for a UUID: getrandom returned %zd of %zu bytes\n", got, wanted);
      std::abort();
    }
    filled += static_cast<std::size_t>(got);
  }
  // Keeps the low nibble and forces the high nibble to 4, so 0xA7 becomes 0x47.
  uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);  // version 4
  // Keeps the low six bits and forces the top two to binary 10, so 0xFF becomes 0xBF.
  uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);  // variant 1 (RFC 4122)
  return uuid;
}

std::string Uuid::text() const {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string result;
  result.reserve(36);
  std::size_t byte = 0;
  for (std::size_t offset = 0; offset < 36; ++offset) {
    if (isHyphenOffset(offset)) {
      result.push_back('-');
      continue;
    }
    // Each byte gives two digits, high nibble first. The extra ++offset below, together with the
    // loop's own, moves the offset by two per byte, so the bytes fill offsets 0-7, 9-12, 14-17,
    // 19-22 and 24-35.
    result.push_back(digits[bytes[byte] >> 4]);
    result.push_back(digits[bytes[byte] & 0x0F]);
    ++byte;
    ++offset;
  }
  return result;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid uuid;
  std::size_t byte = 0;
  for (std::size_t offset = 0; offset < 36;) {
    if (isHyphenOffset(offset)) {
      if (text[offset] != '-') return std::nullopt;
      ++offset;
      continue;
    }
    const int high = hexValue(text[offset]);
    // A digit pair never starts past offset 34, because the last group runs from 24 to 35, so
    // offset+1 stays inside the 36 characters already checked.
    const int low = hexValue(text[offset + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    uuid.bytes[byte++] = static_cast<std::uint8_t>((high << 4) | low);
    offset += 2;
  }
  return uuid;
}

}  // namespace kestrune

std::size_t std::hash<kestrune::Uuid>::operator()(const kestrune::Uuid& uuid) const noexcept {
  // Two words folded and mixed with a 64-bit finaliser: every input bit reaches every output
  // bit, so hand-made identifiers that differ in one byte still spread, at a few cycles a key
  // (large catalogs look ids up several times per file).
  std::uint64_t high = 0, low = 0;
  // Both words are read in the host's byte order, so the same id can hash to different values on
  // machines of different endianness.
  std::memcpy(&high, uuid.bytes.data(), sizeof high);
  std::memcpy(&low, uuid.bytes.data() + sizeof high, sizeof low);
  std::uint64_t folded = high ^ (low * 0x9E3779B97F4A7C15ULL + 0x632BE59BD9B4E019ULL);
  folded ^= folded >> 30;
  folded *= 0xBF58476D1CE4E5B9ULL;
  folded ^= folded >> 27;
  folded *= 0x94D049BB133111EBULL;
  folded ^= folded >> 31;
  return static_cast<std::size_t>(folded);
}
