#pragma once
// The sentence that tells how much of a card or protective copy was read.

#include <string>

#include "disk/protective_copy_condition_summary.hpp"

namespace kestrune {

struct CardConditionText {
  static std::string describe(const ProtectiveCopyConditionSummary& summary);
};

}  // namespace kestrune
