#pragma once
// Keeps published files visible: clears the hidden flag of a just-published file and, after a
// recovery, re-checks the saved files and reports the folders that changed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/dispatch.hpp"
#include "platform/posix_operations.hpp"
#include "recovery/write_error.hpp"

namespace kestrune {

namespace RecoveredFileVisibility {

enum class Outcome { alreadyVisible, cleared, stillHidden, notVerified };

using SetFlags = std::function<std::int32_t(int fd, std::uint32_t flags)>;
using ReadFlags = std::function<std::int64_t(int fd)>;

// True when the file is not hidden afterwards.
bool clearHidden(int descriptor, const SetFlags& setFlags, const ReadFlags& readFlags = POSIXOperations::liveFileFlags);

Outcome clearHidden(const std::filesystem::path& at, std::uint64_t device, std::uint64_t inode,
                    std::uint64_t expectedSize, const SetFlags& setFlags,
                    const ReadFlags& readFlags = POSIXOperations::liveFileFlags);

}  // namespace RecoveredFileVisibility

namespace RecoveredFileSweep {

struct Report {
  std::int64_t checked = 0;
  std::int64_t cleared = 0;
  std::int64_t stillHidden = 0;
  std::vector<std::filesystem::path> clearedFolders;
  friend bool operator==(const Report&, const Report&) = default;
};

inline constexpr std::size_t kDefaultLimit = 20'000;
inline constexpr std::size_t kFolderLimit = 64;

using Clear = std::function<RecoveredFileVisibility::Outcome(const RecoveryWriter::SavedFile&)>;
using Sweep = std::function<Report(const std::vector<RecoveryWriter::SavedFile>&)>;
using FoldersChanged = std::function<void(const std::vector<std::filesystem::path>&)>;
using LateSweepFinished = std::function<void(const Report&)>;

// The live re-check of one saved file through its own location and identity.
RecoveredFileVisibility::Outcome liveClear(const RecoveryWriter::SavedFile& file);

std::vector<std::filesystem::path> receivingFolders(const std::vector<RecoveryWriter::SavedFile>& files,
                                                    std::size_t limit);
Report sweep(const std::vector<RecoveryWriter::SavedFile>& files, std::size_t limit = kDefaultLimit,
             const Clear& clear = liveClear);
std::optional<Report> sweepAfterRecovery(const std::vector<RecoveryWriter::SavedFile>& files,
                                         std::chrono::duration<double> delay,
                                         const std::shared_ptr<DispatchQueue>& queue, Sweep sweepFiles,
                                         FoldersChanged foldersChanged, LateSweepFinished lateSweepFinished = nullptr);

}  // namespace RecoveredFileSweep
}  // namespace kestrune
