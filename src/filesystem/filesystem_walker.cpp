#include "filesystem/filesystem_walker.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "filesystem/allocation_table.hpp"
#include "filesystem/exfat_directory_parser.hpp"
#include "filesystem/fat_directory_parser.hpp"
#include "filesystem/volume_locator.hpp"

namespace kestrune {
namespace {

constexpr std::uint64_t kEntryBytes = 32;
constexpr std::uint64_t kDirectoryReadBytes = 256 * 1024;
constexpr std::uint64_t kStepsPerValidityCheck = 65'536;

enum class WalkStop { cancelled, recordsFull };

class DirectoryWalk {
 public:
  struct Source {
    enum class Kind { fixedRoot, chain };
    Kind kind = Kind::chain;
    std::uint64_t offset = 0;  // fixedRoot
    std::uint64_t bytes = 0;   // fixedRoot
    std::uint32_t first = 0;   // chain
    std::optional<std::uint64_t> declaredBytes;
    bool contiguous = false;
    bool singleCluster = false;
  };

  struct Pending {
    Source source;
    std::vector<std::string> folder;
    std::int64_t depth = 0;
    bool deletedTree = false;
    std::optional<std::uint32_t> firstCluster;
  };

  struct DirectoryData {
    Bytes bytes;
    bool chainBroken = false;
    bool cutShort = false;
  };

  DirectoryWalk(FilesystemMedia media, FilesystemVolume volume, FilesystemScanner::Options options,
                FilesystemWalker::Limits limits, const std::function<bool()>& isValid)
      : media_(std::move(media)),
        volume_(volume),
        options_(std::move(options)),
        limits_(limits),
        isValid_(isValid),
        table_(media_, volume_, limits_) {}

  FilesystemScanner::Outcome run();

 private:
  enum class Append { complete, incomplete, stopped };

  bool valid();
  bool inRange(std::uint32_t cluster) const {
    return cluster >= 2 && static_cast<std::uint64_t>(cluster) <= static_cast<std::uint64_t>(volume_.clusterCount) + 1;
  }
  std::uint64_t clusterOffset(std::uint32_t cluster) const {
    return volume_.dataOffset + static_cast<std::uint64_t>(cluster - 2) * volume_.clusterSize;
  }
  FilesystemParseContext context(bool isRoot) const {
    return FilesystemParseContext{isRoot, options_.includeDeleted, limits_.maximumNameBytes,
                                  FilesystemClock{options_.timeZone}};
  }

  bool process(const Pending& pending);
  std::optional<DirectoryData> read(const Source& source);
  Append append(std::uint64_t offset, std::uint64_t length, DirectoryData& data);
  void admit(const FilesystemDirectoryEntry& entry, const Pending& parent, bool deleted,
             std::vector<Pending>& subfolders);
  bool makeRecord(const FilesystemDirectoryEntry& entry, const Pending& parent, bool deleted);
  std::optional<std::vector<FileExtent>> contiguousRun(std::uint32_t first, std::uint64_t size) const;
  std::optional<std::vector<FileExtent>> tableChain(std::uint32_t first, std::uint64_t size, bool requireEnd);
  std::optional<std::uint32_t> nextCluster(std::uint32_t entry) const;

