// Opening many photos at once: the time per photo of copying 1,024 small photos into the
// preview store, as opening a selection in other applications does, against writing the same
// bytes with a plain open, write, fsync and close per file into a folder of the same
// filesystem, measured in the same run. Each round uses a fresh store (and a fresh folder for
// the baseline); the figures are the medians of the rounds.
//
// Target: 1,024 photos of 16 bytes in under 2 s on a quiet machine.
//
// An optional argument sets the number of photos (at most 1,024, the store's bound), so that
// the system calls of a run (strace -c -f) can be compared between batch sizes.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "carving/recovered_file.hpp"
#include "model/preview_temp_store.hpp"
#include "shared/block_reader.hpp"

namespace {

using kestrune::BlockReader;
using kestrune::BlockReadResult;
using kestrune::Bytes;
using kestrune::PreviewTempStore;
using kestrune::RecoveredFile;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Photos per round; the first argument may lower it.
int photoCount = 1024;
constexpr int kRounds = 5;

// The card: every photo's bytes one after the other.
class CardInMemory final : public BlockReader {
 public:
  explicit CardInMemory(Bytes bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t length() const override { return bytes_.size(); }
  BlockReadResult<Bytes> read(std::uint64_t at, std::int64_t count) override {
    const std::uint64_t end = std::min<std::uint64_t>(bytes_.size(), at + static_cast<std::uint64_t>(count));
    if (at >= end) return Bytes{};
    return Bytes(bytes_.begin() + static_cast<std::ptrdiff_t>(at), bytes_.begin() + static_cast<std::ptrdiff_t>(end));
  }
  std::optional<int> fileDescriptor() const override { return std::nullopt; }
  std::int64_t readAlignment() const override { return 1; }

 private:
  Bytes bytes_;
};

fs::path makeBase(const char* what) {
  const char* tmp = ::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrune-" + what + "-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

std::vector<RecoveredFile> photos(std::uint64_t size) {
  std::vector<RecoveredFile> files;
  for (int i = 0; i < photoCount; ++i) {
    RecoveredFile file;
    file.id = kestrune::Uuid::random();
    file.index = i + 1;
    file.ext = "jpg";
    file.deviceOffset = static_cast<std::uint64_t>(i) * size;
    file.size = size;
    files.push_back(file);
  }
  return files;
}

// Seconds per photo of copying every photo into a fresh store.
double storeRound(std::uint64_t size) {
  const fs::path base = makeBase("preview-store");
  Bytes card(static_cast<std::size_t>(size) * photoCount);
  for (std::size_t i = 0; i < card.size(); ++i) card[i] = static_cast<std::uint8_t>(i * 37 + 11);
  CardInMemory reader(std::move(card));
  const auto files = photos(size);
  double seconds = 0;
  {
    PreviewTempStore store(base);
    if (!store.isAvailable()) std::abort();
    const auto start = Clock::now();
    for (const RecoveredFile& file : files) {
      if (!store.write(file, reader, [] { return false; })) std::abort();
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  fs::remove_all(base);
  return seconds / photoCount;
}

// Seconds per photo of the same bytes written with open, write, fsync and close per file.
double plainRound(std::uint64_t size) {
  const fs::path base = makeBase("preview-plain");
  const Bytes bytes(static_cast<std::size_t>(size), 0x5A);
  const auto start = Clock::now();
  for (int i = 0; i < photoCount; ++i) {
    const std::string path = (base / (std::to_string(i) + ".jpg")).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    if (::fsync(fd) != 0) std::abort();
    ::close(fd);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  fs::remove_all(base);
  return seconds / photoCount;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    char* end = nullptr;
    const long photos = std::strtol(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || photos < 1 || photos > 1024) {
      std::fprintf(stderr, "usage: %s [photos, 1 to 1024]\n", argv[0]);
      return 2;
    }
    photoCount = static_cast<int>(photos);
  }
  std::printf("Copying %d photos into the preview store (median of %d rounds):\n", photoCount, kRounds);
  for (const std::uint64_t size : {std::uint64_t{16}, std::uint64_t{65'536}}) {
    std::vector<double> store, plain;
    for (int round = 0; round < kRounds; ++round) {
      // Alternated, so that a burst of other work on the machine weighs on both alike.
      store.push_back(storeRound(size));
      plain.push_back(plainRound(size));
    }
    const double ours = median(store);
    const double baseline = median(plain);
    std::printf(
        "  %6llu bytes each: %8.3f ms per photo (%6.2f s for %d), plain write+fsync %8.3f ms per photo,"
        " ratio %.2fx\n",
        static_cast<unsigned long long>(size), ours * 1e3, ours * photoCount, photoCount, baseline * 1e3,
        ours / baseline);
  }
  return 0;
}
