// Recovers photos from an image file into a folder on the same disk with the batch writer, and
// copies the same bytes with `cp` followed by `sync -f` of the copy in the same run: the
// baseline that reaches the disk as the writer does (the writer reads each photo once, hashes
// it, writes and flushes a staging file and publishes it). Two sets, each measured in turn in
// every round:
//   8 MiB files: 1 GiB in 128 files of 8 MiB, against `cp` of the image;
//   camera-sized: 282 files of 2 to 8 MB, against `cp -r` of a folder holding the same files.
// Prints each round's rates and ratio and the median ratio of the rounds for each set.
//
// Every measurement reads its source from a warm page cache.
//
// Each round also measures the writer with every file's flush replaced by a flush of the whole
// destination file system (syncfs), shared by the files that flush at the same time: the other
// way to flush a window together, for comparison.
//   recover_bench [ROUNDS]   (default 5)

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "disk/destination_records.hpp"
#include "patterned_image.hpp"
#include "platform/unique_fd.hpp"
#include "recovery/recovery_writer.hpp"
#include "shared/descriptor_reader.hpp"
#include "support/validated_destination_access.hpp"
#include "warm_cache.hpp"

namespace {

using namespace kestrune;
namespace fs = std::filesystem;
constexpr std::uint64_t kMiB = 1024 * 1024;

double seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

struct PhotoSet {
  std::string name;
  fs::path image;
  std::uint64_t total = 0;
  std::vector<RecoveredFile> files;
  // What the baseline copies: the image itself, or a folder of the same files.
  fs::path baselineSource;
  bool baselineIsFolder = false;
};

RecoveredFile photoAt(std::uint64_t index, std::uint64_t offset, std::uint64_t size) {
  RecoveredFile file;
  file.id = Uuid::random();
  file.index = static_cast<std::int64_t>(index + 1);
  file.ext = "jpg";
  file.deviceOffset = offset;
  file.size = size;
  return file;
}

// Writes each file's bytes of the image into a folder, flushed, for `cp -r` to copy.
bool writeFolderOf(const PhotoSet& set, const fs::path& folder) {
  fs::create_directories(folder);
  UniqueFd in(::open(set.image.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return false;
  std::vector<std::uint8_t> bytes;
  for (const RecoveredFile& file : set.files) {
    bytes.resize(file.size);
    if (::pread(in.get(), bytes.data(), bytes.size(), static_cast<off_t>(file.deviceOffset)) !=
        static_cast<ssize_t>(bytes.size())) {
      return false;
    }
    UniqueFd out(::open((folder / file.suggestedName()).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out || ::write(out.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return false;
  }
  return std::system(fmt::format("sync -f '{}'", folder.string()).c_str()) == 0;
}

// syncfs in place of a file's fsync: a caller returns once a syncfs that began after it asked
// has ended, so the files flushing at the same time share one.
class SharedSyncfs {
 public:
  int flush(int fd) {
    std::unique_lock lock(mutex_);
    const std::uint64_t wanted = started_ + 1;
    for (;;) {
      if (failed_) return errno = EIO, -1;  // no telling whose data it was
      if (finished_ >= wanted) return 0;
      if (!running_) {
        running_ = true;
        const std::uint64_t mine = ++started_;
        lock.unlock();
        const int result = ::syncfs(fd);
        lock.lock();
        running_ = false;
        finished_ = mine;
        failed_ = failed_ || result != 0;
        ended_.notify_all();
        continue;
      }
      ended_.wait(lock);
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  std::uint64_t started_ = 0;
  std::uint64_t finished_ = 0;
  bool running_ = false;
  bool failed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path root = fs::current_path() / fmt::format("recover-bench-{}", ::getpid());
  fs::create_directories(root / "out");

  std::vector<PhotoSet> sets;
  {
    PhotoSet eight;
    eight.name = "8 MiB files";
    eight.image = root / "card.img";
    eight.total = 128 * 8 * kMiB;
    for (std::uint64_t i = 0; i < 128; ++i) eight.files.push_back(photoAt(i, i * 8 * kMiB, 8 * kMiB));
    eight.baselineSource = eight.image;
    sets.push_back(std::move(eight));
  }
  {
    // Sizes spread evenly over 2 to 8 MB, in a fixed shuffled order, packed end to end.
    PhotoSet camera;
    camera.name = "camera-sized files";
    camera.image = root / "camera.img";
    constexpr std::uint64_t kCount = 282;
    std::uint32_t state = 2024;
    std::uint64_t offset = 0;
    for (std::uint64_t i = 0; i < kCount; ++i) {
      state = state * 1664525U + 1013904223U;
      const std::uint64_t size = 2'000'000 + (static_cast<std::uint64_t>(state >> 8) % 6'000'001);
      camera.files.push_back(photoAt(i, offset, size));
      offset += size;
    }
    camera.total = offset;
    camera.baselineSource = root / "camera-folder";
    camera.baselineIsFolder = true;
    sets.push_back(std::move(camera));
  }
  for (PhotoSet& set : sets) {
    if (!bench::writeRandomImage(set.image, (set.total + kMiB - 1) / kMiB)) return 1;
    if (set.baselineIsFolder && !writeFolderOf(set, set.baselineSource)) return 1;
  }

  const int folder = ::open((root / "out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const auto identity = DestinationDirectoryFD::readIdentity(folder).value();
  DestinationIdentity destination;
  destination.canonicalURL = root / "out";
  destination.directoryIdentity = identity;
  auto validated = ValidatedRecoveryDestinationTestAccess::make(
      {destination, std::make_shared<DestinationDirectoryFD>(folder, root / "out", identity)});
  const LiveRecoveryBatchWriter writer;
  SharedSyncfs sharedSyncfs;
  POSIXOperations syncfsOperations = POSIXOperations::live();
  syncfsOperations.fsync = [&](int fd) -> std::int32_t {
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) return sharedSyncfs.flush(fd);
    return ::fsync(fd);
  };
  const LiveRecoveryBatchWriter syncfsWriter(syncfsOperations);
  const RecoveryRequest request{
      [](const RecoveredFile& f) { return f.suggestedName(); }, [](const RecoveredFile&) { return std::string(); },
      [](const RecoveredFile&) { return std::optional<RecoveryWriter::CaptureDate>(); }, true};
  const fs::path copy = root / "copy";
  const auto copyAndSync = [&](const PhotoSet& set) {
    fs::remove_all(copy);
    bench::warm(set.baselineSource);
    const auto start = std::chrono::steady_clock::now();
    const std::string command = fmt::format("cp {}'{}' '{}' && sync -f '{}'", set.baselineIsFolder ? "-r " : "",
                                            set.baselineSource.string(), copy.string(), copy.string());
    if (std::system(command.c_str()) != 0) return -1.0;
    return seconds(start);
  };
  // Lets the copy of the previous measurement reach the disk before the next one starts.
  const auto settle = [&] { (void)std::system(fmt::format("sync -f '{}'", root.string()).c_str()); };
  bool allComplete = true;
  std::vector<std::vector<double>> ratios(sets.size());
  std::vector<std::vector<double>> syncfsRatios(sets.size());
  for (int round = 1; round <= rounds; ++round) {
    for (std::size_t s = 0; s < sets.size(); ++s) {
      const PhotoSet& set = sets[s];
      const int fd = ::open(set.image.c_str(), O_RDONLY | O_CLOEXEC);
      auto reader = std::make_shared<DescriptorReader>(fd, set.total, true, 1);
      settle();
      const double cpSyncSeconds = copyAndSync(set);
      fs::remove_all(copy);
      if (cpSyncSeconds <= 0) return 1;
      // Each writer is measured first in every other round: the second measurement of a round
      // finds the page cache and the disk in a different state, and was up to 0.3 faster.
      const auto recover = [&](const LiveRecoveryBatchWriter& which, bool& complete) {
        settle();
        bench::warm(set.image);
        const auto start = std::chrono::steady_clock::now();
        const auto result = which.writeAll(
            set.files, *reader, validated, request, [] { return false; }, nullptr);
        const double rate = static_cast<double>(set.total) / kMiB / seconds(start);
        complete = result.savedFiles.size() == set.files.size();
        // The pinned folder stays; only what was published in it goes.
        for (const auto& entry : fs::directory_iterator(root / "out")) fs::remove(entry.path());
        return rate;
      };
      bool complete = true;
      bool syncfsComplete = true;
      double writerRate = 0;
      double syncfsRate = 0;
      if (round % 2 == 1) {
        writerRate = recover(writer, complete);
        syncfsRate = recover(syncfsWriter, syncfsComplete);
      } else {
        syncfsRate = recover(syncfsWriter, syncfsComplete);
        writerRate = recover(writer, complete);
      }
      const double cpSyncRate = static_cast<double>(set.total) / kMiB / cpSyncSeconds;
      ratios[s].push_back(writerRate / cpSyncRate);
      syncfsRatios[s].push_back(syncfsRate / cpSyncRate);
      fmt::print("round {}, {}: recover {:.1f} MiB/s, cp+sync {:.1f} MiB/s, ratio {:.2f}{}\n", round, set.name,
                 writerRate, cpSyncRate, writerRate / cpSyncRate, complete ? "" : " INCOMPLETE");
      fmt::print("round {}, {}: with a shared syncfs {:.1f} MiB/s, ratio {:.2f}{}\n", round, set.name, syncfsRate,
                 syncfsRate / cpSyncRate, syncfsComplete ? "" : " INCOMPLETE");
      allComplete = allComplete && complete;
    }
  }
  for (std::size_t s = 0; s < sets.size(); ++s) {
    const auto [low, high] = std::minmax_element(ratios[s].begin(), ratios[s].end());
    fmt::print("{}: recover / (cp + sync) median {:.2f} of {} rounds (worst {:.2f}, best {:.2f}; target >= 0.80)\n",
               sets[s].name, median(ratios[s]), rounds, *low, *high);
    fmt::print("{}: with a shared syncfs instead of each file's fsync, median {:.2f}\n", sets[s].name,
               median(syncfsRatios[s]));
  }
  fs::remove_all(root);
  return allComplete ? 0 : 1;
}
