/*
 * Builds the sentence about a card's read state from a summary: first the clean part of the total,
 * then the unreadable part and its span only when any byte failed, then the untried part when any
 * is left.
 */
#include "catalog/card_condition_text.hpp"

#include "catalog/byte_count_text.hpp"
#include "catalog/model_text.hpp"

namespace kestrune {

std::string CardConditionText::describe(const ProtectiveCopyConditionSummary& summary) {
  // Zero is written as a number here: "0 bytes of 0 bytes" reads better than words.
  const auto size = [](std::uint64_t bytes) { return ByteCountText::file(bytes, ByteCountText::Zero::number); };
  std::string text =
      model_text::formatted("%@ of %@ read cleanly.", {size(summary.readableBytes), size(summary.totalBytes)});
  if (summary.unreadableBytes != 0) {
    // A missing span falls back to the start and the end of the card.
    text += model_text::formatted(" %@ could not be read, between %@ and %@ from the start of the card.",
                                  {size(summary.unreadableBytes), size(summary.firstUnreadableOffset.value_or(0)),
                                   size(summary.lastUnreadableEnd.value_or(summary.totalBytes))});
  }
  if (summary.untriedBytes != 0) text += model_text::formatted(" %@ not tried yet.", {size(summary.untriedBytes)});
  return text;
}

}  // namespace kestrune
