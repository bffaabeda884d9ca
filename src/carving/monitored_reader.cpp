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

}  // namespace

// --- gate

Carver::ScanGate::ScanGate(std::function<bool()> isOperationValid) : isOperationValid_(std::move(isOperationValid)) {}

std::optional<ScanInterruption> Carver::ScanGate::validate() {
  if (cancelled()) return ScanInterruption::cancelled;
  if (isOperationValid_ && !isOperationValid_()) return ScanInterruption::operationInvalidated;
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

Carver::ChunkWindow::ChunkWindow(std::shared_ptr<BlockReader> source) : source_(std::move(source)) {}

BlockReadResult<ByteView> Carver::ChunkWindow::load(std::uint64_t at, std::int64_t count) {
  {
    std::lock_guard guard(lock_);
    chunk_.reset();
  }
  auto bytes = source_->read(at, count);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto chunk = std::make_shared<const Bytes>(std::move(*bytes));
  const ByteView view(*chunk);
  std::lock_guard guard(lock_);
  chunk_ = std::move(chunk);
  chunkBase_ = at;
  return view;
}

BlockReadResult<Bytes> Carver::ChunkWindow::read(std::uint64_t at, std::int64_t count) {
  std::shared_ptr<const Bytes> chunk;
  std::uint64_t base = 0;
  {
    std::lock_guard guard(lock_);
    chunk = chunk_;
    base = chunkBase_;
  }
  if (count <= 0 || !chunk || at < base || at - base >= chunk->size()) return source_->read(at, count);

  const auto offset = static_cast<std::size_t>(at - base);
  const std::size_t held = chunk->size() - offset;
  const auto wanted = static_cast<std::uint64_t>(count);
  const auto from = chunk->begin() + static_cast<std::ptrdiff_t>(offset);
  Bytes bytes;
  if (wanted <= held) {
    // Built from the range rather than sized and filled: one pass over the bytes, not two.
    if (auto copied = allocateForRead([&] { bytes.assign(from, from + static_cast<std::ptrdiff_t>(wanted)); });
        !copied) {
      return std::unexpected(std::move(copied.error()));
    }
    return bytes;
  }
  // The read runs past the chunk: the rest comes from the source, which decides as it
  // would have for the whole read whether it ends short.
  auto tail = source_->read(base + chunk->size(), static_cast<std::int64_t>(wanted - held));
  if (!tail) return tail;
  if (auto copied = allocateForRead([&] {
        bytes.reserve(held + tail->size());
        bytes.assign(from, chunk->end());
        bytes.insert(bytes.end(), tail->begin(), tail->end());
      });
      !copied) {
    return std::unexpected(std::move(copied.error()));
  }
  return bytes;
}

// --- monitored reader

Carver::MonitoredReader::MonitoredReader(std::shared_ptr<BlockReader> inner, std::shared_ptr<ScanGate> gate)
    : window_(std::move(inner)), gate_(std::move(gate)) {}

template <class Value, class Source>
std::expected<Value, Carver::MonitoredReader::Failure> Carver::MonitoredReader::monitored(std::uint64_t at,
                                                                                         std::int64_t count,
                                                                                         Source&& source) {
  const auto record = [this](Failure failure) {
    std::lock_guard guard(failureLock_);
    capturedFailure_ = failure;
    return std::unexpected(std::move(failure));
  };
  if (const auto stop = gate_->validate()) return record(*stop);
  auto bytes = std::forward<Source>(source)();
  if (!bytes) return record(std::move(bytes.error()));
  if (const auto stop = gate_->validate()) return record(*stop);
  const std::uint64_t length = window_.source().length();
  if (count >= 1 && length != 0) {
    const std::uint64_t remaining = at >= length ? 0 : length - at;
    const auto expected = static_cast<std::int64_t>(std::min(static_cast<std::uint64_t>(count), remaining));
    const auto actual = static_cast<std::int64_t>(bytes->size());
    if (actual != expected) return record(BlockReaderError::unexpectedReadCount(at, expected, actual));
  }
  return std::move(*bytes);
}

BlockReadResult<Bytes> Carver::MonitoredReader::read(std::uint64_t at, std::int64_t count) {
  if (!chargeStructuralRead(count)) return std::unexpected(BlockReaderError::readFailed(kBudgetText));
  auto bytes = monitored<Bytes>(at, count, [&] { return window_.read(at, count); });
  if (bytes) return std::move(*bytes);
  if (const auto* error = std::get_if<BlockReaderError>(&bytes.error())) return std::unexpected(*error);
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
  const std::uint64_t cost = std::max<std::uint64_t>(count > 0 ? static_cast<std::uint64_t>(count) : 0,
                                                     kMinimumStructuralCharge);
  if (cost > UINT64_MAX - structuralSpent_ || structuralSpent_ + cost > *structuralLimit_) return false;
  structuralSpent_ += cost;
  return true;
}

bool Carver::MonitoredReader::beginStructural(std::uint64_t limit) {
  std::lock_guard guard(failureLock_);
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
  return std::exchange(capturedFailure_, std::nullopt);
}

}  // namespace kestrune
