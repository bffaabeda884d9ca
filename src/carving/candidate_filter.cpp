/*
 * Builds, once per process, up to four byte-offset probes from the signature table. Each probe
 * holds a 256-entry table of acceptable bytes. mayMatch() passes a position if any probe accepts
 * its byte, and firstMatch() falls through to the full comparison only then.
 */
#include "carving/candidate_filter.hpp"

namespace kestrune {

const CandidateFilter& CandidateFilter::shared() {
  // A function-local static is built on first use, and that initialization is thread-safe in C++.
  static const CandidateFilter filter;
  return filter;
}

CandidateFilter::CandidateFilter() {
  for (const FileSignature& row : Signatures::all()) {
    // A row without magic, or with a negative offset, cannot be probed, so every position must be
    // tried.
    if (row.magic.empty() || row.magicOffset < 0) {
      alwaysTry_ = true;
      continue;
    }
    const auto offset = static_cast<std::size_t>(row.magicOffset);
    Probe* probe = nullptr;
    // Rows anchored at the same offset share one probe and add their bytes to its table.
    for (std::size_t i = 0; i < probeCount_; ++i) {
      if (probes_[i].offset == offset) probe = &probes_[i];
    }
    if (probe == nullptr) {
      // A fifth distinct offset does not fit, so the filter gives up on pre-testing.
      if (probeCount_ == kMaxProbes) {
        alwaysTry_ = true;
        continue;
      }
      probe = &probes_[probeCount_++];
      probe->offset = offset;
    }
    for (unsigned value = 0; value < 256; ++value) {
      const auto byte = static_cast<std::uint8_t>(value);
      // With a mask, a byte passes when it agrees with the first magic byte on every masked bit.
      // For example, magic 0x40 with mask 0xF0 accepts 0x40 through 0x4F.
      const bool accepted =
          (row.mask && !row.mask->empty()) ? ((row.magic[0] ^ byte) & (*row.mask)[0]) == 0 : byte == row.magic[0];
      // An empty mask constrains nothing, so the probe accepts all 256 values.
      if (accepted || (row.mask && row.mask->empty())) probe->accepts[value] = true;
    }
  }
}

bool CandidateFilter::mayMatch(ByteView bytes, std::size_t position) const noexcept {
  // Once set, this makes the filter pass every position.
  if (alwaysTry_) return true;
  for (std::size_t i = 0; i < probeCount_; ++i) {
    const Probe& probe = probes_[i];
    // A row whose first byte lies past the buffer cannot match there anyway.
    if (position < bytes.size() && probe.offset < bytes.size() - position &&
        probe.accepts[bytes[position + probe.offset]]) {
      return true;
    }
  }
  return false;
}

}  // namespace kestrune
