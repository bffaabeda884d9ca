#include "recovery/recovery_writer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <set>
#include <utility>

#include "platform/posix.hpp"
#include "recovery/recovery_staging_name.hpp"

namespace kestrune::RecoveryWriter {

const RecoveredFile& FileOutcome::file() const {
  return std::visit([](const auto& c) -> const RecoveredFile& { return c.file; }, value);
}

bool BatchResult::wasCancelled() const {
  for (const auto& outcome : outcomes) {
    if (outcome.is<FileOutcome::Cancelled>() || outcome.is<FileOutcome::NotAttemptedCancelled>()) return true;
  }
  return false;
}

std::vector<RecoveredFile> BatchResult::failed() const {
  std::vector<RecoveredFile> files;
  for (const auto& outcome : outcomes) {
    if (outcome.is<FileOutcome::Failed>() || outcome.is<FileOutcome::NotAttempted>()) files.push_back(outcome.file());
  }
  return files;
}

std::int64_t BatchResult::skippedDuplicates() const {
  std::int64_t count = 0;
  for (const auto& outcome : outcomes) count += outcome.is<FileOutcome::SkippedDuplicate>() ? 1 : 0;
  return count;
}

std::optional<RecoveredFile> DuplicateLedger::lookup(const Key& key) const {
  std::lock_guard lock(mutex_);
  const auto found = published_.find(key);
  if (found == published_.end()) return std::nullopt;
  return found->second;
}

void DuplicateLedger::record(const Key& key, const RecoveredFile& file) {
  std::lock_guard lock(mutex_);
  published_.try_emplace(key, file);
}

std::int64_t removeLeftoverStagingFiles(int directoryFD, const POSIXOperations& operations) {
  // A private duplicate to read the folder: the caller's descriptor keeps its own position.
  const int listing = ::openat(directoryFD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return 0;
  DIR* directory = ::fdopendir(listing);
  if (directory == nullptr) {
    ::close(listing);
    return 0;
  }
  std::vector<std::string> leftovers;
  constexpr std::size_t kMaximumEntries = 1'000'000;  // a folder is not trusted to end
  std::size_t seen = 0;
  while (const dirent* entry = ::readdir(directory)) {
    if (++seen > kMaximumEntries) break;
    const std::string_view name(entry->d_name);
    if (RecoveryStagingName::isHiddenStagingName(name) || RecoveryStagingName::isVisibleStagingName(name)) {
      leftovers.emplace_back(name);
    }
  }
  ::closedir(directory);
  std::int64_t removed = 0;
  for (const std::string& name : leftovers) {
    struct stat status {};
    if (posix::retryEINTR([&] { return ::fstatat(directoryFD, name.c_str(), &status, AT_SYMLINK_NOFOLLOW); }) != 0) {
      continue;
    }
    if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid() || status.st_nlink != 1) continue;
    if (posix::retryEINTR([&] { return operations.unlinkat(directoryFD, name, 0); }) == 0) ++removed;
  }
  if (removed > 0) (void)posix::retryEINTR([&] { return operations.fsync(directoryFD); });
  return removed;
}

namespace {

// One file's work from its folder to its publication. Any failure comes back already cleaned
// up (the staging file removed where it could be proven ours).
std::expected<TransactionResult, WriteError> writeOne(
    const RecoveredFile& file, BlockReader& from, const ValidatedRecoveryDestination& to,
    const IsCancelled& isCancelled, const std::string& relativeSubpath, const std::string& wantedName,
    const std::optional<CaptureDate>& date, const POSIXOperations& operations, DuplicateLedger* ledger,
    RecoveryStagingName stagingName, std::set<std::pair<std::uint64_t, std::uint64_t>>& sweptFolders) {
  if (isCancelled()) return std::unexpected(WriteError::Cancelled{0});
  auto opened = openOutputDirectory(relativeSubpath, to, isCancelled, operations);
  if (!opened) return std::unexpected(underlyingError(opened.error()));
  const std::shared_ptr<OutputDirectory> output = *opened;
  struct Closer {
    const OutputDirectory& output;
    const POSIXOperations& operations;
    ~Closer() {
      if (output.ownsDescriptor()) operations.close(output.fd());
    }
  } closer{*output, operations};

  struct stat folderStatus {};
  if (::fstat(output->fd(), &folderStatus) == 0 &&
      sweptFolders.emplace(folderStatus.st_dev, folderStatus.st_ino).second) {
    removeLeftoverStagingFiles(output->fd(), operations);
  }

  auto finalName = validatedOutputComponent(wantedName);
  if (!finalName) return std::unexpected(finalName.error());

  auto staged = stageTransaction(file, from, output->fd(), date, kBufferSize, isCancelled, operations, stagingName,
                                 std::string_view(*finalName));
  if (!staged) return std::unexpected(underlyingError(staged.error()));

  bool exists = true;
  const auto discardAfter = [&](const WriteFailure& failure) -> WriteError {
    if (auto discarded = discardStagedTransaction(*staged, exists, operations); !discarded) {
      return underlyingError(discarded.error());
    }
    return underlyingError(failure);
  };

  if (ledger != nullptr) {
    const DuplicateLedger::Key key{staged->bytesWritten, staged->digest};
    if (auto earlier = ledger->lookup(key)) {
      if (auto discarded = discardStagedTransaction(*staged, exists, operations); !discarded) {
        return std::unexpected(underlyingError(discarded.error()));
      }
      return TransactionResult{TransactionResult::Duplicate{*earlier}};
    }
  }
  auto published = publishStagedTransaction(*staged, *finalName, *output, isCancelled, operations, exists);
  if (!published) return std::unexpected(discardAfter(published.error()));
  if (ledger != nullptr) ledger->record({staged->bytesWritten, staged->digest}, file);
  return TransactionResult{TransactionResult::Published{*published}};
}

}  // namespace

BatchResult writeAll(const std::vector<RecoveredFile>& files, BlockReader& from, const ValidatedRecoveryDestination& to,
                     const IsCancelled& isCancelled, const NameFor& name, const SubpathFor& subpath,
                     const CaptureDateFor& captureDate, const POSIXOperations& operations, bool skipExactDuplicates,
                     const SyncFolderProbe& syncFolderProbe, const Progress& progress) {
  BatchResult result;
  std::unique_ptr<DuplicateLedger> ledger;
  RecoveryStagingName stagingName{RecoveryStagingName::Form::hidden};
  try {
    if (skipExactDuplicates) ledger = std::make_unique<DuplicateLedger>();
    if (SyncFolderDetection::isManaged(to.identity().canonicalURL, syncFolderProbe)) {
      stagingName.form = RecoveryStagingName::Form::visible;
    }
  } catch (...) {
    // Neither step can fail in a way worth more than the plain form and no ledger.
  }
  if (files.empty()) return result;

  const auto total = static_cast<std::int64_t>(files.size());
  const auto report = [&](std::size_t index) {
    if (progress) progress(static_cast<std::int64_t>(index + 1), total, files[index]);
  };
  std::set<std::pair<std::uint64_t, std::uint64_t>> sweptFolders;

  for (std::size_t i = 0; i < files.size(); ++i) {
    const RecoveredFile& file = files[i];
    if (isCancelled()) {
      for (std::size_t j = i; j < files.size(); ++j) {
        result.outcomes.push_back({FileOutcome::NotAttemptedCancelled{files[j]}});
      }
      return result;
    }
    std::expected<TransactionResult, WriteError> settled = std::unexpected(WriteError::InternalFailure{});
    try {
      const std::string relativeSubpath = subpath(file);
      const std::string wantedName = name(file);
      const std::optional<CaptureDate> date = captureDate ? captureDate(file) : std::nullopt;
      settled = writeOne(file, from, to, isCancelled, relativeSubpath, wantedName, date, operations, ledger.get(),
                         stagingName, sweptFolders);
    } catch (...) {
      // Out of memory or a broken invariant: not the destination's fault, but nothing after it
      // can be trusted either.
      settled = std::unexpected(WriteError::InternalFailure{});
    }

    if (settled) {
      if (const auto* duplicate = std::get_if<TransactionResult::Duplicate>(&settled->value)) {
        result.outcomes.push_back({FileOutcome::SkippedDuplicate{file, duplicate->of}});
      } else {
        const PublishedFile& published = std::get<TransactionResult::Published>(settled->value).file;
        result.outcomes.push_back({FileOutcome::Written{file, published.url, file.size}});
        result.savedFiles.push_back(
            SavedFile{published.url, published.identity.device, published.identity.inode, published.size});
      }
      report(i);
      continue;
    }

    const WriteError& error = settled.error();
    if (const auto* cancelled = error.getIf<WriteError::Cancelled>()) {
      result.outcomes.push_back({FileOutcome::Cancelled{file, cancelled->bytesWritten}});
      for (std::size_t j = i + 1; j < files.size(); ++j) {
        result.outcomes.push_back({FileOutcome::NotAttemptedCancelled{files[j]}});
      }
      report(i);
      return result;
    }
    result.outcomes.push_back({FileOutcome::Failed{file, error}});
    if (error.stopsBatch()) {
      for (std::size_t j = i + 1; j < files.size(); ++j) {
        result.outcomes.push_back({FileOutcome::NotAttempted{files[j], error}});
      }
      report(i);
      return result;
    }
    report(i);
  }
  return result;
}

}  // namespace kestrune::RecoveryWriter
