/*
 * Clears the hidden flag of recovered files and reports the result. The descriptor form works on
 * an already open file; the path form first proves the entry is the expected regular file (device,
 * inode, exact size, contents not dataless) and answers one of four outcomes. The sweep applies a
 * clear function to at most a limit of saved files, counting cleared and still-hidden ones and
 * collecting each distinct folder of a cleared file. sweepAfterRecovery runs one sweep at once,
 * reports the receiving folders and, given a queue, schedules a second sweep after the delay.
 */
#include "recovery/recovered_file_visibility.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <utility>

#include "platform/posix.hpp"
#include "platform/unique_fd.hpp"
#include "recovery/sync_folder_detection.hpp"

namespace kestrune {
namespace RecoveredFileVisibility {
namespace {

// A negative flags value (a failed read) or the dataless bit means no match, so a file whose
// contents are not local is never changed.
bool matches(const struct stat& status, std::int64_t flags, std::uint64_t device, std::uint64_t inode,
             std::uint64_t expectedSize) {
  return S_ISREG(status.st_mode) && status.st_dev == device && status.st_ino == inode && status.st_size >= 0 &&
         static_cast<std::uint64_t>(status.st_size) == expectedSize && flags >= 0 &&
         (static_cast<std::uint64_t>(flags) & kDatalessFlag) == 0;
}

bool isHidden(std::int64_t flags) { return flags >= 0 && (static_cast<std::uint64_t>(flags) & kHiddenFlag) != 0; }

}  // namespace

// Success is judged by reading the flags back after setting them, not by the set call's return
// alone; any failed fstat or flag read gives false.
bool clearHidden(int descriptor, const SetFlags& setFlags, const ReadFlags& readFlags) {
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) return false;
  const std::int64_t flags = readFlags(descriptor);
  if (flags < 0) return false;
  if (!isHidden(flags)) return true;
  if (setFlags(descriptor, static_cast<std::uint32_t>(flags) & ~kHiddenFlag) != 0) return false;
  if (::fstat(descriptor, &status) != 0) return false;
  const std::int64_t after = readFlags(descriptor);
  return after >= 0 && !isHidden(after);
}

Outcome clearHidden(const std::filesystem::path& at, std::uint64_t device, std::uint64_t inode,
                    std::uint64_t expectedSize, const SetFlags& setFlags, const ReadFlags& readFlags) {
  struct stat status {};
  // lstat does not follow links, so a symbolic link at the path fails the regular-file test.
  if (posix::retryEINTR([&] { return ::lstat(at.c_str(), &status); }) != 0) return Outcome::notVerified;
  // The entry is not opened before it matches, so flags of a link target are never read here.
  if (!S_ISREG(status.st_mode) || status.st_dev != device || status.st_ino != inode) return Outcome::notVerified;
  // O_NOFOLLOW refuses a link swapped in between the lstat and the open; an open failure is
  // reported as stillHidden, not notVerified.
  UniqueFd fd(posix::retryEINTR([&] { return ::open(at.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd) return Outcome::stillHidden;
  if (::fstat(fd.get(), &status) != 0) return Outcome::notVerified;
  const std::int64_t flags = readFlags(fd.get());
  // Checked again through the descriptor, since the entry may have changed after the lstat; size
  // and the dataless bit are only checked here.
  if (!matches(status, flags, device, inode, expectedSize)) return Outcome::notVerified;
  if (!isHidden(flags)) return Outcome::alreadyVisible;
  if (setFlags(fd.get(), static_cast<std::uint32_t>(flags) & ~kHiddenFlag) != 0) {
    return Outcome::stillHidden;
  }
  if (::fstat(fd.get(), &status) != 0) return Outcome::stillHidden;
  const std::int64_t after = readFlags(fd.get());
  // Flags that cannot be read back count as still hidden.
  return after < 0 || isHidden(after) ? Outcome::stillHidden : Outcome::cleared;
}

}  // namespace RecoveredFileVisibility

namespace RecoveredFileSweep {
namespace {

std::filesystem::path folderOf(const std::filesystem::path& url) { return url.parent_path(); }

}  // namespace

RecoveredFileVisibility::Outcome liveClear(const RecoveryWriter::SavedFile& file) {
  return RecoveredFileVisibility::clearHidden(file.url, file.device, file.inode, file.size,
                                              POSIXOperations::liveSetFileFlags);
}

std::vector<std::filesystem::path> receivingFolders(const std::vector<RecoveryWriter::SavedFile>& files,
                                                    std::size_t limit) {
  std::vector<std::filesystem::path> folders;
  std::set<std::string> seen;
  for (const auto& file : files) {
    // The limit caps distinct folders, not files scanned: with a limit of 64, the loop stops once
    // 64 different folders are collected.
    if (folders.size() >= limit) break;
    std::filesystem::path folder = folderOf(file.url);
    if (seen.insert(standardizedPath(folder).string()).second) folders.push_back(std::move(folder));
  }
  return folders;
}

Report sweep(const std::vector<RecoveryWriter::SavedFile>& files, std::size_t limit, const Clear& clear) {
  Report report;
  std::set<std::string> seen;
  // Files past the limit are never checked: 25,000 files with the default 20,000 give checked =
  // 20,000.
  const std::size_t count = std::min(files.size(), limit);
  report.checked = static_cast<std::int64_t>(count);
  for (std::size_t i = 0; i < count; ++i) {
    switch (clear(files[i])) {
      case RecoveredFileVisibility::Outcome::cleared: {
        ++report.cleared;
        std::filesystem::path folder = folderOf(files[i].url);
        if (seen.insert(standardizedPath(folder).string()).second) report.clearedFolders.push_back(std::move(folder));
        break;
      }
      case RecoveredFileVisibility::Outcome::stillHidden:
        ++report.stillHidden;
        break;
      // These count only towards checked.
      case RecoveredFileVisibility::Outcome::alreadyVisible:
      case RecoveredFileVisibility::Outcome::notVerified:
        break;
    }
  }
  return report;
}

std::optional<Report> sweepAfterRecovery(const std::vector<RecoveryWriter::SavedFile>& files,
                                         std::chrono::duration<double> delay,
                                         const std::shared_ptr<DispatchQueue>& queue, Sweep sweepFiles,
                                         FoldersChanged foldersChanged, LateSweepFinished lateSweepFinished) {
  // No files: no sweep, no callbacks, no late sweep.
  if (files.empty()) return std::nullopt;
  // The default sweep uses kDefaultLimit and liveClear.
  if (!sweepFiles) sweepFiles = [](const std::vector<RecoveryWriter::SavedFile>& all) { return sweep(all); };
  Report immediate = sweepFiles(files);
  // Reports the folders of all saved files, up to kFolderLimit, not only those where a flag was
  // cleared.
  if (foldersChanged) foldersChanged(receivingFolders(files, kFolderLimit));
  if (queue) {
    // A negative delay is clamped to zero.
    const auto wait = std::chrono::duration_cast<Duration>(std::max(delay, std::chrono::duration<double>::zero()));
    queue->asyncAfter(wait, [files, sweepFiles, foldersChanged, lateSweepFinished] {
      const Report late = sweepFiles(files);
      // The late sweep reports folders only when it cleared something; lateSweepFinished gets its
      // report either way.
      if (!late.clearedFolders.empty() && foldersChanged) foldersChanged(late.clearedFolders);
      if (lateSweepFinished) lateSweepFinished(late);
    });
  }
  // Without a queue this immediate report is the only sweep.
  return immediate;
}

}  // namespace RecoveredFileSweep
}  // namespace kestrune
