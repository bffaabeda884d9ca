#pragma once
// The card fingerprint: SHA-256 of the first 16 MiB of a source (all of it when smaller). It
// tells whether the medium in the reader still holds the leading bytes of an earlier scan; a
// saved session stores the text of a complete one.

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "platform/variant_error.hpp"
#include "shared/block_reader.hpp"

namespace kestrune::SessionStore {

inline constexpr std::uint64_t kFingerprintLimit = 16ULL * 1024 * 1024;
inline constexpr std::int64_t kFingerprintChunk = 4LL * 1024 * 1024;

// The ways a fingerprint run can stop early; each error below takes the ones it can meet.
struct FingerprintStopCases {
  struct InvalidReadCount {
    std::int64_t expected = 0;
    std::int64_t actual = 0;
    friend bool operator==(const InvalidReadCount&, const InvalidReadCount&) = default;
  };
  struct ShortRead {
    friend bool operator==(const ShortRead&, const ShortRead&) = default;
  };
  struct EmptyRead {
    friend bool operator==(const EmptyRead&, const EmptyRead&) = default;
  };
  struct ReadError {
    friend bool operator==(const ReadError&, const ReadError&) = default;
  };
  struct OperationInvalidated {
    friend bool operator==(const OperationInvalidated&, const OperationInvalidated&) = default;
  };
  struct InvalidChunkSize {
    friend bool operator==(const InvalidChunkSize&, const InvalidChunkSize&) = default;
  };
};

// Nothing was hashed.
class FingerprintFailure
    : public FingerprintStopCases,
      public VariantError<FingerprintStopCases::InvalidReadCount, FingerprintStopCases::EmptyRead,
                          FingerprintStopCases::ReadError, FingerprintStopCases::OperationInvalidated,
                          FingerprintStopCases::InvalidChunkSize> {
 public:
  using VariantError::VariantError;
};

// Why a run stopped after at least one chunk was hashed.
class FingerprintInterruption
    : public FingerprintStopCases,
      public VariantError<FingerprintStopCases::InvalidReadCount, FingerprintStopCases::ShortRead,
                          FingerprintStopCases::EmptyRead, FingerprintStopCases::ReadError,
                          FingerprintStopCases::OperationInvalidated> {
 public:
  using VariantError::VariantError;
};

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
// Reads stay on the calling thread, one at a time and in order; each chunk is hashed on a
// thread of its own while the next is read.
FingerprintResult fingerprintResult(BlockReader& reader, std::int64_t chunk, const std::function<bool()>& isValid);

}  // namespace kestrune::SessionStore
