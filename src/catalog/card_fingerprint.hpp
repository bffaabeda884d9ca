#pragma once
// The card fingerprint: SHA-256 of the first 16 MiB of a source (all of it when smaller). It
// tells whether the medium in the reader still holds the leading bytes of an earlier scan; a
// saved session stores the text of a complete one.

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "shared/block_reader.hpp"

namespace kestrune::SessionStore {

inline constexpr std::uint64_t kFingerprintLimit = 16ULL * 1024 * 1024;
inline constexpr std::int64_t kFingerprintChunk = 4LL * 1024 * 1024;

// Why a fingerprint run stopped; the counts are set for invalidReadCount only. A run stops
// either before anything was hashed (a failure) or after (an interruption), and each has its
// own list of reasons.
template <class Reason>
struct FingerprintStop {
  using Kind = Reason;
  Kind kind = Kind::readError;
  std::int64_t expected = 0;
  std::int64_t actual = 0;

  static FingerprintStop invalidReadCount(std::int64_t expected, std::int64_t actual) {
    return {Kind::invalidReadCount, expected, actual};
  }
  static FingerprintStop of(Kind kind) { return {kind, 0, 0}; }
  friend bool operator==(const FingerprintStop&, const FingerprintStop&) = default;
};

enum class FingerprintFailureKind { invalidReadCount, emptyRead, readError, operationInvalidated, invalidChunkSize };
enum class FingerprintInterruptionKind { invalidReadCount, shortRead, emptyRead, readError, operationInvalidated };

// Nothing was hashed.
using FingerprintFailure = FingerprintStop<FingerprintFailureKind>;
// At least one chunk was hashed.
using FingerprintInterruption = FingerprintStop<FingerprintInterruptionKind>;

struct FingerprintResult {
  struct Complete {
    std::string hash;  // 64 lower-case hexadecimal digits
    std::uint64_t bytesRead = 0;
    friend bool operator==(const Complete&, const Complete&) = default;
  };
  struct Partial {
    std::uint64_t bytesRead = 0;
    std::uint64_t expectedBytes = 0;
    FingerprintInterruption interruption;
    friend bool operator==(const Partial&, const Partial&) = default;
  };
  std::variant<Complete, Partial, FingerprintFailure> value;

  const Complete* complete() const { return std::get_if<Complete>(&value); }
  const Partial* partial() const { return std::get_if<Partial>(&value); }
  const FingerprintFailure* error() const { return std::get_if<FingerprintFailure>(&value); }
  friend bool operator==(const FingerprintResult&, const FingerprintResult&) = default;
};

// Reads at most `chunk` bytes at a time and asks `isValid` before and after every read, on the
// calling thread; `isValid` is not kept. A reader reporting a length of 0 is read for the full
// limit and its reads decide. Every buffer a read returned is zeroed before it is released.
FingerprintResult fingerprintResult(BlockReader& reader, std::int64_t chunk, const std::function<bool()>& isValid);

}  // namespace kestrune::SessionStore
