/*
 * Hands out generation numbers from one process-wide counter, and the localized text shown once
 * that counter is spent.
 */
#include "disk/media_generation.hpp"

#include <limits>

#include "platform/l10n.hpp"

namespace kestrune {

std::optional<MediaGeneration> MediaGenerationCounter::next() {
  std::lock_guard lock(mutex_);
  // At the maximum it refuses instead of wrapping back to a number already given out.
  if (lastValue_ == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  ++lastValue_;
  return MediaGeneration{lastValue_};
}

std::optional<MediaGeneration> MediaGenerationSource::next() {
  static MediaGenerationCounter counter;
  return counter.next();
}

std::string MediaGenerationSource::exhaustedDescription() { return L10n::string(kExhaustedText, L10n::Table::model); }

}  // namespace kestrune
