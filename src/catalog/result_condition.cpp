/*
 * Maps a file's integrity verdict to the condition the user sees, and gives each condition and
 * each file origin a short title and a longer explanation. All of these texts go through the Model
 * strings table.
 */
#include "catalog/result_condition.hpp"

#include "platform/l10n.hpp"

namespace kestrune {

namespace {

std::string model(std::string_view english) { return L10n::string(english, L10n::Table::model); }

}  // namespace

ResultCondition resultCondition(const FileMeta* meta) {
  // Without metadata there is no verdict yet, so it is treated the same as an unknown integrity.
  if (meta == nullptr) return ResultCondition::notChecked;
  switch (meta->integrity) {
    case Integrity::intact:
      return ResultCondition::looksIntact;
    case Integrity::partial:
      return ResultCondition::partial;
    case Integrity::failed:
      return ResultCondition::couldNotBeRead;
    case Integrity::unknown:
      return ResultCondition::notChecked;
  }
  // Reached only for a value outside the four enumerators; it falls back to "not checked".
  return ResultCondition::notChecked;
}

std::string title(ResultCondition condition) {
  switch (condition) {
    case ResultCondition::looksIntact:
      return model("Looks intact");
    case ResultCondition::partial:
      return model("Partial");
    case ResultCondition::couldNotBeRead:
      return model("Could not be read");
    case ResultCondition::notChecked:
      return model("Not checked yet");
  }
  // An out-of-range condition gets an empty title rather than a text.
  return {};
}

std::string detail(ResultCondition condition) {
  switch (condition) {
    case ResultCondition::looksIntact:
      return model("The header and image data passed our checks. This is a strong sign, not a guarantee.");
    case ResultCondition::partial:
      return model("The file ends early or is fragmented. Recovery saves what remains, usually the top part.");
    case ResultCondition::couldNotBeRead:
      return model("The file's container could not be read. Recovery can still copy its bytes, but it may not open.");
    case ResultCondition::notChecked:
      return model("Checks run when the scan pauses or finishes.");
  }
  // As with title, an out-of-range condition gets an empty detail.
  return {};
}

std::string title(RecoveredFileOrigin origin) {
  switch (origin) {
    case RecoveredFileOrigin::carved:
      return model("Found by scan only");
    case RecoveredFileOrigin::listedDeleted:
      return model("Deleted but listed");
    case RecoveredFileOrigin::listedLive:
      return model("Still on the card");
  }
  // An out-of-range origin gets an empty title.
  return {};
}

std::string detail(RecoveredFileOrigin origin) {
  switch (origin) {
    case RecoveredFileOrigin::carved:
      return model(
          "The card's directory does not list this photo. The scan found it by its contents, so it has a generated "
          "name.");
    case RecoveredFileOrigin::listedDeleted:
      return model("The card's directory lists this photo as deleted. Its name and folder come from that listing.");
    case RecoveredFileOrigin::listedLive:
      return model("The card's directory still lists this photo. It was never deleted.");
  }
  // An out-of-range origin gets an empty detail.
  return {};
}

}  // namespace kestrune
