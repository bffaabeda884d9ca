// How many bytes belong to a hit: its own structure first, within the structural budget;
// else everything up to the next signature on a sector start.

#include <algorithm>
#include <utility>

#include "carving/candidate_filter.hpp"
#include "carving/carver.hpp"
#include "carving/monitored_reader.hpp"
#include "formats/sizers.hpp"
#include "formats/tiff_inspector.hpp"

namespace kestrune {

namespace {

using Case = Carver::ScanError;

// The fallback's first window: small, because the next file usually follows closely.
constexpr std::uint64_t kFirstWindow = 4096;

Carver::Stop stopFor(Carver::MonitoredReader::Failure failure) {
  return std::visit([](auto&& cause) { return Carver::Stop{std::forward<decltype(cause)>(cause)}; },
                    std::move(failure));
}

SizeResult unstructured(std::uint64_t size) {
  return SizeResult{.size = size, .refinedExt = std::nullopt, .structuralClean = false, .needsFallback = false};
}

}  // namespace

Carver::Sized Carver::sizeOf(const FileSignature& signature, std::uint64_t offset, std::uint64_t structuralLimit) {
  const std::uint64_t length = reader_->length();
  if (offset >= length) return std::unexpected(Stop{ScanError(Case::invalidFileExtent)});
  const std::uint64_t maxSize = std::min(length - offset, options_.maxFileSize);

  std::optional<SizeResult> structural;
  if (reader_->beginStructural(structuralLimit)) {
    auto walked = structuralSize(signature, offset, maxSize);
    reader_->endStructural();
    if (!walked) return walked;
    structural = std::move(*walked);
  }
  if (structural && !structural->needsFallback) return structural;

  if (const auto stop = gate_->stopReason()) return std::unexpected(Stop{*stop});
  reader_->clearCapturedFailure();
  // A structural walk that found only a lower bound: the search starts past what it claimed.
  auto searched = fallbackSize(offset, maxSize, structural ? structural->size : 0);
  auto captured = reader_->takeCapturedFailure();
  // The recorded cause wins over what the failed read looked like from outside.
  if (captured) return std::unexpected(stopFor(std::move(*captured)));
  if (!searched) return searched;
  if (!*searched) return std::nullopt;
  SizeResult result = unstructured((*searched)->size);
  if (structural) result.refinedExt = structural->refinedExt;
  return result;
}

Carver::Sized Carver::structuralSize(const FileSignature& signature, std::uint64_t offset, std::uint64_t maxSize) {
  reader_->clearCapturedFailure();
  std::optional<SizeResult> result;
  switch (signature.kind) {
    case FileKind::jpeg:
      result = Sizers::jpeg(*reader_, offset, maxSize);
      break;
    case FileKind::tiffRaw:
      result = TIFFInspector::inspect(*reader_, offset, maxSize, signature.ext);
      break;
    case FileKind::isoBmff:
      result = Sizers::isoBmff(*reader_, offset, maxSize);
      break;
    case FileKind::png:
      result = Sizers::png(*reader_, offset, maxSize);
      break;
  }
  // A sizer gives up quietly on a failed read; a size measured past a failure is not trusted.
  if (auto captured = reader_->takeCapturedFailure()) return std::unexpected(stopFor(std::move(*captured)));
  return result;
}

Carver::Sized Carver::fallbackSize(std::uint64_t start, std::uint64_t maxSize, std::uint64_t minimumSize) {
  const auto s = static_cast<std::uint64_t>(options_.sectorSize);
  const auto span = static_cast<std::uint64_t>(Signatures::maxMagicSpan());
  const auto chunkSize = static_cast<std::uint64_t>(options_.chunkSize);
  const CandidateFilter& filter = CandidateFilter::shared();

  const std::uint64_t length = reader_->length();
  if (start >= length) return std::nullopt;
  const std::uint64_t avail = std::min(length - start, maxSize);
  if (avail == 0) return std::nullopt;
  if (avail > UINT64_MAX - start || start + avail > length) {
    return std::unexpected(Stop{ScanError(Case::arithmeticOverflow)});
  }
  const std::uint64_t end = start + avail;
  if (avail < minimumSize) return std::nullopt;

  // Never the hit's own sector, and never inside what a structural walk already claimed.
  const auto afterHit = advancing(start, s, end);
  if (!afterHit) return std::unexpected(Stop{afterHit.error()});
  const auto afterClaim = roundUpToSector(start + minimumSize, s, end);
  if (!afterClaim) return std::unexpected(Stop{afterClaim.error()});
  std::uint64_t pos = std::max(*afterHit, *afterClaim);

  std::uint64_t window = std::min(chunkSize, std::max(s + span, kFirstWindow));
  while (pos < end) {
    const std::uint64_t count = std::min(window, end - pos);
    if (count < span) return unstructured(avail);
    auto bytes = reader_->read(pos, static_cast<std::int64_t>(count));
    if (!bytes) return std::unexpected(Stop{std::move(bytes.error())});
    if (bytes->size() < span) return unstructured(avail);

    const std::uint64_t lastCandidate = bytes->size() - span;
    for (std::uint64_t i = 0; i <= lastCandidate; i += s) {
      if (filter.firstMatch(*bytes, static_cast<std::size_t>(i)) == nullptr) continue;
      if (i > UINT64_MAX - pos || pos + i <= start || pos + i > end) {
        return std::unexpected(Stop{ScanError(Case::arithmeticOverflow)});
      }
      return unstructured(pos + i - start);
    }

    const std::uint64_t steps = lastCandidate / s + 1;
    if (steps > UINT64_MAX / s) return std::unexpected(Stop{ScanError(Case::arithmeticOverflow)});
    const auto advanced = advancing(pos, steps * s, end);
    if (!advanced) return std::unexpected(Stop{advanced.error()});
    pos = *advanced;
    // Windows double up to the chunk size: a long file costs few reads.
    if (window < chunkSize) window = window > chunkSize / 2 ? chunkSize : 2 * window;
  }
  return unstructured(avail);
}

}  // namespace kestrune
