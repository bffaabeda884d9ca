#pragma once
// Lets tests of the writers build a validated destination on a temporary folder without the
// full preparation (which needs the disk utility and a real physical disk).

#include <utility>

#include "disk/destination_records.hpp"

namespace kestrune {

struct ValidatedRecoveryDestinationTestAccess {
  static ValidatedRecoveryDestination make(ResolvedRecoveryDestination resolved) {
    return ValidatedRecoveryDestination(ValidatedRecoveryDestination::PreparerKey{}, std::move(resolved.identity),
                                        std::move(resolved.directory));
  }
};

}  // namespace kestrune
