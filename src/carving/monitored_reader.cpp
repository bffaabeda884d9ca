/*
 * Builds the carver's reading stack. ScanGate answers whether a pass must stop. ChunkWindow keeps
 * the scan loop's current chunk and a read-ahead buffer in memory. MonitoredReader wraps the
 * window for both the loop and the sizers. Each read through MonitoredReader is charged against an
 * optional structural limit, checked against the gate before and after the window serves it, then
 * checked for a complete byte count. Gate and read failures are stored, so a caller bracketing a
 * sizing with clearCapturedFailure and takeCapturedFailure recovers the real cause even when the
 * sizer saw only a failed read.
 */
#include "carving/monitored_reader.hpp"

#include <algorithm>
#include <utility>

namespace kestrune {

namespace {

// Seen only by a sizer, which gives up on any failed read; the carver acts on the recorded
// cause instead.
constexpr std::string_view kInterruptedText = "internal: the scan was interrupted";
constexpr std::string_view kBudgetText = "internal: structural read budget exhausted";

// Every structural read costs at least this much, so a hostile chain of tiny fields cannot
// make the sizers issue reads without end.
constexpr std::uint64_t kMinimumStructuralCharge = 4096;

// Clamps to UINT64_MAX instead of wrapping, so a run end or run length near the top of the range
// cannot fall back to a small number.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

}  // namespace

// --- gate

Carver::ScanGate::ScanGate(std::function<bool()> isOperationValid) : isOperationValid_(std::move(isOperationValid)) {}

std::optional<ScanInterruption> Carver::ScanGate::stopReason() {
  if (cancelled()) return ScanInterruption::cancelled;
  if (isOperationValid_ && !isOperationValid_()) return ScanInterruption::operationInvalidated;
  // A cancel that arrives while the predicate runs, when the predicate still finds the operation
  // valid, is reported here.
  if (cancelled()) return ScanInterruption::cancelled;
  return std::nullopt;
}

void Carver::ScanGate::cancel() {
  std::lock_guard guard(lock_);
  cancelled_ = true;
}

bool Carver::ScanGate::cancelled() const {
  std::lock_guard guard(lock_);
  return cancelled_;
}

void Carver::ScanGate::markCatalogLimitReached() {
  std::lock_guard guard(lock_);
  catalogLimitReached_ = true;
}

bool Carver::ScanGate::catalogLimitReached() const {
  std::lock_guard guard(lock_);
  return catalogLimitReached_;
}

// --- chunk window

// Bytes for one read: either lent from a held buffer or freshly read and owned.
struct Carver::ChunkWindow::Piece {
  std::shared_ptr<const Bytes> shared;
  Bytes owned;
  ByteView view;  // into `shared`, or all of `owned` when `shared` is null
};

Carver::ChunkWindow::ChunkWindow(std::shared_ptr<BlockReader> source) : source_(std::move(source)) {}

// Drops the held bytes and the run record under the lock, reads with the lock released, then
// installs the new chunk; after a failed read the window holds nothing.
BlockReadResult<ByteView> Carver::ChunkWindow::load(std::uint64_t at, std::int64_t count) {
  {
    std::lock_guard guard(lock_);
    chunk_ = Held{};
    ahead_ = Held{};
    runEnd_ = 0;
    runLength_ = 0;
  }
  auto bytes = source_->read(at, count);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto chunk = std::make_shared<const Bytes>(std::move(*bytes));
  // The view points into the buffer that is about to be stored as chunk_, which shares its
  // ownership.
  const ByteView view(*chunk);
  std::lock_guard guard(lock_);
  chunk_ = Held{std::move(chunk), at};
  return view;
}

void Carver::ChunkWindow::noteServed(std::uint64_t at, std::uint64_t size) {
  std::lock_guard guard(lock_);
  // Extends the run only when this read starts exactly where the last one ended. For example,
  // reads of 4096 at 0 and then 8192 at 4096 leave runEnd_ and runLength_ both at 12288. The
  // runLength_ test keeps the reset state 0,0 from counting as a run that ends at offset 0.
  runLength_ = (at == runEnd_ && runLength_ != 0) ? saturatingAdd(runLength_, size) : size;
  runEnd_ = saturatingAdd(at, size);
}

BlockReadResult<Carver::ChunkWindow::Piece> Carver::ChunkWindow::fromSource(std::uint64_t at, std::uint64_t count,
                                                                            std::uint64_t credit) {
  // The read-ahead is capped by the credit (the contiguous bytes already served) and by
  // kReadAhead. When the source length is non-zero, it is also trimmed to what lies past at.
  std::uint64_t ahead = std::min(credit, kReadAhead);
  if (const std::uint64_t length = source_->length(); length != 0)
    ahead = std::min(ahead, length - std::min(length, at));
  // Worth doing only when larger than the request; the INT64_MAX bound keeps the cast to the
  // signed count exact.
  if (ahead > count && ahead <= static_cast<std::uint64_t>(INT64_MAX)) {
    auto bytes = source_->read(at, static_cast<std::int64_t>(ahead));
    // Anything but the whole read-ahead is dropped, and the read is made exactly as asked:
    // the source then decides, as it always did, how the asked-for range ends or fails.
    if (bytes && bytes->size() == ahead) {
      auto held = std::make_shared<const Bytes>(std::move(*bytes));
      // The caller gets only the requested prefix, while the whole buffer replaces ahead_ so that
      // the following contiguous reads come from memory.
      const ByteView view = ByteView(*held).first(static_cast<std::size_t>(count));
      std::lock_guard guard(lock_);
      ahead_ = Held{held, at};
      return Piece{std::move(held), {}, view};
    }
  }
  // A plain read of exactly count bytes, owned by the piece. It is used when there is no useful
  // read-ahead, or when the read-ahead failed or came back short.
  auto bytes = source_->read(at, static_cast<std::int64_t>(count));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  Piece piece{nullptr, std::move(*bytes), {}};
  piece.view = piece.owned;
  return piece;
}

BlockReadResult<Carver::ChunkWindow::Piece> Carver::ChunkWindow::gather(std::uint64_t at, std::int64_t count) {
  // Zero or negative counts bypass the held buffers and go straight to the source, which decides
  // what they mean.
  if (count <= 0) {
    auto bytes = source_->read(at, count);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    Piece piece{nullptr, std::move(*bytes), {}};
    piece.view = piece.owned;
    return piece;
  }
  const auto wanted = static_cast<std::uint64_t>(count);
  Held held;
  std::uint64_t credit = 0;
  {
    std::lock_guard guard(lock_);
    // The chunk is preferred over the read-ahead; copying Held shares ownership, so these bytes
    // outlive a concurrent load that replaces chunk_.
    if (chunk_.covers(at)) {
      held = chunk_;
    } else if (ahead_.covers(at)) {
      held = ahead_;
    }
    // Credit is granted only when this read continues the last served run, e.g. a run ending at
    // 12288 with 12288 bytes and a read starting at 12288.
    if (at == runEnd_) credit = runLength_;
  }
  if (!held.bytes) return fromSource(at, wanted, credit);

  const auto offset = static_cast<std::size_t>(at - held.base);
  const ByteView from = ByteView(*held.bytes).subspan(offset);
  if (wanted <= from.size()) return Piece{std::move(held.bytes), {}, from.first(static_cast<std::size_t>(wanted))};

  // The read runs past what is held: the rest comes from the source, which decides as it
  // would have for the whole read whether it ends short.
  auto tail = fromSource(held.end(), wanted - from.size(), saturatingAdd(credit, from.size()));
  if (!tail) return std::unexpected(std::move(tail.error()));
  // The held part and the tail are joined into one owned buffer; the tail's credit above already
  // counted the held bytes as part of the same run.
  Piece piece;
  if (auto copied = allocateForRead([&] {
        piece.owned.reserve(from.size() + tail->view.size());
        piece.owned.assign(from.begin(), from.end());
        piece.owned.insert(piece.owned.end(), tail->view.begin(), tail->view.end());
      });
      !copied) {
    return std::unexpected(std::move(copied.error()));
  }
  piece.view = piece.owned;
  return piece;
}

BlockReadResult<Bytes> Carver::ChunkWindow::read(std::uint64_t at, std::int64_t count) {
  auto piece = gather(at, count);
  if (!piece) return std::unexpected(std::move(piece.error()));
  // Records the bytes actually delivered, which may be fewer than asked for, so the next credit
  // reflects what the caller received.
  noteServed(at, piece->view.size());
  // An owned piece is handed over without a copy; only bytes borrowed from a held buffer are
  // copied out.
  if (!piece->shared) return std::move(piece->owned);
  Bytes bytes;
  // Built from the range rather than sized and filled: one pass over the bytes, not two.
  if (auto copied = allocateForRead([&] { bytes.assign(piece->view.begin(), piece->view.end()); }); !copied) {
    return std::unexpected(std::move(copied.error()));
  }
  return bytes;
}

BlockReadResult<LendingReader::Loan> Carver::ChunkWindow::lend(std::uint64_t at, std::int64_t count) {
  auto piece = gather(at, count);
  if (!piece) return std::unexpected(std::move(piece.error()));
  noteServed(at, piece->view.size());
  // Held bytes are lent by sharing their buffer; an owned piece is moved into a new shared buffer
  // so that the loan owns its bytes either way.
  if (piece->shared) return LendingReader::Loan{std::move(piece->shared), piece->view};
  std::shared_ptr<const Bytes> owner;
  if (auto wrapped = allocateForRead([&] { owner = std::make_shared<const Bytes>(std::move(piece->owned)); });
      !wrapped) {
    return std::unexpected(std::move(wrapped.error()));
  }
  return LendingReader::Loan{owner, ByteView(*owner)};
}

// --- monitored reader

Carver::MonitoredReader::MonitoredReader(std::shared_ptr<BlockReader> inner, std::shared_ptr<ScanGate> gate)
    : window_(std::move(inner)), gate_(std::move(gate)) {}

template <class Value, class Source>
std::expected<Value, Carver::MonitoredReader::Failure> Carver::MonitoredReader::monitored(std::uint64_t at,
                                                                                          std::int64_t count,
                                                                                          Source&& source) {
  // Replaces any earlier capture with this failure and also returns it as the error.
  const auto record = [this](Failure failure) {
    std::lock_guard guard(failureLock_);
    capturedFailure_ = failure;
    return std::unexpected(std::move(failure));
  };
  // Checking the gate before the read means a stopped pass reads nothing; checking again
  // afterwards means bytes read across a cancel are not returned.
  if (const auto stop = gate_->stopReason()) return record(*stop);
  auto bytes = std::forward<Source>(source)();
  if (!bytes) return record(std::move(bytes.error()));
  if (const auto stop = gate_->stopReason()) return record(*stop);
  const std::uint64_t length = window_.source().length();
  // Applies only to positive counts with a non-zero length. For example, a read of 8192 at 1000 on
  // a 5000-byte source must return exactly 4000 bytes, and a read at or past the end exactly 0.
  if (count >= 1 && length != 0) {
    const std::uint64_t remaining = at >= length ? 0 : length - at;
    const auto expected = static_cast<std::int64_t>(std::min(static_cast<std::uint64_t>(count), remaining));
    const auto actual = static_cast<std::int64_t>(bytes->size());
    if (actual != expected) return record(BlockReaderError::unexpectedReadCount(at, expected, actual));
  }
  return std::move(*bytes);
}

BlockReadResult<Bytes> Carver::MonitoredReader::read(std::uint64_t at, std::int64_t count) {
  // A refused charge is not recorded, so takeCapturedFailure never reports an exhausted budget.
  if (!chargeStructuralRead(count)) return std::unexpected(BlockReaderError::readFailed(kBudgetText));
  auto bytes = monitored<Bytes>(at, count, [&] { return window_.read(at, count); });
  if (bytes) return std::move(*bytes);
  // A gate interruption has no BlockReaderError form, so it reaches the caller as a generic read
  // failure; the recorded capture keeps the real cause.
  if (const auto* error = std::get_if<BlockReaderError>(&bytes.error())) return std::unexpected(*error);
  return std::unexpected(BlockReaderError::readFailed(kInterruptedText));
}

BlockReadResult<LendingReader::Loan> Carver::MonitoredReader::lend(std::uint64_t at, std::int64_t count) {
  if (!chargeStructuralRead(count)) return std::unexpected(BlockReaderError::readFailed(kBudgetText));
  auto loan = monitored<Loan>(at, count, [&] { return window_.lend(at, count); });
  if (loan) return std::move(*loan);
  if (const auto* error = std::get_if<BlockReaderError>(&loan.error())) return std::unexpected(*error);
  return std::unexpected(BlockReaderError::readFailed(kInterruptedText));
}

std::expected<ByteView, Carver::MonitoredReader::Failure> Carver::MonitoredReader::readChunk(std::uint64_t at,
                                                                                             std::int64_t count) {
  // No structural limit is ever set while the loop reads chunks, so this charge is free;
  // it is kept so that every read through here follows the same path.
  if (!chargeStructuralRead(count)) return std::unexpected(BlockReaderError::readFailed(kBudgetText));
  return monitored<ByteView>(at, count, [&] { return window_.load(at, count); });
}

bool Carver::MonitoredReader::chargeStructuralRead(std::int64_t count) {
  std::lock_guard guard(failureLock_);
  if (!structuralLimit_) return true;
  // Even a zero or negative count costs kMinimumStructuralCharge; for example, a 100-byte read is
  // charged 4096.
  const std::uint64_t cost =
      std::max<std::uint64_t>(count > 0 ? static_cast<std::uint64_t>(count) : 0, kMinimumStructuralCharge);
  // Written so the sum cannot wrap; spending may reach the limit exactly.
  if (cost > UINT64_MAX - structuralSpent_ || structuralSpent_ + cost > *structuralLimit_) return false;
  structuralSpent_ += cost;
  return true;
}

bool Carver::MonitoredReader::beginStructural(std::uint64_t limit) {
  std::lock_guard guard(failureLock_);
  // Spending accumulates across sizings and is never reset, so a sizing whose limit is at or below
  // what is already spent is refused outright.
  if (structuralSpent_ >= limit) return false;
  structuralLimit_ = limit;
  return true;
}

void Carver::MonitoredReader::endStructural() {
  std::lock_guard guard(failureLock_);
  structuralLimit_.reset();
}

void Carver::MonitoredReader::clearCapturedFailure() {
  std::lock_guard guard(failureLock_);
  capturedFailure_.reset();
}

std::optional<Carver::MonitoredReader::Failure> Carver::MonitoredReader::takeCapturedFailure() {
  std::lock_guard guard(failureLock_);
  // Returns the capture and clears it in one locked step, so a failure reaches only one taker.
  return std::exchange(capturedFailure_, std::nullopt);
}

}  // namespace kestrune
