#pragma once
// The counts of a finished or stopped recovery and what the recovery sheet says about them.

#include <cstdint>
#include <string>

namespace kestrune {

struct RecoveryOutcomeSummary {
  std::int64_t requested = 0;
  std::int64_t saved = 0;
  std::int64_t savedAsIs = 0;  // partial or unreadable, written as they are
  std::int64_t duplicatesSkipped = 0;
  std::int64_t failed = 0;
  std::int64_t hiddenBySystem = 0;  // saved under a name the file manager hides
  std::int64_t notAttempted = 0;
  bool cancelled = false;
  bool cloudSynced = false;
  std::string folderName;

  std::string title() const;
  std::string message() const;

  friend bool operator==(const RecoveryOutcomeSummary&, const RecoveryOutcomeSummary&) = default;
};

}  // namespace kestrune
