#pragma once
// The questions asked of a destination before anything is written to it: can a private file
// really be created, written, flushed, published exactly as recovery will publish, and removed
// there; and does the folder lie in a cloud-synchronised location.

#include <filesystem>

#include "disk/destination_records.hpp"
#include "platform/posix_operations.hpp"
#include "recovery/sync_folder_detection.hpp"
#include "recovery/write_error.hpp"

namespace kestrune::RecoveryWriter {

// Leaves the folder as it was when it succeeds. Fails with plain WriteErrors.
std::expected<void, WriteError> probe(const ResolvedRecoveryDestination& destination, const POSIXOperations& operations,
                                      const SyncFolderProbe& syncFolderProbe);

bool isCloudSynced(const std::filesystem::path& folder);

}  // namespace kestrune::RecoveryWriter