  FilesystemMedia media_;
  FilesystemVolume volume_;
  FilesystemScanner::Options options_;
  FilesystemWalker::Limits limits_;
  const std::function<bool()>& isValid_;
  AllocationTable table_;
  std::vector<FilesystemRecord> records_;
  bool truncated_ = false;
  std::optional<std::string> volumeLabel_;
  std::vector<Pending> liveStack_;
  std::vector<Pending> deletedStack_;
  std::unordered_set<std::uint32_t> visited_;
  std::int64_t admittedDirectories_ = 0;
  std::int64_t admittedDeletedDirectories_ = 0;
  std::uint64_t directoryBytesRead_ = 0;
  bool directoryBudgetSpent_ = false;
  std::uint64_t chainSteps_ = 0;
  std::optional<WalkStop> stop_;
};

bool DirectoryWalk::valid() {
  if (stop_) return false;
  if (isValid_ && !isValid_()) {
    stop_ = WalkStop::cancelled;
    return false;
  }
  return true;
}

FilesystemScanner::Outcome DirectoryWalk::run() {
  Pending root;
  if (volume_.kind == FilesystemCatalog::Kind::fat16) {
    root.source = Source{Source::Kind::fixedRoot, volume_.fixedRootOffset, volume_.fixedRootBytes, 0, std::nullopt,
                         false, false};
  } else {
    root.source = Source{Source::Kind::chain, 0, 0, volume_.rootCluster, std::nullopt, false, false};
    root.firstCluster = volume_.rootCluster;
  }
  admittedDirectories_ = 1;
  liveStack_.push_back(std::move(root));

  while (!stop_) {
    Pending next;
    if (!liveStack_.empty()) {
      next = std::move(liveStack_.back());
      liveStack_.pop_back();
    } else if (!deletedStack_.empty()) {
      next = std::move(deletedStack_.back());
      deletedStack_.pop_back();
    } else {
      break;
    }
    if (!valid()) break;
    if (!process(next)) break;
    if (directoryBudgetSpent_) {
      truncated_ = true;
      break;
    }
  }

  if (stop_ == WalkStop::cancelled) return FilesystemScanner::Outcome::cancelled();
  if (stop_ == WalkStop::recordsFull) truncated_ = true;
  // An unreadable stretch of the table may have hidden folders or cut file chains short.
  if (table_.readFailed()) truncated_ = true;
  return FilesystemScanner::Outcome::listed(FilesystemCatalog(volume_.kind, std::move(volumeLabel_),
                                                              volume_.volumeOffset, volume_.clusterSize,
                                                              std::move(records_), truncated_));
}

bool DirectoryWalk::process(const Pending& pending) {
  if (pending.firstCluster) {
    if (visited_.contains(*pending.firstCluster)) return true;
    visited_.insert(*pending.firstCluster);
  }
  auto data = read(pending.source);
  if (!data) return false;
  if (data->cutShort || (data->chainBroken && !pending.deletedTree)) truncated_ = true;

  const bool exFAT = volume_.kind == FilesystemCatalog::Kind::exfat;
  if (pending.deletedTree) {
    const bool looksLikeDirectory = exFAT ? ExFATDirectoryParser::looksLikeDirectory(data->bytes)
                                          : FATDirectoryParser::looksLikeDirectory(data->bytes);
    if (!looksLikeDirectory) return true;
  }

  std::vector<Pending> subfolders;
  FilesystemParseCallbacks callbacks;
  callbacks.checkpoint = [this] { return valid(); };
  callbacks.label = [this](const std::string& label) {
    if (!volumeLabel_) volumeLabel_ = label;
  };
  callbacks.entry = [&](const FilesystemDirectoryEntry& entry) {
    const bool deleted = entry.deleted || pending.deletedTree;
    if (entry.isDirectory) {
      admit(entry, pending, deleted, subfolders);
      return true;
    }
    return makeRecord(entry, pending, deleted);
  };
  const auto parseContext = context(pending.depth == 0);
  const bool completed = exFAT ? ExFATDirectoryParser::parse(data->bytes, parseContext, callbacks)
                               : FATDirectoryParser::parse(data->bytes, volume_.kind, parseContext, callbacks);
  if (!completed || stop_) return false;

  for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) {
    auto& stack = it->deletedTree ? deletedStack_ : liveStack_;
    stack.push_back(std::move(*it));
  }
  return true;
}

std::optional<DirectoryWalk::DirectoryData> DirectoryWalk::read(const Source& source) {
  DirectoryData data;
  if (source.kind == Source::Kind::fixedRoot) {
    if (append(source.offset, source.bytes, data) == Append::stopped) return std::nullopt;
    return data;
  }

  std::uint64_t cap = limits_.maximumDirectoryChainBytes;
  if (source.declaredBytes) {
    if (*source.declaredBytes > limits_.maximumDirectoryChainBytes) data.cutShort = true;
    cap = std::min(*source.declaredBytes, limits_.maximumDirectoryChainBytes);
    if (cap == 0) return data;
  }

  std::unordered_set<std::uint32_t> seen;
  std::uint32_t cluster = source.first;
  while (true) {
    if (!inRange(cluster) || seen.contains(cluster)) {
      data.chainBroken = true;
      break;
    }
    seen.insert(cluster);
    const std::uint64_t room = cap - std::min<std::uint64_t>(cap, data.bytes.size());
    const Append appended = append(clusterOffset(cluster), std::min(room, volume_.clusterSize), data);
    if (appended == Append::stopped) return std::nullopt;
    if (appended == Append::incomplete || source.singleCluster) break;
    // Directory bytes come in whole entries, so less room than one entry is a full cap.
    if (cap - std::min<std::uint64_t>(cap, data.bytes.size()) < kEntryBytes) {
      if (!source.declaredBytes) data.cutShort = true;
      break;
    }
    if (source.contiguous) {
      if (cluster == std::numeric_limits<std::uint32_t>::max()) {
        data.chainBroken = true;
        break;
      }
      ++cluster;
      continue;
    }
    const auto link = table_.link(cluster);
    if (link.which == AllocationTable::Link::Case::end) break;
    if (link.which == AllocationTable::Link::Case::broken) {
      data.chainBroken = true;
      break;
    }
    cluster = link.cluster;
  }
  return data;
}

DirectoryWalk::Append DirectoryWalk::append(std::uint64_t offset, std::uint64_t length, DirectoryData& data) {
  std::uint64_t at = offset;
  std::uint64_t remaining = length;
  while (remaining >= kEntryBytes) {
    if (!valid()) return Append::stopped;
    const std::uint64_t held = data.bytes.size();
    const std::uint64_t chainRoom = limits_.maximumDirectoryChainBytes - std::min(limits_.maximumDirectoryChainBytes, held);
    const std::uint64_t budgetRoom =
        limits_.maximumDirectoryBytes - std::min(limits_.maximumDirectoryBytes, directoryBytesRead_);
    const std::uint64_t amount = std::min({remaining, chainRoom, budgetRoom, kDirectoryReadBytes}) / kEntryBytes * kEntryBytes;
    if (amount < kEntryBytes) {
      if (budgetRoom >= kEntryBytes) {
        data.cutShort = true;
      } else {
        directoryBudgetSpent_ = true;
      }
      return Append::incomplete;
    }
    directoryBytesRead_ += amount;
    auto read = media_.bytes(at, static_cast<std::int64_t>(amount));
    if (!read) {
      // One unreadable stretch costs this folder's remaining entries, not the listing: the
      // walk goes on with the other folders and says the catalog is incomplete.
      data.cutShort = true;
      return Append::incomplete;
    }
    const std::size_t whole = read->size() / kEntryBytes * kEntryBytes;
    const std::size_t start = data.bytes.size();
    data.bytes.insert(data.bytes.end(), read->begin(), read->begin() + static_cast<std::ptrdiff_t>(whole));
    if (read->size() < amount) {
      data.cutShort = true;
      return Append::incomplete;
    }
    for (std::size_t entry = start; entry < data.bytes.size(); entry += kEntryBytes) {
      if (data.bytes[entry] == 0x00) return Append::incomplete;
    }
    at += amount;
    remaining -= amount;
  }
  return Append::complete;
}

void DirectoryWalk::admit(const FilesystemDirectoryEntry& entry, const Pending& parent, bool deleted,
                          std::vector<Pending>& subfolders) {
  const bool exFAT = volume_.kind == FilesystemCatalog::Kind::exfat;
  if (!inRange(entry.firstCluster) || visited_.contains(entry.firstCluster)) return;
  if (exFAT && entry.size == 0) return;
  const std::int64_t depth = parent.depth + 1;
  if (depth > limits_.maximumDepth || admittedDirectories_ >= limits_.maximumDirectories ||
      (deleted && admittedDeletedDirectories_ >= limits_.maximumDeletedDirectories)) {
    truncated_ = true;
    return;
  }
  ++admittedDirectories_;
  if (deleted) ++admittedDeletedDirectories_;

  Pending pending;
  pending.source.kind = Source::Kind::chain;
  pending.source.first = entry.firstCluster;
  if (exFAT) {
    pending.source.declaredBytes = entry.size;
    pending.source.contiguous = entry.noFatChain;
  } else {
    // Only the first cluster of a deleted FAT folder is known: its chain was freed.
    pending.source.singleCluster = deleted;
  }
  pending.folder = parent.folder;
  pending.folder.push_back(entry.name);
  pending.depth = depth;
  pending.deletedTree = deleted;
  pending.firstCluster = entry.firstCluster;
  subfolders.push_back(std::move(pending));
}

bool DirectoryWalk::makeRecord(const FilesystemDirectoryEntry& entry, const Pending& parent, bool deleted) {
  if (entry.size == 0) return true;
  const bool firstInRange = inRange(entry.firstCluster);
  if (deleted && !firstInRange) return true;
  if (records_.size() >= static_cast<std::uint64_t>(std::max<std::int64_t>(limits_.maximumRecords, 0))) {
    stop_ = WalkStop::recordsFull;
    return false;
  }

  const bool exFAT = volume_.kind == FilesystemCatalog::Kind::exfat;
  std::optional<std::vector<FileExtent>> extents;
  auto resolution = FilesystemExtentResolution::assumedContiguous;
  if (firstInRange) {
    if (exFAT && entry.noFatChain) {
      extents = contiguousRun(entry.firstCluster, entry.size);
      resolution = FilesystemExtentResolution::contiguousFlag;
    } else {
      if (exFAT || !deleted) {
        extents = tableChain(entry.firstCluster, entry.size, exFAT && deleted);
        if (stop_) return false;
        resolution = FilesystemExtentResolution::chain;
      }
      if (!extents) {
        extents = contiguousRun(entry.firstCluster, entry.size);
        resolution = FilesystemExtentResolution::assumedContiguous;
      }
    }
  }
  if (!extents) {
    if (deleted) return true;
    extents.emplace();
    resolution = FilesystemExtentResolution::assumedContiguous;
  }

  FilesystemRecord record;
  record.name = entry.name;
  record.folder = parent.folder;
  record.size = entry.size;
  record.listing = deleted ? FilesystemRecord::Listing::deleted : FilesystemRecord::Listing::live;
  record.modified = entry.modified;
  record.created = entry.created;
  record.extents = std::move(*extents);
  record.resolution = resolution;
  records_.push_back(std::move(record));
  return true;
}

std::optional<std::vector<FileExtent>> DirectoryWalk::contiguousRun(std::uint32_t first, std::uint64_t size) const {
  const std::uint64_t clustersToEnd = static_cast<std::uint64_t>(volume_.clusterCount) - (first - 2);
  if (clustersToEnd * volume_.clusterSize < size) return std::nullopt;
  return std::vector<FileExtent>{FileExtent{clusterOffset(first), size}};
}

std::optional<std::uint32_t> DirectoryWalk::nextCluster(std::uint32_t entry) const {
  std::uint32_t next = entry;
  switch (volume_.kind) {
    case FilesystemCatalog::Kind::fat16:
      if (next < 2 || next > 0xFFF7) return std::nullopt;
      break;
    case FilesystemCatalog::Kind::fat32:
      next &= 0x0FFF'FFFF;
      if (next < 2 || next > 0x0FFF'FFF7) return std::nullopt;
      break;
    case FilesystemCatalog::Kind::exfat:
      if (next < 2 || next == 0xFFFF'FFFF) return std::nullopt;
      break;
  }
  if (static_cast<std::uint64_t>(next) > static_cast<std::uint64_t>(volume_.clusterCount) + 1) return std::nullopt;
  return next;
}

std::optional<std::vector<FileExtent>> DirectoryWalk::tableChain(std::uint32_t first, std::uint64_t size,
                                                                  bool requireEnd) {
  const std::uint64_t needed = (size - 1) / volume_.clusterSize + 1;
  if (needed > static_cast<std::uint64_t>(std::max<std::int64_t>(limits_.maximumChainClusters, 0)) ||
      table_.exhausted())
    return std::nullopt;

  struct Run {
    std::uint32_t start;
    std::uint64_t count;
  };
  std::vector<Run> runs{Run{first, 1}};
  // The lowest run start above the current run: the current run may grow only up to it,
  // so runs never overlap and a revisited cluster is always caught.
  std::uint64_t ceiling = std::numeric_limits<std::uint64_t>::max();
  std::uint32_t current = first;
  for (std::uint64_t k = 1; k < needed; ++k) {
    ++chainSteps_;
    if (chainSteps_ % kStepsPerValidityCheck == 0 && !valid()) return std::nullopt;
    if (!table_.spendLookup()) return std::nullopt;
    const auto raw = table_.entry(current);
    if (!raw) return std::nullopt;
    const auto next = nextCluster(*raw);
    if (!next) return std::nullopt;
    if (static_cast<std::uint64_t>(*next) == static_cast<std::uint64_t>(current) + 1 && *next < ceiling) {
      ++runs.back().count;
    } else {
      if (runs.size() >= static_cast<std::uint64_t>(std::max<std::int64_t>(limits_.maximumExtentsPerFile, 0)))
        return std::nullopt;
      const bool revisited = std::any_of(runs.begin(), runs.end(), [&](const Run& run) {
        return *next >= run.start && *next - run.start < run.count;
      });
      if (revisited) return std::nullopt;
      runs.push_back(Run{*next, 1});
      ceiling = std::numeric_limits<std::uint64_t>::max();
      for (const Run& run : runs) {
        if (run.start > *next) ceiling = std::min<std::uint64_t>(ceiling, run.start);
      }
    }
    current = *next;
  }
  if (requireEnd && table_.link(current).which != AllocationTable::Link::Case::end) return std::nullopt;

  std::vector<FileExtent> extents;
  extents.reserve(runs.size());
  for (const Run& run : runs) extents.push_back(FileExtent{clusterOffset(run.start), run.count * volume_.clusterSize});
  extents.back().length -= needed * volume_.clusterSize - size;
  return extents;
}

}  // namespace

BlockReadResult<FilesystemScanner::Outcome> FilesystemWalker::scan(std::shared_ptr<BlockReader> reader,
                                                                   const FilesystemScanner::Options& options,
                                                                   const std::function<bool()>& isOperationValid) {
  return scan(std::move(reader), options, isOperationValid, Limits{});
}

BlockReadResult<FilesystemScanner::Outcome> FilesystemWalker::scan(std::shared_ptr<BlockReader> reader,
                                                                   const FilesystemScanner::Options& options,
                                                                   const std::function<bool()>& isOperationValid,
                                                                   const Limits& limits) {
  const auto valid = [&] { return !isOperationValid || isOperationValid(); };
  if (!valid()) return FilesystemScanner::Outcome::cancelled();
  if (!reader) return FilesystemScanner::Outcome::unsupported();
  FilesystemMedia media{reader, reader->length()};
  if (media.length < VolumeLocator::kSectorBytes) return FilesystemScanner::Outcome::unsupported();
  auto volume = VolumeLocator::locate(media);
  if (!volume) return std::unexpected(volume.error());
  if (!*volume) return FilesystemScanner::Outcome::unsupported();
  if (!valid()) return FilesystemScanner::Outcome::cancelled();
  DirectoryWalk walk(std::move(media), **volume, options, limits, isOperationValid);
  return walk.run();
}

}  // namespace kestrune
