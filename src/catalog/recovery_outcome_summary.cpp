/*
 * Turns the counts of a recovery into the sheet's title and its message, with every text looked up
 * in the Model strings table. title picks one whole text from cancelled and saved. message builds
 * a list of sentences in a fixed order: first what was saved, then one sentence for each other
 * count above zero, then the cloud note. It joins them with single spaces.
 */
#include "catalog/recovery_outcome_summary.hpp"

#include <vector>

#include "catalog/model_text.hpp"

namespace kestrune {

std::string RecoveryOutcomeSummary::title() const {
  // Cancellation comes before any count, so a stopped recovery that saved 10 photos is still
  // titled "Recovery stopped".
  if (cancelled) return model_text::text("Recovery stopped");
  // Counts of 1 and 0 each have a whole text of their own. Any other count, including a negative
  // one, takes the "%ld" form.
  if (saved == 1) return model_text::text("Recovered 1 photo");
  if (saved == 0) return model_text::text("No photos were recovered");
  return model_text::formatted("Recovered %ld photos", {saved});
}

std::string RecoveryOutcomeSummary::message() const {
  std::vector<std::string> sentences;
  // Exactly one of these three branches runs, so the message always has at least this opening
  // sentence.
  if (saved == 1) {
    sentences.push_back(model_text::formatted("Saved 1 photo to %@.", {folderName}));
  } else if (saved == 0) {
    sentences.push_back(model_text::formatted("Nothing was saved to %@.", {folderName}));
  } else {
    sentences.push_back(model_text::formatted("Saved %ld photos to %@.", {saved, folderName}));
  }
  // A count below 1 adds no sentence. counted() then takes the singular text only for exactly 1,
  // so 2 reads "2 of them are partial…".
  if (savedAsIs >= 1) {
    sentences.push_back(model_text::counted(
        "1 of them is partial or could not be read, so it was saved as it is.",
        "%ld of them are partial or could not be read, so they were saved as they are.", savedAsIs, {savedAsIs}));
  }
  if (duplicatesSkipped >= 1) {
    sentences.push_back(model_text::counted("1 exact duplicate was skipped.", "%ld exact duplicates were skipped.",
                                            duplicatesSkipped, {duplicatesSkipped}));
  }
  if (failed >= 1) {
    sentences.push_back(
        model_text::counted("1 photo could not be saved.", "%ld photos could not be saved.", failed, {failed}));
  }
  if (hiddenBySystem >= 1) {
    sentences.push_back(model_text::counted(
        "1 photo was saved but is hidden because its name starts with a dot. In most file managers, press Ctrl+H "
        "to show it.",
        "%ld photos were saved but are hidden because their names start with a dot. In most file managers, press "
        "Ctrl+H to show them.",
        hiddenBySystem, {hiddenBySystem}));
  }
  if (notAttempted >= 1) {
    // The same count gets its reason from cancelled: a stop by the user, or otherwise an error
    // that ended the run.
    if (cancelled) {
      sentences.push_back(model_text::counted("1 photo was not saved because you stopped recovery.",
                                              "%ld photos were not saved because you stopped recovery.", notAttempted,
                                              {notAttempted}));
    } else {
      sentences.push_back(model_text::counted("1 photo was not tried after an error.",
                                              "%ld photos were not tried after an error.", notAttempted,
                                              {notAttempted}));
    }
  }
  // The cloud note is left out when nothing was saved, even for a synced folder.
  if (saved >= 1 && cloudSynced) {
    sentences.push_back(model_text::text("This folder syncs to the cloud, so the photos will be uploaded."));
  }
  std::string message;
  // A space goes only between sentences, e.g. "Saved 3 photos to Card. 1 exact duplicate was
  // skipped."
  for (const auto& sentence : sentences) {
    if (!message.empty()) message += ' ';
    message += sentence;
  }
  return message;
}

}  // namespace kestrune
