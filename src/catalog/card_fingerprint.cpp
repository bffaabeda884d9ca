#include "catalog/card_fingerprint.hpp"

#include <string.h>

#include <algorithm>
#include <future>
#include <new>
#include <optional>
#include <system_error>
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

// Runs one step at a time on a thread of its own, so that the caller can read the next chunk
// while the last one is hashed; the caller keeps every read, and so every allocation of card
// bytes, to itself. Where no thread can be started a step runs at once on the caller's thread.
class HashingStep {
 public:
  HashingStep() = default;
  HashingStep(const HashingStep&) = delete;
  HashingStep& operator=(const HashingStep&) = delete;
  ~HashingStep() { wait(); }

  template <class Work>
  void run(const Work& work) {
    wait();
    try {
      pending_ = std::async(std::launch::async, work);
    } catch (const std::system_error&) {
      work();
    } catch (const std::bad_alloc&) {
      work();
    }
  }

  void wait() {
    if (pending_.valid()) pending_.get();
  }

 private:
  std::future<void> pending_;
};

}  // namespace

FingerprintResult fingerprintResult(BlockReader& reader, std::int64_t chunk, const std::function<bool()>& isValid) {
  using Stop = FingerprintStopCases;
  if (chunk < 1) return {FingerprintFailure(Stop::InvalidChunkSize{})};

  const std::uint64_t length = reader.length();
  const std::uint64_t target = length > 0 ? std::min(length, kFingerprintLimit) : kFingerprintLimit;

  // Hashing a chunk takes about as long as reading one: each chunk is hashed while the next is
  // read, and the hasher is set up while the first is.
  std::optional<Sha256> hasher;
  Bytes hashing;             // the chunk being hashed
  std::uint64_t hashed = 0;  // bytes handed to the hasher
  HashingStep step;
  step.run([&hasher] { hasher.emplace(); });
  // Once settled, the hasher holds every chunk handed to it and their bytes are zeroed.
  const auto settle = [&] {
    step.wait();
    scrub(hashing);
  };
  const auto stopWith = [&](FingerprintInterruption why) {
    settle();
    return stop(*hasher, hashed, target, why);
  };

  while (hashed < target) {
    if (!isValid()) return stopWith(Stop::OperationInvalidated{});
    const auto request =
        static_cast<std::int64_t>(std::min<std::uint64_t>(target - hashed, static_cast<std::uint64_t>(chunk)));
    auto read = reader.read(hashed, request);
    if (!read) return stopWith(Stop::ReadError{});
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
      settle();
      hashing = std::move(bytes);
      hashed += hashing.size();
      step.run([&hasher, &hashing] { hasher->update(hashing); });
      if (hashing.size() < static_cast<std::uint64_t>(request)) why = Stop::ShortRead{};
    }
    scrub(bytes);
    if (why) return stopWith(*why);
  }
  settle();
  return {FingerprintResult::Complete{toHex(hasher->finalize()), hashed}};
}

}  // namespace kestrune::SessionStore
