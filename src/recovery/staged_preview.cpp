/*
 * Stages preview copies through stageTransaction and publishes them under one exact name, turning
 * every failure into a PreviewWriteFailure that says whether the preview folder must be
 * quarantined. publishStagedPreview runs the private publish steps (entry check, exclusive rename,
 * recheck, folder flush, hidden-flag clearing, callback, final stat), then on any failure discards
 * the staging file only while the exists flag says it still sits under its staging name.
 * Exceptions are caught and reported as an internal failure.
 */
#include "recovery/staged_preview.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <variant>

#include "recovery/published_file.hpp"
#include "recovery/recovery_staging_name.hpp"

namespace kestrune::RecoveryWriter {
namespace {

// exists is cleared once the staging name can no longer be claimed as ours: either the check
// before the rename failed, or the rename moved the file away.
WriteResult<PreviewPublication> publish(const StagedPreview& preview, const std::string& name, int directoryFD,
                                        const std::filesystem::path& displayDirectory, const IsCancelled& isCancelled,
                                        const POSIXOperations& operations, const AfterPublication& afterPublication,
                                        bool& exists) {
  const StagedTransaction& transaction = preview.transaction;
  if (auto valid = validatedOutputComponent(name); !valid) return std::unexpected(valid.error());
  if (transaction.directoryFD != directoryFD) {
    return std::unexpected(WriteError::InvalidRequest{"stage belongs to another directory"});
  }
  const StagedFileIdentity& identity = transaction.staged.identity;
  const std::uint64_t size = transaction.bytesWritten;
  if (isCancelled()) return std::unexpected(WriteError::Cancelled{size});

  // A staging entry that no longer matches the staged identity and size is left alone: clearing
  // exists keeps the later discard from unlinking a file that may not be ours.
  if (auto code = detail::checkEntry(directoryFD, transaction.staged.name, identity, size)) {
    exists = false;
    return std::unexpected(classified(WriteError::ExclusiveClaimFailed{*code}));
  }
  // A failed rename leaves exists true, so the caller removes the staging file; a taken name fails
  // here with EEXIST.
  if (const int code = exclusiveRename(directoryFD, transaction.staged.name, name, operations); code != 0) {
    return std::unexpected(WriteError::ExclusiveClaimFailed{code});
  }
  exists = false;
  if (auto code = detail::checkEntry(directoryFD, name, identity, size)) {
    return std::unexpected(classified(WriteError::ExclusiveClaimFailed{*code}));
  }
  if (auto flushed = detail::flushOrUndo(directoryFD, name, identity, operations); !flushed) {
    return std::unexpected(flushed.error());
  }
  detail::clearHiddenFlag(directoryFD, name, identity, size, operations);
  const std::filesystem::path url = displayDirectory / name;
  if (afterPublication) afterPublication(url);
  struct stat status {};
  // This last check also fills status, which supplies the published device and inode.
  if (auto code = detail::checkEntry(directoryFD, name, identity, size, &status)) {
    return std::unexpected(classified(WriteError::ExclusiveClaimFailed{*code}));
  }
  return PreviewPublication{url, name, static_cast<std::uint64_t>(status.st_dev),
                            static_cast<std::uint64_t>(status.st_ino), size};
}

}  // namespace

PreviewWriteFailure previewFailure(const WriteFailure& failure) {
  // A classified failure keeps its own quarantine decision; a plain error needs quarantine only
  // when publication or clean-up left the folder's state unsettled.
  if (const auto* classifiedFailure = std::get_if<ClassifiedWriteFailure>(&failure)) {
    return {classifiedFailure->underlying, classifiedFailure->requiresQuarantine};
  }
  const WriteError& error = std::get<WriteError>(failure);
  return {error, error.is<WriteError::PublicationUncertain>() || error.is<WriteError::CleanupFailed>()};
}

PreviewResult<StagedPreview> stagePreview(const RecoveredFile& file, BlockReader& from, int directoryFD,
                                          const IsCancelled& isCancelled, const POSIXOperations& operations,
                                          const NewStagingId& newId) {
  try {
    // A preview has no capture date and no final name; it is staged under the hidden name form, in
    // pieces of kPreviewBufferSize.
    auto staged = stageTransaction(file, from, directoryFD, std::nullopt, kPreviewBufferSize, isCancelled, operations,
                                   RecoveryStagingName{RecoveryStagingName::Form::hidden}, std::nullopt, newId);
    if (!staged) return std::unexpected(previewFailure(staged.error()));
    return StagedPreview{*staged};
  } catch (...) {
    // Out of memory or a throwing callback: the folder may hold a file nobody can vouch for.
    return std::unexpected(PreviewWriteFailure{WriteError::InternalFailure{}, true});
  }
}

PreviewResult<PreviewPublication> publishStagedPreview(const StagedPreview& preview, const std::string& name,
                                                       int directoryFD, const std::filesystem::path& displayDirectory,
                                                       const IsCancelled& isCancelled,
                                                       const POSIXOperations& operations,
                                                       const AfterPublication& afterPublication) {
  // Starts true so that the discard below removes the staging file unless publish proved it gone
  // or not ours.
  bool exists = true;
  WriteFailure failure = WriteError::InternalFailure{};
  try {
    auto published =
        publish(preview, name, directoryFD, displayDirectory, isCancelled, operations, afterPublication, exists);
    if (published) return std::move(*published);
    failure = published.error();
  } catch (...) {
    failure = classified(WriteError::InternalFailure{});
  }
  try {
    // A failed discard replaces the publication error, since a leftover file is what decides the
    // quarantine.
    if (auto removed = discardStagedTransaction(preview.transaction, exists, operations); !removed) {
      failure = removed.error();
    }
  } catch (...) {
    failure = classified(WriteError::InternalFailure{});
  }
  return std::unexpected(previewFailure(failure));
}

PreviewResult<void> discardStagedPreview(const StagedPreview& preview, const POSIXOperations& operations) {
  bool exists = true;
  try {
    if (auto removed =
            removeStagedEntry(exists, preview.transaction.staged, preview.transaction.directoryFD, operations);
        !removed) {
      // Any failure to remove the staging entry asks for quarantine, whatever the underlying
      // error.
      return std::unexpected(PreviewWriteFailure{underlyingError(removed.error()), true});
    }
  } catch (...) {
    return std::unexpected(PreviewWriteFailure{WriteError::InternalFailure{}, true});
  }
  return {};
}

}  // namespace kestrune::RecoveryWriter
