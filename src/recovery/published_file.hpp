#pragma once
// Publication of staged files: the exclusive move to the final name or its first free
// numbered variant, the folder flush, the hidden-flag clearing and the audit.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/posix_operations.hpp"
#include "recovery/output_directory.hpp"
#include "recovery/staged_transaction.hpp"
#include "recovery/write_error.hpp"

namespace kestrune::RecoveryWriter {

struct PublishedFile {
  std::filesystem::path url;
  std::string name;
  StagedFileIdentity identity;
  std::uint64_t size = 0;
  friend bool operator==(const PublishedFile&, const PublishedFile&) = default;
};

// Numbered names tried before publication gives up with exclusiveClaimFailed.
inline constexpr std::int64_t kMaximumCollisionAttempts = 10'000;

std::expected<std::string, WriteError> validatedOutputComponent(std::string_view name);
std::string collisionName(std::string_view name, std::int64_t number);

// Moves `from` to `to` in one folder without ever replacing an existing entry. Where the
// filesystem has no exclusive rename (EINVAL from exFAT and NTFS FUSE drivers, NFS, CIFS),
// the target name is first claimed by an exclusive create, the claim is verified as our own
// empty file, and the source is renamed over it. 0 on success, else the errno (EEXIST when the
// name is taken).
int exclusiveRename(int directoryFD, const std::string& from, const std::string& to, const POSIXOperations& operations);

WriteResult<PublishedFile> publishStagedTransaction(const StagedTransaction& transaction, const std::string& finalName,
                                                    const OutputDirectory& output, const IsCancelled& isCancelled,
                                                    const POSIXOperations& operations, bool& exists);

// A file moved to its final name whose folder is not flushed yet. A file the audit found hidden
// by the system is in place all the same, and carries that failure.
struct UnflushedPublication {
  PublishedFile file;
  std::optional<WriteFailure> failure;
  std::int64_t number = 1;  // of the numbered variant taken (1: the name itself)
};

// Publication without the folder flush, for a group of files whose folders are flushed together
// afterwards: the exclusive move, the hidden-flag clearing and the audit. A failure leaves
// nothing of the file under a final name, except where it is classified.
// Numbered variants below firstNumber are not tried: a batch that publishes many files of one
// name passes over the variants it took itself instead of trying each again for every file.
WriteResult<UnflushedPublication> publishUnflushed(const StagedTransaction& transaction, const std::string& finalName,
                                                   const OutputDirectory& output, const POSIXOperations& operations,
                                                   bool& exists, std::int64_t firstNumber = 1);

// Removes a published name again, after its folder's flush failed, and flushes the folder.
WriteResult<void> undoPublication(int directoryFD, const std::string& name, const StagedFileIdentity& identity,
                                  const POSIXOperations& operations);

WriteResult<void> auditPublishedVisibility(const PublishedFile& file, const OutputDirectory& output,
                                           const POSIXOperations& operations);

// Shared with the preview publication.
namespace detail {
// The check of a published or staging entry: exact identity and the expected size.
std::optional<int> checkEntry(int directoryFD, const std::string& name, const StagedFileIdentity& identity,
                              std::uint64_t size, struct stat* status = nullptr);
// Folder flush after a rename; on failure the new name is removed again.
WriteResult<void> flushOrUndo(int directoryFD, const std::string& name, const StagedFileIdentity& identity,
                              const POSIXOperations& operations);
void clearHiddenFlag(int directoryFD, const std::string& name, const StagedFileIdentity& identity, std::uint64_t size,
                     const POSIXOperations& operations);
}  // namespace detail

}  // namespace kestrune::RecoveryWriter
