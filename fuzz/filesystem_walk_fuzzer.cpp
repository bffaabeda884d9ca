// Everything the filesystem pass reads comes from the card: the partition table, the boot
// sector, the allocation table and every directory. The input is the start of a card whose
// remaining bytes are zero (its length chosen by the first input byte, 1 to 16 MiB); the
// volume is located, walked with the walk's real limits, and the catalog is joined to hits
// at the offsets it lists, as the merger does for carved photos. Any outcome is fine; a crash,
// a hang or memory out of proportion is not.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "carving/catalog_merger.hpp"
#include "filesystem/filesystem_walker.hpp"
#include "shared/block_reader.hpp"

namespace {

class ZeroPaddedCard final : public kestrune::BlockReader {
 public:
  ZeroPaddedCard(const std::uint8_t* data, std::size_t size, std::uint64_t length)
      : data_(data), size_(size), length_(std::max<std::uint64_t>(length, size)) {}
  std::uint64_t length() const override { return length_; }
  kestrune::BlockReadResult<kestrune::Bytes> read(std::uint64_t at, std::int64_t count) override {
    if (count <= 0 || at >= length_) return kestrune::Bytes{};
    const std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(count), length_ - at);
    kestrune::Bytes bytes(static_cast<std::size_t>(n), 0);
    if (at < size_) {
      const std::uint64_t held = std::min<std::uint64_t>(n, size_ - at);
      std::copy(data_ + at, data_ + at + held, bytes.begin());
    }
    return bytes;
  }
  std::optional<int> fileDescriptor() const override { return std::nullopt; }
  std::int64_t readAlignment() const override { return 1; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::uint64_t length_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrune;
  if (size < 1) return 0;
  const std::uint64_t length = std::uint64_t{1} << (20 + data[0] % 5);
  auto card = std::make_shared<ZeroPaddedCard>(data + 1, size - 1, length);
  auto outcome =
      FilesystemWalker::scan(card, FilesystemScanner::Options{FixedTimeZone::make(0), true}, [] { return true; });
  if (!outcome || outcome->which != FilesystemScanner::Outcome::Case::catalog) return 0;

  const CatalogMerger merger(outcome->catalog);
  const auto budget = EnrichmentBudget::make();
  std::int64_t index = 0;
  for (const auto& [offset, records] : merger.catalog()->byFirstByte()) {
    if (++index > 64) break;
    const FilesystemRecord& first = merger.catalog()->records()[static_cast<std::size_t>(records.front())];
    for (const bool clean : {true, false}) {
      RecoveredFile hit;
      hit.index = index;
      hit.ext = first.listedExtension().empty() ? "jpg" : first.listedExtension();
      hit.deviceOffset = offset;
      hit.size = clean ? first.size : first.size / 2 + 1;
      hit.structuralClean = clean;
      (void)merger.enrich(std::move(hit), card, budget);
    }
    (void)merger.isLiveFileData(offset);
  }
  return 0;
}
