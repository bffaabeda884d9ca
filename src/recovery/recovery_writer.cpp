#include "recovery/recovery_writer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <set>
#include <utility>

#include "platform/posix.hpp"
#include "recovery/publication_pipeline.hpp"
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

// A file whose folder, name and staging file are ready for its bytes.
struct Prepared {
  std::shared_ptr<OutputDirectory> output;
  std::string finalName;
  std::vector<SourceRun> runs;
  OpenStaging staging;
};

// One file's work on the batch's own thread up to its first byte. Any failure comes back
// already cleaned up.
std::expected<Prepared, WriteError> prepareOne(const RecoveredFile& file, const BlockReader& from,
                                               const ValidatedRecoveryDestination& to, const IsCancelled& isCancelled,
                                               const std::string& relativeSubpath, const std::string& wantedName,
                                               const POSIXOperations& operations, RecoveryStagingName stagingName,
                                               std::set<std::pair<std::uint64_t, std::uint64_t>>& sweptFolders) {
  if (isCancelled()) return std::unexpected(WriteError::Cancelled{0});
  auto opened = openOutputDirectory(relativeSubpath, to, isCancelled, operations);
  if (!opened) return std::unexpected(underlyingError(opened.error()));
  const std::shared_ptr<OutputDirectory> output = *opened;
  struct Closer {
    const OutputDirectory& output;
    const POSIXOperations& operations;
    bool handedOver = false;
    ~Closer() {
      if (!handedOver && output.ownsDescriptor()) operations.close(output.fd());
    }
  } closer{*output, operations};

  struct stat folderStatus {};
  if (::fstat(output->fd(), &folderStatus) == 0 &&
      sweptFolders.emplace(folderStatus.st_dev, folderStatus.st_ino).second) {
    // No file of this batch has a staging file in a folder before its first use.
    removeLeftoverStagingFiles(output->fd(), operations);
  }

  auto finalName = validatedOutputComponent(wantedName);
  if (!finalName) return std::unexpected(finalName.error());
  auto runs = plannedSourceRuns(file, from, kBufferSize, isCancelled);
  if (!runs) return std::unexpected(runs.error());
  auto staging = OpenStaging::create(output->fd(), stagingName, std::string_view(*finalName), operations);
  if (!staging) return std::unexpected(underlyingError(staging.error()));
  closer.handedOver = true;
  return Prepared{output, std::move(*finalName), std::move(*runs), std::move(*staging)};
}

}  // namespace

}  // namespace kestrune::RecoveryWriter

