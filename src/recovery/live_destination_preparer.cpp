/*
 * Builds the live preparer around RecoveryWriter::probe, using the live operation table and
 * sync-folder probe, and reduces the probe's result to whether it succeeded.
 */
#include "recovery/live_destination_preparer.hpp"

#include "platform/posix_operations.hpp"
#include "recovery/destination_probe.hpp"
#include "recovery/sync_folder_detection.hpp"

namespace kestrune {

LiveRecoveryDestinationPreparer makeLiveRecoveryDestinationPreparer() {
  return LiveRecoveryDestinationPreparer([](const ResolvedRecoveryDestination& destination) {
    return RecoveryWriter::probe(destination, POSIXOperations::live(), SyncFolderProbe::live()).has_value();
  });
}

}  // namespace kestrune
