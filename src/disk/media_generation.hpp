#pragma once
// Names for the openings of a medium. Every result carries the generation it was computed
// for and is dropped on arrival when a newer opening has begun.

#include <compare>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

struct MediaGeneration {
  std::uint64_t rawValue = 0;  // 0: no medium was opened yet

  friend auto operator<=>(const MediaGeneration&, const MediaGeneration&) = default;
  friend bool operator==(const MediaGeneration&, const MediaGeneration&) = default;
};

// A counter of generations. It never wraps: a reused number could make a stale result look
// current, so once the counter is spent it gives nothing more.
class MediaGenerationCounter {
 public:
  // lastValue is the number given out last; the next one is lastValue + 1.
  explicit MediaGenerationCounter(std::uint64_t lastValue = 0) : lastValue_(lastValue) {}

  std::optional<MediaGeneration> next();

 private:
  std::mutex mutex_;
  std::uint64_t lastValue_;
};

// The process-wide counter: generation numbers are unique within the process, and the
// first one is 1.
struct MediaGenerationSource {
  static std::optional<MediaGeneration> next();

  // Shown when next() gave nothing ("Model" table).
  static constexpr std::string_view kExhaustedText =
      "The media operation counter was exhausted. Quit and reopen the app before reading another card.";
  static std::string exhaustedDescription();

  MediaGenerationSource() = delete;
};

}  // namespace kestrune

template <>
struct std::hash<kestrune::MediaGeneration> {
  std::size_t operator()(const kestrune::MediaGeneration& generation) const noexcept {
    return std::hash<std::uint64_t>{}(generation.rawValue);
  }
};
