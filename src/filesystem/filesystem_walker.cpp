/*
 * Walks the directory tree of a FAT16, FAT32 or exFAT volume and builds a catalog of file records
 * with their byte extents on the media. scan locates the volume and runs a DirectoryWalk, which
 * pops pending folders, live ones before deleted ones, reads each folder's bytes through read and
 * append, and hands them to the FAT or exFAT parser. The parser's callbacks queue subfolders
 * through admit and record files through makeRecord, whose extents come from contiguousRun or from
 * tableChain, which keeps followed chains in chains_ for files sharing a first cluster. Budgets on
 * directory bytes, records, extents and table lookups either mark the catalog truncated or stop
 * the walk; cancellation discards everything.
 */
#include "filesystem/filesystem_walker.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "filesystem/allocation_table.hpp"
#include "filesystem/exfat_directory_parser.hpp"
#include "filesystem/fat_directory_parser.hpp"
#include "filesystem/volume_locator.hpp"

namespace kestrune {
namespace {

// Directory data is read, cut and checked in whole entries of this size.
constexpr std::uint64_t kEntryBytes = 32;
// Longer stretches are split into several reads, each preceded by a validity check.
constexpr std::uint64_t kDirectoryReadBytes = 256 * 1024;
// The validity callback is polled once per this many chain steps, not on each one.
constexpr std::uint64_t kStepsPerValidityCheck = 65'536;

// cancelled yields a cancelled outcome; recordsFull still lists what was found, marked truncated.
enum class WalkStop { cancelled, recordsFull };

class DirectoryWalk {
 public:
  // fixedRoot is a region given by offset and length; chain starts at `first` and goes on through
  // the table, by consecutive cluster numbers when contiguous, or not at all when singleCluster.
  // declaredBytes, when set, caps the bytes read.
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

  // firstCluster is what lets process skip a folder whose start was already read; the FAT16 fixed
  // root has none.
  struct Pending {
    Source source;
    FolderPath folder;
    std::int64_t depth = 0;
    bool deletedTree = false;
    std::optional<std::uint32_t> firstCluster;
  };

  // chainBroken means the chain met a bad, out-of-range or already-read cluster; cutShort means
  // fewer bytes were read than the folder should hold.
  struct DirectoryData {
    Bytes bytes;
    bool chainBroken = false;
    bool cutShort = false;
  };

  // isValid_ is kept by reference, so the caller's function must outlive the walk.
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
  // Data clusters are numbered from 2, so with 1,000 clusters the valid numbers are 2 to 1,001.
  bool inRange(std::uint32_t cluster) const {
    return cluster >= 2 && static_cast<std::uint64_t>(cluster) <= static_cast<std::uint64_t>(volume_.clusterCount) + 1;
  }
  std::uint64_t clusterOffset(std::uint32_t cluster) const {
    // Cluster 2 starts at dataOffset: with 4,096-byte clusters, cluster 5 starts 12,288 bytes
    // further.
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
  bool spendExtents(std::uint64_t count);

  // A file chain as far as it has been followed, kept by its first cluster: files that share
  // a first cluster (a live file and deleted ones whose clusters were reused, or a hostile
  // card's thousands of entries) follow the table once between them.
  struct Run {
    std::uint32_t start;
    std::uint64_t count;
  };
  struct FollowedChain {
    std::vector<Run> runs;               // in file order; the last one is where the chain goes on
    std::vector<std::uint32_t> byStart;  // indices into runs, ordered by run start; empty for one run
    std::uint64_t clusters = 1;          // followed so far
    std::uint32_t last = 0;              // the last of them
    std::uint64_t ceiling = std::numeric_limits<std::uint64_t>::max();  // lowest run start above the last run
    bool stopped = false;            // cannot be followed further: a bad link, a loop, too many runs
    std::optional<bool> endsAtLast;  // whether the link after `last` is an end of chain, once asked
  };
  // followed adds one cluster; stopped means the chain cannot go on and is marked so; failed means
  // cancellation or a spent budget and leaves the chain unmarked.
  enum class Step { followed, stopped, failed };
  Step follow(FollowedChain& chain);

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
  std::unordered_set<std::uint32_t> visited_;  // every directory cluster read, in any folder
  std::int64_t admittedDirectories_ = 0;
  std::int64_t admittedDeletedDirectories_ = 0;
  std::uint64_t directoryBytesRead_ = 0;
  // Once set, run ends after the current folder.
  bool directoryBudgetSpent_ = false;
  std::uint64_t chainSteps_ = 0;
  // Keyed by a file's first cluster.
  std::unordered_map<std::uint32_t, FollowedChain> chains_;
  std::uint64_t extentsHeld_ = 0;
  // Set by valid or makeRecord; once set, valid answers false for good.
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
  // The FAT16 root is a fixed region; FAT32 and exFAT roots are cluster chains.
  if (volume_.kind == FilesystemCatalog::Kind::fat16) {
    root.source =
        Source{Source::Kind::fixedRoot, volume_.fixedRootOffset, volume_.fixedRootBytes, 0, std::nullopt, false, false};
  } else {
    root.source = Source{Source::Kind::chain, 0, 0, volume_.rootCluster, std::nullopt, false, false};
    root.firstCluster = volume_.rootCluster;
  }
  // The root counts toward maximumDirectories.
  admittedDirectories_ = 1;
  liveStack_.push_back(std::move(root));

  // Live folders are all read before any deleted one, so a deleted folder cannot mark clusters
  // visited and hide a live folder that reuses them.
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
    // The walk ends here even with folders still queued, and says so.
    if (directoryBudgetSpent_) {
      truncated_ = true;
      break;
    }
  }

