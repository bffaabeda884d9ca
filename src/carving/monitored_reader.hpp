#pragma once
// The carver's own pieces around the source reader, shared by the scan loop and the hit
// sizing. Not for use outside the carver.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "carving/carver.hpp"
#include "formats/forward_stream.hpp"
#include "shared/block_reader.hpp"

namespace kestrune {

// Ends a pass normally (with a resume offset) rather than as an error.
enum class ScanInterruption { cancelled, operationInvalidated };

// A reason for the pass to stop, carried up from wherever it arose.
struct Carver::Stop {
  std::variant<ScanError, ScanInterruption, BlockReaderError> cause;
};

class Carver::ScanGate {
 public:
  explicit ScanGate(std::function<bool()> isOperationValid);

  // None while the pass may go on. The owner's predicate runs without the lock held, so it
  // may take locks of its own; a cancellation that arrives meanwhile still wins.
  std::optional<ScanInterruption> stopReason();

  void cancel();
  bool cancelled() const;
  void markCatalogLimitReached();
  bool catalogLimitReached() const;

 private:
  mutable std::mutex lock_;
  bool cancelled_ = false;
  bool catalogLimitReached_ = false;
  const std::function<bool()> isOperationValid_;
};

// Holds the chunk the scan loop is examining and serves reads that fall inside it from
// memory. The sizers then walk files mostly through data that is already here, so a read
// served from the chunk costs at most a copy, not a trip to the source (which, for a card,
// is a hand-off to the watchdog's thread).
//
// A file that runs past the chunk is walked on from the source. While the walk reads on
// contiguously, the window reads ahead of it in one larger read instead of one read per
// walk window; the read-ahead never exceeds what the walk has already read contiguously, so
// it at most doubles what a walk makes the source deliver, however hostile the card.
class Carver::ChunkWindow {
 public:
  explicit ChunkWindow(std::shared_ptr<BlockReader> source);

  BlockReader& source() const { return *source_; }

  // Reads `count` bytes at `at` from the source and keeps them as the chunk. The previous
  // chunk and any read-ahead are dropped first so that two chunks are never held at once.
  BlockReadResult<ByteView> load(std::uint64_t at, std::int64_t count);

  // What the source would give: the part held in memory from there, the rest from the
  // source.
  BlockReadResult<Bytes> read(std::uint64_t at, std::int64_t count);
  // The same bytes, lent rather than copied where they are held already.
  BlockReadResult<LendingReader::Loan> lend(std::uint64_t at, std::int64_t count);

  // The most the window reads ahead of a walk.
  static constexpr std::uint64_t kReadAhead = 1'048'576;

 private:
  struct Piece;
  struct Held {
    std::shared_ptr<const Bytes> bytes;
    std::uint64_t base = 0;
    bool covers(std::uint64_t at) const { return bytes && at >= base && at - base < bytes->size(); }
    std::uint64_t end() const { return base + bytes->size(); }
  };

  BlockReadResult<Piece> gather(std::uint64_t at, std::int64_t count);
  BlockReadResult<Piece> fromSource(std::uint64_t at, std::uint64_t count, std::uint64_t credit);
  void noteServed(std::uint64_t at, std::uint64_t size);

  const std::shared_ptr<BlockReader> source_;
  // Guards the fields below; never held while the source is read.
  std::mutex lock_;
  Held chunk_;
  Held ahead_;
  // The contiguous run of reads served last: where it ends and how many bytes it holds.
  std::uint64_t runEnd_ = 0;
  std::uint64_t runLength_ = 0;
};

class Carver::MonitoredReader final : public BlockReader, public LendingReader {
 public:
  using Failure = std::variant<ScanInterruption, BlockReaderError>;

  MonitoredReader(std::shared_ptr<BlockReader> inner, std::shared_ptr<ScanGate> gate);

  std::uint64_t length() const override { return window_.source().length(); }
  std::optional<int> fileDescriptor() const override { return window_.source().fileDescriptor(); }
  std::int64_t readAlignment() const override { return window_.source().readAlignment(); }

  // Charged against the structural budget, gated before and after, and checked for a
  // complete count. Any failure but an exhausted budget is also recorded, because the
  // sizers reading through here only ever see "the read failed".
  BlockReadResult<Bytes> read(std::uint64_t at, std::int64_t count) override;
  // read() without the copy of bytes the chunk window holds already.
  BlockReadResult<Loan> lend(std::uint64_t at, std::int64_t count) override;

  // The scan loop's chunk read: the same checks, and the bytes stay in the window.
  std::expected<ByteView, Failure> readChunk(std::uint64_t at, std::int64_t count);

  // False (nothing charged) when the read would pass the structural limit.
  bool chargeStructuralRead(std::int64_t count);

  // Sets the structural limit for one sizing, unless the budget is already spent.
  bool beginStructural(std::uint64_t limit);
  void endStructural();

  void clearCapturedFailure();
  std::optional<Failure> takeCapturedFailure();

 private:
  template <class Value, class Source>
  std::expected<Value, Failure> monitored(std::uint64_t at, std::int64_t count, Source&& source);

  ChunkWindow window_;
  const std::shared_ptr<ScanGate> gate_;
  // Guards the three fields below.
  std::mutex failureLock_;
  std::optional<Failure> capturedFailure_;
  std::optional<std::uint64_t> structuralLimit_;
  std::uint64_t structuralSpent_ = 0;
};

}  // namespace kestrune
