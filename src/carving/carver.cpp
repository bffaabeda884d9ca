/*
 * Scans media for file signatures at sector-aligned positions, in chunks read through a
 * MonitoredReader that shares a ScanGate with the carver. Each position is first screened by
 * CandidateFilter. A match is sized with sizeOf, optionally cut short at the start of a listed
 * file, and delivered through `found` with the next index. The whole file's sectors are then
 * skipped. scan() returns either the position where a later pass should resume, or a ScanFailure
 * that carries its own resume position. cancel() and the gate's other stop reasons end a pass
 * without an error.
 */
#include "carving/carver.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "carving/candidate_filter.hpp"
#include "carving/monitored_reader.hpp"

namespace kestrune {

namespace {

// Upper bounds that scan() enforces on the configured sector and chunk sizes.
constexpr std::int64_t kMaxSectorSize = 1'048'576;
constexpr std::int64_t kMaxChunkSize = 67'108'864;
constexpr std::int64_t kMaxIndex = std::numeric_limits<std::int64_t>::max();

// Clamps to UINT64_MAX instead of wrapping; for example, saturatingAdd(UINT64_MAX - 1, 5) gives
// UINT64_MAX.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

std::uint64_t saturatingMultiply(std::uint64_t a, std::uint64_t b) {
  // A zero factor is tested first, so the division never divides by zero.
  return (a != 0 && b > UINT64_MAX / a) ? UINT64_MAX : a * b;
}

}  // namespace

std::string description(Carver::ScanError error) {
  using Case = Carver::ScanError;
  switch (error) {
    case Case::invalidSectorSize:
      return "The scan sector size is invalid.";
    case Case::invalidChunkSize:
      return "The scan chunk size is invalid.";
    case Case::invalidMaximumFileSize:
      return "The maximum carved-file size is invalid.";
    case Case::invalidStartIndex:
      return "The starting discovery index is invalid.";
    case Case::indexCapacityExceeded:
      return "The scan could exceed the discovery index range.";
    case Case::arithmeticOverflow:
      return "The scan stopped because its media offset could not be represented safely.";
    case Case::invalidFileExtent:
      return "The scan rejected a file extent outside the reported media bounds.";
    case Case::invalidCatalogLimit:
      return "The scan catalog limit is invalid.";
  }
  // Reached only for a value outside the enumerators, and gives an empty text.
  return {};
}

std::string Carver::ScanFailure::description() const {
  return std::visit(Overloaded{
                        [](ScanError cause) { return kestrune::description(cause); },
                        [](const BlockReaderError& cause) { return cause.description(); },
                    },
                    error);
}

// The reader is wrapped together with the shared gate, so cancelling the carver stops its reads
// too.
Carver::Carver(std::shared_ptr<BlockReader> reader, Options options, std::function<bool()> isOperationValid)
    : gate_(std::make_shared<ScanGate>(std::move(isOperationValid))),
      reader_(std::make_shared<MonitoredReader>(std::move(reader), gate_)),
      options_(options) {}

Carver::~Carver() = default;

void Carver::cancel() { gate_->cancel(); }

bool Carver::isCancelled() const { return gate_->cancelled(); }

bool Carver::catalogLimitReached() const { return gate_->catalogLimitReached(); }

// Clamps to limit rather than overshooting. Base 100, step 50, limit 120 gives 120. A zero step,
// or a base past the limit, is an error.
std::expected<std::uint64_t, Carver::ScanError> Carver::advancing(std::uint64_t base, std::uint64_t step,
                                                                  std::uint64_t limit) {
  if (limit < base || step == 0) return std::unexpected(ScanError::arithmeticOverflow);
  if (step >= limit - base) return limit;
  return base + step;
}

std::expected<std::uint64_t, Carver::ScanError> Carver::roundUpToSector(std::uint64_t value, std::uint64_t sector,
                                                                        std::uint64_t limit) {
  // For example, value 1000 with sector 512 has 488 over, so the pad is 24 and the result is 1024,
  // clamped to limit if that is nearer.
  if (sector == 0 || limit < value) return std::unexpected(ScanError::arithmeticOverflow);
  const std::uint64_t over = value % sector;
  if (over == 0) return value;
  const std::uint64_t pad = sector - over;
  if (pad >= limit - value) return limit;
  return value + pad;
}

// The configuration checks come before the first read, so invalid options never invoke progress or
// found.
std::expected<std::uint64_t, Carver::ScanFailure> Carver::scan(std::uint64_t from, std::int64_t startIndex,
                                                               const Progress& progress, const Found& found) {
  using Case = ScanError;

  // Configuration, before any read or callback.
  if (options_.sectorSize < 1 || options_.sectorSize > kMaxSectorSize) {
    return std::unexpected(ScanFailure{ScanError(Case::invalidSectorSize), from});
  }
  const std::int64_t spanSigned = Signatures::maxMagicSpan();
  // A chunk must hold at least one sector and one full magic span, but no more than the maximum
  // chunk size.
  if (options_.chunkSize > kMaxChunkSize || options_.chunkSize < std::max(options_.sectorSize, spanSigned)) {
    return std::unexpected(ScanFailure{ScanError(Case::invalidChunkSize), from});
  }
  if (options_.maxFileSize == 0) return std::unexpected(ScanFailure{ScanError(Case::invalidMaximumFileSize), from});
  if (options_.maxCatalogFiles < 1) return std::unexpected(ScanFailure{ScanError(Case::invalidCatalogLimit), from});
  // Start indices range from 1 to one below the largest value, leaving room for the kMaxIndex test
  // further down.
  if (startIndex < 1 || startIndex > kMaxIndex - 1) {
    return std::unexpected(ScanFailure{ScanError(Case::invalidStartIndex), from});
  }

  const auto s = static_cast<std::uint64_t>(options_.sectorSize);
  const auto span = static_cast<std::uint64_t>(spanSigned);
  const auto chunkSize = static_cast<std::uint64_t>(options_.chunkSize);
  const std::uint64_t length = reader_->length();
  // An empty medium returns 0 without calling progress.
  if (length == 0) return 0;

  // The start is rounded down to a sector: from 1000 with 512-byte sectors gives 512, and it is
  // clamped to the length.
  const std::uint64_t p0 = std::min(length, from - from % s);
  if (length - p0 >= span) {
    // With length 4096, p0 0, span 16 and sectors of 512, the candidates are (4080 / 512) + 1 = 8,
    // at 0 through 3584. That count is a bound on how many indices the scan can use.
    const std::uint64_t candidates = (length - p0 - span) / s + 1;
    if (static_cast<std::uint64_t>(kMaxIndex - startIndex) < candidates) {
      return std::unexpected(ScanFailure{ScanError(Case::indexCapacityExceeded), p0});
    }
  }

  std::uint64_t highWater = p0;
  std::int64_t nextIndex = startIndex;
  const CandidateFilter& filter = CandidateFilter::shared();

  // Where an interrupted pass resumes: never below a file already delivered.
  const auto resumeAt = [&](std::uint64_t position) { return std::min(length, std::max(highWater, position)); };
  const auto failure = [&](auto cause, std::uint64_t past) {
    return std::unexpected(ScanFailure{std::move(cause), resumeAt(past)});
  };
  // One sector past a hit, so that resuming goes on beyond the hit that failed.
  const auto pastHit = [&](std::uint64_t hit) { return s >= length - std::min(length, hit) ? length : hit + s; };
  // A stopped pass returns its resume point. Otherwise progress reports completion before the
  // final position is returned.
  const auto finish = [&](std::uint64_t position) -> std::expected<std::uint64_t, ScanFailure> {
    if (gate_->stopReason()) return resumeAt(position);
    progress(length, length);
    return std::min(length, position);
  };

  std::uint64_t pos = p0;
  while (pos < length) {
    // The stop reason is checked before each chunk is read.
    if (gate_->stopReason()) return resumeAt(pos);
    const std::uint64_t count = std::min(length - pos, chunkSize);
    // A tail shorter than one sector holds no candidate and ends the pass.
    if (count < s) return finish(pos);
    const std::uint64_t chunkEnd = pos + count;

    auto chunk = reader_->readChunk(pos, static_cast<std::int64_t>(count));
    if (!chunk) {
      // An interruption resumes at this chunk's start. A read error resumes past the chunk,
      // rounded up to a sector.
      if (std::holds_alternative<ScanInterruption>(chunk.error())) return resumeAt(pos);
      const auto past = roundUpToSector(chunkEnd, s, length);
      return failure(std::get<BlockReaderError>(std::move(chunk.error())), past.value_or(chunkEnd));
    }
    const ByteView bytes = *chunk;
    if (bytes.size() < span) return finish(pos);
    const std::uint64_t lastCandidate = bytes.size() - span;

    std::optional<std::uint64_t> next;
    std::uint64_t i = 0;
    // Candidates are tried one sector apart, up to the last offset where a full span still fits in
    // the chunk.
    while (i <= lastCandidate) {
      const FileSignature* signature = filter.firstMatch(bytes, static_cast<std::size_t>(i));
      if (signature == nullptr) {
        i += s;
        continue;
      }
      // The hit's absolute offset must lie inside the medium and must not overflow.
      if (i > UINT64_MAX - pos || pos + i >= length) return failure(ScanError(Case::arithmeticOverflow), chunkEnd);
      const std::uint64_t hit = pos + i;

      // The catalog limit ends the pass as a success and returns the hit itself, after reporting
      // progress.
      if (nextIndex > options_.maxCatalogFiles) {
        // The hit is left unsized: resuming from it with the same index stops here again.
        gate_->markCatalogLimitReached();
        if (gate_->stopReason()) return resumeAt(hit);
        progress(hit, length);
        return hit;
      }

      // The structural allowance grows with the distance from the pass's start: allowance + (hit -
      // p0) × multiplier, saturating at UINT64_MAX.
      const std::uint64_t structuralLimit = saturatingAdd(
          options_.structuralWorkAllowance, saturatingMultiply(hit - p0, options_.structuralWorkMultiplier));
      auto sized = sizeOf(*signature, hit, structuralLimit);
      if (!sized) {
        auto& cause = sized.error().cause;
        // An interrupted sizing resumes from the chunk's start. resumeAt() still keeps that point
        // at or above the end of the last delivered file.
        if (std::holds_alternative<ScanInterruption>(cause)) return resumeAt(pos);
        if (auto* error = std::get_if<ScanError>(&cause)) return failure(*error, pastHit(hit));
        return failure(std::get<BlockReaderError>(std::move(cause)), pastHit(hit));
      }
      // An empty result means no file is at this hit, so the search moves on one sector.
      if (!*sized) {
        i += s;
        continue;
      }

      const SizeResult& result = **sized;
      std::uint64_t size = result.size;
      // A zero size, one above the maximum, or one running past the end of the medium fails the
      // pass.
      if (size == 0 || size > options_.maxFileSize || size > length - hit) {
        return failure(ScanError(Case::invalidFileExtent), pastHit(hit));
      }
      bool clean = result.structuralClean;
      if (listedStart_) {
        // A live file of the listing starting inside the span is the strongest sign that the
        // hit's size is wrong: it cannot hold another file's first cluster.
        if (const auto listed = listedStart_(hit, hit + size); listed && *listed > hit && *listed - hit < size) {
          // For example, a hit at 1000 sized 5000 with a listed start at 3000 becomes 2000 bytes
          // and is marked not clean.
          size = *listed - hit;
          clean = false;
        }
      }
      // The end is rounded up to a sector boundary, and the scan resumes searching from there.
      auto end = roundUpToSector(hit + size, s, length);
      if (!end) return failure(end.error(), pastHit(hit));
      if (nextIndex == kMaxIndex) return failure(ScanError(Case::indexCapacityExceeded), pastHit(hit));
      // A stop seen here delivers nothing more and resumes at the chunk's start.
      if (gate_->stopReason()) return resumeAt(pos);

      RecoveredFile file;
      file.id = Uuid::random();
      file.index = nextIndex;
      file.label = std::string(signature->label);
      file.ext = result.refinedExt ? *result.refinedExt : std::string(signature->ext);
      file.deviceOffset = hit;
      file.size = size;
      file.structuralClean = clean;
      file.origin = RecoveredFileOrigin::carved;
      // The index advances only after delivery, so indices stay consecutive across delivered
      // files.
      found(std::move(file));
      ++nextIndex;
      highWater = std::max(highWater, *end);

      // The file is skipped as a whole: its own sectors are never searched for hits.
      i = *end - pos;
      // A file ending beyond this chunk's candidates makes its end the next chunk's start.
      if (i > lastCandidate) {
        next = *end;
        break;
      }
    }

    if (!next) {
      // With lastCandidate 1008 and sectors of 512, the candidates were 0 and 512, so steps is 2
      // and the next chunk starts 1024 past pos.
      const std::uint64_t steps = lastCandidate / s + 1;
      if (steps > UINT64_MAX / s) return failure(ScanError(Case::arithmeticOverflow), chunkEnd);
      // The next chunk starts at the first candidate this one could not hold whole, so a
      // magic that straddles the boundary is still seen.
      auto advanced = advancing(pos, steps * s, length);
      if (!advanced) return failure(advanced.error(), chunkEnd);
      next = *advanced;
    }
    // The stop reason is checked again before moving on, so the resume point is the next chunk's
    // start.
    if (gate_->stopReason()) return resumeAt(*next);
    pos = *next;
    progress(pos, length);
  }
  // Reached when the position reaches the length, which reports completion unless a stop is
  // pending.
  return finish(pos);
}

}  // namespace kestrune