  // A cancelled walk returns none of what it collected.
  if (stop_ == WalkStop::cancelled) return FilesystemScanner::Outcome::cancelled();
  if (stop_ == WalkStop::recordsFull) truncated_ = true;
  // An unreadable stretch of the table may have hidden folders or cut file chains short.
  if (table_.readFailed()) truncated_ = true;
  // Past the image's end lie folders and table entries that were never read.
  if (volume_.volumeEnd > media_.length) truncated_ = true;
  return FilesystemScanner::Outcome::listed(FilesystemCatalog(volume_.kind, std::move(volumeLabel_),
                                                              volume_.volumeOffset, volume_.clusterSize,
                                                              std::move(records_), truncated_));
}

// Answers false only when the walk must stop; skipped or empty folders answer true.
bool DirectoryWalk::process(const Pending& pending) {
  // Already read, as this folder's start or inside another folder's chain: reading it again
  // would list the same entries again.
  if (pending.firstCluster && visited_.contains(*pending.firstCluster)) return true;
  auto data = read(pending.source);
  if (!data) return false;
  // A broken chain is expected in a deleted tree, so it alone does not mark the catalog
  // incomplete.
  if (data->cutShort || (data->chainBroken && !pending.deletedTree)) truncated_ = true;

  const bool exFAT = volume_.kind == FilesystemCatalog::Kind::exfat;
  if (pending.deletedTree) {
    // A deleted folder's clusters may since hold other data; they are parsed only if they look
    // like a directory.
    const bool looksLikeDirectory = exFAT ? ExFATDirectoryParser::looksLikeDirectory(data->bytes)
                                          : FATDirectoryParser::looksLikeDirectory(data->bytes);
    if (!looksLikeDirectory) return true;
  }

  std::vector<Pending> subfolders;
  FilesystemParseCallbacks callbacks;
  callbacks.checkpoint = [this] { return valid(); };
  callbacks.label = [this](const std::string& label) {
    // Only the first label reported is kept.
    if (!volumeLabel_) volumeLabel_ = label;
  };
  callbacks.entry = [&](const FilesystemDirectoryEntry& entry) {
    // Everything under a deleted folder counts as deleted.
    const bool deleted = entry.deleted || pending.deletedTree;
    if (entry.isDirectory) {
      admit(entry, pending, deleted, subfolders);
      return true;
    }
    return makeRecord(entry, pending, deleted);
  };
  // Depth 0 is the root, the only folder whose label is taken.
  const auto parseContext = context(pending.depth == 0);
  const bool completed = exFAT ? ExFATDirectoryParser::parse(data->bytes, parseContext, callbacks)
                               : FATDirectoryParser::parse(data->bytes, volume_.kind, parseContext, callbacks);
  // An incomplete parse means a callback refused to go on.
  if (!completed || stop_) return false;

  // Pushed in reverse so the first listed subfolder is popped first.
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

  // The cap is the chain limit, or the declared size when smaller; a declared size above the limit
  // counts as cut short.
  std::uint64_t cap = limits_.maximumDirectoryChainBytes;
  if (source.declaredBytes) {
    if (*source.declaredBytes > limits_.maximumDirectoryChainBytes) data.cutShort = true;
    cap = std::min(*source.declaredBytes, limits_.maximumDirectoryChainBytes);
    // A declared size of 0 reads no clusters.
    if (cap == 0) return data;
  }

  // A cluster read before, by this folder (a loop) or another one (a cross-link), ends the
  // chain: every directory cluster is read at most once in the whole walk, so no listing can
  // be multiplied by chains that run into each other.
  std::uint32_t cluster = source.first;
  while (true) {
    if (!inRange(cluster) || visited_.contains(cluster)) {
      data.chainBroken = true;
      break;
    }
    visited_.insert(cluster);
    const std::uint64_t room = cap - std::min<std::uint64_t>(cap, data.bytes.size());
    // With a 10,000-byte cap, 8,192 bytes held and 4,096-byte clusters, room is 1,808, append
    // reads 1,792 bytes, and the 16 left end the chain below.
    const Append appended = append(clusterOffset(cluster), std::min(room, volume_.clusterSize), data);
    if (appended == Append::stopped) return std::nullopt;
    if (appended == Append::incomplete || source.singleCluster) break;
    // Directory bytes come in whole entries, so less room than one entry is a full cap.
    if (cap - std::min<std::uint64_t>(cap, data.bytes.size()) < kEntryBytes) {
      // With a declared size, reaching the cap is the folder's normal end.
      if (!source.declaredBytes) data.cutShort = true;
      break;
    }
    if (source.contiguous) {
      // The largest cluster number has no successor.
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

// Reads in pieces of at most 256 KiB, in whole entries, within both the per-chain cap and the
// walk's total directory budget.
DirectoryWalk::Append DirectoryWalk::append(std::uint64_t offset, std::uint64_t length, DirectoryData& data) {
  std::uint64_t at = offset;
  std::uint64_t remaining = length;
  while (remaining >= kEntryBytes) {
    if (!valid()) return Append::stopped;
    const std::uint64_t held = data.bytes.size();
    const std::uint64_t chainRoom =
        limits_.maximumDirectoryChainBytes - std::min(limits_.maximumDirectoryChainBytes, held);
    const std::uint64_t budgetRoom =
        limits_.maximumDirectoryBytes - std::min(limits_.maximumDirectoryBytes, directoryBytesRead_);
    const std::uint64_t amount =
        std::min({remaining, chainRoom, budgetRoom, kDirectoryReadBytes}) / kEntryBytes * kEntryBytes;
    if (amount < kEntryBytes) {
      // With total budget left, only this folder is cut; with it spent, the whole walk ends after
      // this folder.
      if (budgetRoom >= kEntryBytes) {
        data.cutShort = true;
      } else {
        directoryBudgetSpent_ = true;
      }
      return Append::incomplete;
    }
    // Counted before the read, so a failed read still spends budget.
    directoryBytesRead_ += amount;
    auto read = media_.bytes(at, static_cast<std::int64_t>(amount));
    if (!read) {
      // One unreadable stretch costs this folder's remaining entries, not the listing: the
      // walk goes on with the other folders and says the catalog is incomplete.
      data.cutShort = true;
      return Append::incomplete;
    }
    // A short read keeps only its whole entries.
    const std::size_t whole = read->size() / kEntryBytes * kEntryBytes;
    const std::size_t start = data.bytes.size();
    data.bytes.insert(data.bytes.end(), read->begin(), read->begin() + static_cast<std::ptrdiff_t>(whole));
    if (read->size() < amount) {
      data.cutShort = true;
      return Append::incomplete;
    }
    for (std::size_t entry = start; entry < data.bytes.size(); entry += kEntryBytes) {
      // In both FAT and exFAT a zero first byte marks the end of the directory, so later clusters
      // are not read.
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
  // Out-of-range or already-read folders are skipped without marking truncation.
  if (!inRange(entry.firstCluster) || visited_.contains(entry.firstCluster)) return;
  // An exFAT folder of size 0 has nothing to read.
  if (exFAT && entry.size == 0) return;
  const std::int64_t depth = parent.depth + 1;
  // Past any limit the folder is dropped and the catalog marked truncated.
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
  pending.folder = parent.folder.appending(entry.name);
  pending.depth = depth;
  pending.deletedTree = deleted;
  pending.firstCluster = entry.firstCluster;
  subfolders.push_back(std::move(pending));
}

bool DirectoryWalk::makeRecord(const FilesystemDirectoryEntry& entry, const Pending& parent, bool deleted) {
  // Empty files are not recorded.
  if (entry.size == 0) return true;
  const bool firstInRange = inRange(entry.firstCluster);
  // A deleted file with no usable first cluster points nowhere and is dropped.
  if (deleted && !firstInRange) return true;
  // A negative limit counts as 0; a full record list stops the walk.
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
      // A deleted FAT file's chain was freed, so it skips the table and is assumed contiguous; a
      // deleted exFAT file's chain must end exactly at its last cluster.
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
  // A live file without extents is still recorded, with none; a deleted one is dropped.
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
  // With 1,000 clusters and first 999, three clusters (999 to 1,001) remain, so with 4,096-byte
  // clusters any size above 12,288 fails.
  const std::uint64_t clustersToEnd = static_cast<std::uint64_t>(volume_.clusterCount) - (first - 2);
  if (clustersToEnd * volume_.clusterSize < size) return std::nullopt;
  return std::vector<FileExtent>{FileExtent{clusterOffset(first), size}};
}

// Turns a raw table value into the next cluster, or none for an end mark, a bad value or a cluster
// past the volume.
std::optional<std::uint32_t> DirectoryWalk::nextCluster(std::uint32_t entry) const {
  std::uint32_t next = entry;
  switch (volume_.kind) {
    case FilesystemCatalog::Kind::fat16:
      if (next < 2 || next > 0xFFF7) return std::nullopt;
      break;
    case FilesystemCatalog::Kind::fat32:
      // The top four bits of a FAT32 entry are not part of the link.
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

bool DirectoryWalk::spendExtents(std::uint64_t count) {
  const auto limit = static_cast<std::uint64_t>(std::max<std::int64_t>(limits_.maximumCatalogExtents, 0));
  // extentsHeld_ counts across the whole catalog, not per file.
  if (count > limit - std::min(limit, extentsHeld_)) {
    truncated_ = true;
    return false;
  }
  extentsHeld_ += count;
  return true;
}

// One more cluster of the chain through the table.
DirectoryWalk::Step DirectoryWalk::follow(FollowedChain& chain) {
  // Steps are counted across all chains, so the poll interval spans files.
  ++chainSteps_;
  if (chainSteps_ % kStepsPerValidityCheck == 0 && !valid()) return Step::failed;
  if (!table_.spendLookup()) return Step::failed;
  const auto raw = table_.entry(chain.last);
  const auto next = raw ? nextCluster(*raw) : std::nullopt;
  if (!next) return Step::stopped;
  // The last run grows only while it stays below the next run's start, so runs never overlap.
  if (static_cast<std::uint64_t>(*next) == static_cast<std::uint64_t>(chain.last) + 1 && *next < chain.ceiling) {
    ++chain.runs.back().count;
  } else {
    // More runs than a file may have ends the chain.
    if (chain.runs.size() >= static_cast<std::uint64_t>(std::max<std::int64_t>(limits_.maximumExtentsPerFile, 0)))
      return Step::stopped;
    if (chain.byStart.empty()) chain.byStart.push_back(0);  // made only once a second run begins
    // The run that starts at or below the next cluster is the only one that can hold it.
    const auto above =
        std::upper_bound(chain.byStart.begin(), chain.byStart.end(), *next,
                         [&](std::uint32_t cluster, std::uint32_t index) { return cluster < chain.runs[index].start; });
    if (above != chain.byStart.begin()) {
      const Run& below = chain.runs[*std::prev(above)];
      // The next cluster lies inside a run already followed: with a run at 100 of 5 clusters, 103
      // gives 3 < 5.
      if (*next - below.start < below.count) return Step::stopped;  // a loop or a cross-link
    }
    if (!spendExtents(1)) return Step::failed;
    // The new run may grow only up to the lowest run start above it.
    chain.ceiling = above == chain.byStart.end() ? std::numeric_limits<std::uint64_t>::max()
                                                 : std::uint64_t{chain.runs[*above].start};
    const auto index = static_cast<std::uint32_t>(chain.runs.size());
    // Keeps byStart sorted by run start.
    chain.byStart.insert(above, index);
    chain.runs.push_back(Run{*next, 1});
  }
  chain.last = *next;
  ++chain.clusters;
  // `last` moved, so the earlier end-of-chain answer no longer holds.
  chain.endsAtLast.reset();
  return Step::followed;
}

std::optional<std::vector<FileExtent>> DirectoryWalk::tableChain(std::uint32_t first, std::uint64_t size,
                                                                 bool requireEnd) {
  // Clusters needed, rounded up: 10,000 bytes in 4,096-byte clusters gives 9,999 / 4,096 + 1 = 3;
  // makeRecord never passes size 0.
  const std::uint64_t needed = (size - 1) / volume_.clusterSize + 1;
  if (needed > static_cast<std::uint64_t>(std::max<std::int64_t>(limits_.maximumChainClusters, 0)) ||
      table_.exhausted())
    return std::nullopt;

  auto found = chains_.find(first);
  if (found == chains_.end() && needed == 1) {  // nothing to follow, nothing worth keeping
    // A deleted exFAT file's only cluster must be an end of chain.
    if (requireEnd && table_.link(first).which != AllocationTable::Link::Case::end) return std::nullopt;
    if (!spendExtents(1)) return std::nullopt;
    return std::vector<FileExtent>{FileExtent{clusterOffset(first), size}};
  }
  if (found == chains_.end()) {
    if (!spendExtents(1)) return std::nullopt;
    FollowedChain chain;
    chain.runs.push_back(Run{first, 1});
    chain.last = first;
    found = chains_.emplace(first, std::move(chain)).first;
  }
  FollowedChain& chain = found->second;
  // Follows only as far as this file needs; a later file with the same start picks up from here.
  while (chain.clusters < needed) {
    // A chain that stopped before is not followed again.
    if (chain.stopped) return std::nullopt;
    const Step step = follow(chain);
    if (step == Step::failed) return std::nullopt;
    if (step == Step::stopped) {
      chain.stopped = true;
      return std::nullopt;
    }
  }
  if (requireEnd) {
    // Followed further, the chain does not end after `needed` clusters.
    if (chain.clusters > needed) return std::nullopt;
    if (!chain.endsAtLast) chain.endsAtLast = table_.link(chain.last).which == AllocationTable::Link::Case::end;
    if (!*chain.endsAtLast) return std::nullopt;
  }

  // The runs that hold the first `needed` clusters; the last one is cut to the file's size.
  std::vector<FileExtent> extents;
  std::uint64_t remaining = needed;
  std::size_t used = 0;
  // Counts how many runs hold the first `needed` clusters.
  while (remaining > 0) {
    remaining -= std::min(remaining, chain.runs[used].count);
    ++used;
  }
  if (!spendExtents(used)) return std::nullopt;
  extents.reserve(used);
  remaining = needed;
  for (std::size_t i = 0; i < used; ++i) {
    const std::uint64_t count = std::min(remaining, chain.runs[i].count);
    extents.push_back(FileExtent{clusterOffset(chain.runs[i].start), count * volume_.clusterSize});
    remaining -= count;
  }
  // The last extent loses the slack: 3 × 4,096 - 10,000 = 2,288 bytes.
  extents.back().length -= needed * volume_.clusterSize - size;
  return extents;
}

}  // namespace

BlockReadResult<FilesystemScanner::Outcome> FilesystemWalker::scan(std::shared_ptr<BlockReader> reader,
                                                                   const FilesystemScanner::Options& options,
                                                                   const std::function<bool()>& isOperationValid) {
  // Uses the default limits.
  return scan(std::move(reader), options, isOperationValid, Limits{});
}

BlockReadResult<FilesystemScanner::Outcome> FilesystemWalker::scan(std::shared_ptr<BlockReader> reader,
                                                                   const FilesystemScanner::Options& options,
                                                                   const std::function<bool()>& isOperationValid,
                                                                   const Limits& limits) {
  // A missing callback counts as valid.
  const auto valid = [&] { return !isOperationValid || isOperationValid(); };
  if (!valid()) return FilesystemScanner::Outcome::cancelled();
  if (!reader) return FilesystemScanner::Outcome::unsupported();
  FilesystemMedia media{reader, reader->length()};
  // An image smaller than one sector cannot hold a volume.
  if (media.length < VolumeLocator::kSectorBytes) return FilesystemScanner::Outcome::unsupported();
  auto volume = VolumeLocator::locate(media);
  // A read error while locating is passed up; an empty result means no supported volume.
  if (!volume) return std::unexpected(volume.error());
  if (!*volume) return FilesystemScanner::Outcome::unsupported();
  if (!valid()) return FilesystemScanner::Outcome::cancelled();
  // The walk lives only within this call, so the callback it holds by reference stays alive.
  DirectoryWalk walk(std::move(media), **volume, options, limits, isOperationValid);
  return walk.run();
}

}  // namespace kestrune
