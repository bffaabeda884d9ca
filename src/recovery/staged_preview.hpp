#pragma once
// Preview copies of found photos, written into the preview store's own folder under the same
// rules as recovered files: a copy carries its final name only when it is complete and
// flushed, never replaces another file, and is never left half-written.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "carving/recovered_file.hpp"
#include "platform/posix_operations.hpp"
#include "recovery/staged_transaction.hpp"
#include "recovery/write_error.hpp"
#include "shared/block_reader.hpp"

namespace kestrune::RecoveryWriter {

// A complete, flushed, closed staging file waiting to be published.
struct StagedPreview {
  StagedTransaction transaction;
};

struct PreviewPublication {
  std::filesystem::path url;
  std::string name;
  std::uint64_t device = 0;  // st_dev as Linux reports it
  std::uint64_t inode = 0;
  std::uint64_t size = 0;  // the bytes staged
  friend bool operator==(const PreviewPublication&, const PreviewPublication&) = default;
};

// requiresQuarantine: a file whose state could not be settled may remain in the folder, so the
// preview store must stop trusting that folder.
struct PreviewWriteFailure {
  WriteError underlying;
  bool requiresQuarantine = false;
  std::string description() const { return underlying.description(); }
  friend bool operator==(const PreviewWriteFailure&, const PreviewWriteFailure&) = default;
};

template <class T>
using PreviewResult = std::expected<T, PreviewWriteFailure>;

// Receives the published location right after the rename, folder flush and hidden-flag
// clearing, before the final check of the entry.
using AfterPublication = std::function<void(const std::filesystem::path& url)>;

inline constexpr std::int64_t kPreviewBufferSize = 8 * 1024 * 1024;

PreviewWriteFailure previewFailure(const WriteFailure& failure);

PreviewResult<StagedPreview> stagePreview(const RecoveredFile& file, BlockReader& from, int directoryFD,
                                          const IsCancelled& isCancelled, const POSIXOperations& operations,
                                          const NewStagingId& newId = nullptr);  // nullptr: Uuid::random

// Publishes under exactly `name`: a taken name fails with exclusiveClaimFailed (EEXIST), no
// numbered variant is tried. Any failure removes the staging file where it can still be proven
// ours.
PreviewResult<PreviewPublication> publishStagedPreview(const StagedPreview& preview, const std::string& name,
                                                       int directoryFD, const std::filesystem::path& displayDirectory,
                                                       const IsCancelled& isCancelled,
                                                       const POSIXOperations& operations,
                                                       const AfterPublication& afterPublication = nullptr);

PreviewResult<void> discardStagedPreview(const StagedPreview& preview, const POSIXOperations& operations);

}  // namespace kestrune::RecoveryWriter