namespace kestrune {

using namespace RecoveryWriter;

LiveRecoveryBatchWriter::LiveRecoveryBatchWriter(POSIXOperations operations, SyncFolderProbe syncFolderProbe)
    : operations_(std::move(operations)), fileProvider_(std::move(syncFolderProbe)) {}

// The card is read on this thread only, file after file, while the files already read are
// flushed and published in order behind it. Outcomes are settled in input order: the first
// file that ends the batch (a stopping error, or a cancellation) decides the tail, whatever
// the files after it had got to, so the outcomes are those of a writer that took one file at
// a time and saw the same failure or cancellation at the same file.
BatchResult LiveRecoveryBatchWriter::writeAll(const std::vector<RecoveredFile>& files, BlockReader& from,
                                              const ValidatedRecoveryDestination& to, const RecoveryRequest& request,
                                              const IsCancelled& isCancelled, const Progress& progress) const {
  BatchResult result;
  std::unique_ptr<DuplicateLedger> ledger;
  RecoveryStagingName stagingName{RecoveryStagingName::Form::hidden};
  try {
    if (request.skipExactDuplicates) ledger = std::make_unique<DuplicateLedger>();
    if (SyncFolderDetection::isManaged(to.identity().canonicalURL, fileProvider_)) {
      stagingName.form = RecoveryStagingName::Form::visible;
    }
  } catch (...) {
    // Neither step can fail in a way worth more than the plain form and no ledger.
  }
  if (files.empty()) return result;

  const POSIXOperations& operations = operations_;
  const std::size_t count = files.size();
  const auto total = static_cast<std::int64_t>(count);
  std::vector<std::optional<FileOutcome>> settledOutcomes(count);
  std::vector<std::optional<SavedFile>> settledSaves(count);
  std::size_t next = 0;  // the first file whose outcome is not yet in the result
  bool ended = false;    // the result holds an outcome for every file

  // Moves the outcomes settled so far into the result, in input order, and reports them.
  const auto settle = [&](PublicationPipeline& pipeline) {
    for (PublicationPipeline::Settled& settled : pipeline.takeSettled()) {
      const RecoveredFile& file = files[settled.index];
      if (!settled.result) {
        settledOutcomes[settled.index] = FileOutcome{FileOutcome::Failed{file, settled.result.error()}};
        if (const auto* cancelled = settled.result.error().getIf<WriteError::Cancelled>()) {
          settledOutcomes[settled.index] = FileOutcome{FileOutcome::Cancelled{file, cancelled->bytesWritten}};
        }
      } else if (const auto* duplicate = std::get_if<TransactionResult::Duplicate>(&settled.result->value)) {
        settledOutcomes[settled.index] = FileOutcome{FileOutcome::SkippedDuplicate{file, duplicate->of}};
      } else {
        const PublishedFile& published = std::get<TransactionResult::Published>(settled.result->value).file;
        settledOutcomes[settled.index] = FileOutcome{FileOutcome::Written{file, published.url, file.size}};
        settledSaves[settled.index] =
            SavedFile{published.url, published.identity.device, published.identity.inode, published.size};
      }
    }
    while (!ended && next < count && settledOutcomes[next]) {
      const std::size_t i = next++;
      const FileOutcome& outcome = *settledOutcomes[i];
      result.outcomes.push_back(outcome);
      if (settledSaves[i]) result.savedFiles.push_back(*settledSaves[i]);
      if (outcome.is<FileOutcome::Cancelled>()) {
        for (std::size_t j = i + 1; j < count; ++j) {
          result.outcomes.push_back({FileOutcome::NotAttemptedCancelled{files[j]}});
        }
        ended = true;
      } else if (const auto* failed = outcome.getIf<FileOutcome::Failed>(); failed && failed->error.stopsBatch()) {
        for (std::size_t j = i + 1; j < count; ++j) {
          result.outcomes.push_back({FileOutcome::NotAttempted{files[j], failed->error}});
        }
        ended = true;
      }
      if (progress) progress(static_cast<std::int64_t>(i + 1), total, files[i]);
    }
  };

  std::set<std::pair<std::uint64_t, std::uint64_t>> sweptFolders;
  // Enough for the piece being read, the one waiting to be written and the one being written
  // and hashed; declared before the pipeline, whose files give their pieces back to it.
  PiecePool pieces(4);
  PublicationPipeline pipeline(operations, ledger.get());
  // A halted pipeline stops the file being read as a cancellation would; its outcome is then
  // replaced by the tail of the file that halted it.
  const IsCancelled readingCancelled = [&] { return pipeline.halted() || isCancelled(); };

  for (std::size_t i = 0; i < count; ++i) {
    const RecoveredFile& file = files[i];
    settle(pipeline);
    if (!pipeline.waitForRoom(file.size)) break;
    settle(pipeline);
    if (isCancelled()) break;  // this file and the rest were never begun
    std::optional<CaptureDate> date;
    std::optional<WriteError> failure;
    std::expected<Prepared, WriteError> prepared = [&]() -> std::expected<Prepared, WriteError> {
      try {
        const std::string relativeSubpath = request.subpath(file);
        const std::string wantedName = request.name(file);
        date = request.captureDate ? request.captureDate(file) : std::nullopt;
        return prepareOne(file, from, to, readingCancelled, relativeSubpath, wantedName, operations, stagingName,
                          sweptFolders);
      } catch (...) {
        // Out of memory or a broken invariant: not the destination's fault, but nothing after
        // it can be trusted either.
        return std::unexpected(WriteError::InternalFailure{});
      }
    }();
    if (!prepared) {
      failure = std::move(prepared.error());
    } else {
      // The bytes are read here, in order and once, and written on the file's own thread.
      prepared->staging.recyclePiecesInto(&pieces);
      pipeline.begin(i, file, std::move(prepared->output), std::move(prepared->finalName),
                     std::move(prepared->staging));
      std::uint64_t handed = 0;
      failure = copySourceRuns(
          file, prepared->runs, from, kBufferSize, readingCancelled,
          [&](Bytes piece) { return pipeline.push(std::move(piece)); }, handed, &pieces);
      if (!failure) {
        pipeline.commit(date);
        continue;
      }
      failure = underlyingError(pipeline.abort(std::move(*failure)));
    }
    const WriteError& error = *failure;
    if (const auto* cancelled = error.getIf<WriteError::Cancelled>()) {
      settledOutcomes[i] = FileOutcome{FileOutcome::Cancelled{file, cancelled->bytesWritten}};
      break;
    }
    settledOutcomes[i] = FileOutcome{FileOutcome::Failed{file, error}};
    if (error.stopsBatch()) break;
  }
  pipeline.finish();
  settle(pipeline);
  if (!ended) {
    // Cancelled before the file at `next` was begun.
    for (std::size_t j = next; j < count; ++j) {
      result.outcomes.push_back({FileOutcome::NotAttemptedCancelled{files[j]}});
    }
  }
  return result;
}

}  // namespace kestrune
