#pragma once
// The destination preparation with the recovery writer's own test-file probe plugged in.

#include "disk/destination_safety.hpp"

namespace kestrune {

// Runs the writer's probe with the live operation table and sync-folder check; the probe's
// own error is not kept (the preparation reports writeProbeFailed).
LiveRecoveryDestinationPreparer makeLiveRecoveryDestinationPreparer();

}  // namespace kestrune
