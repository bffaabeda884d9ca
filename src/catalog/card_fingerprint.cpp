#include "catalog/card_fingerprint.hpp"

#include <string.h>

#include <algorithm>
#include <optional>
#include <type_traits>

#include "platform/sha256.hpp"

namespace kestrune::SessionStore {

namespace {

// Card bytes must not linger in freed heap memory, including any spare capacity a reader
// left behind after shrinking its buffer.
void scrub(Bytes& bytes) {
  bytes.resize(bytes.capacity());
  if (!bytes.empty()) ::explicit_bzero(bytes.data(), bytes.size());
  bytes.clear();
  bytes.shrink_to_fit();
}

FingerprintResult stop(Sha256& hasher, std::uint64_t hashed, std::uint64_t target, FingerprintInterruption why) {
  hasher.reset();
  if (hashed > 0) return {FingerprintResult::Partial{hashed, target, why}};
  // With nothing hashed a short read cannot happen; it would read as a read error.
  return {std::visit(
      [](const auto& stop) -> FingerprintFailure {
        if constexpr (std::is_constructible_v<FingerprintFailure, decltype(stop)>) {
          return stop;
        } else {
          return FingerprintFailure::ReadError{};
        }
      },
      why.value())};
}

}  // namespace

FingerprintResult fingerprintResult(BlockReader& reader, std::int64_t chunk, const std::function<bool()>& isValid) {
  using Stop = FingerprintStopCases;
  if (chunk < 1) return {FingerprintFailure(Stop::InvalidChunkSize{})};

  Sha256 hasher;
  const std::uint64_t length = reader.length();
  const std::uint64_t target = length > 0 ? std::min(length, kFingerprintLimit) : kFingerprintLimit;

  std::uint64_t hashed = 0;
  while (hashed < target) {
    if (!isValid()) return stop(hasher, hashed, target, Stop::OperationInvalidated{});
    const auto request =
        static_cast<std::int64_t>(std::min<std::uint64_t>(target - hashed, static_cast<std::uint64_t>(chunk)));
    auto read = reader.read(hashed, request);
    if (!read) return stop(hasher, hashed, target, Stop::ReadError{});
    Bytes bytes = std::move(*read);

    std::optional<FingerprintInterruption> why;
    if (!isValid()) {
      why = Stop::OperationInvalidated{};
    } else if (bytes.empty()) {
      why = Stop::EmptyRead{};
    } else if (bytes.size() > static_cast<std::uint64_t>(request)) {
      why =
          Stop::InvalidReadCount{request, static_cast<std::int64_t>(std::min<std::uint64_t>(bytes.size(), INT64_MAX))};
    } else {
      hasher.update(bytes);
      hashed += bytes.size();
      if (bytes.size() < static_cast<std::uint64_t>(request)) why = Stop::ShortRead{};
    }
    scrub(bytes);
    if (why) return stop(hasher, hashed, target, *why);
  }
  return {FingerprintResult::Complete{toHex(hasher.finalize()), hashed}};
}

}  // namespace kestrune::SessionStore
