#pragma once
// A cheap first test at each candidate position: most sectors of a card are photo data, and
// almost none of them can begin any signature. Looking at one or two bytes against tables
// built once from the signature table rules them out before any row is compared.

#include <array>
#include <cstddef>

#include "formats/file_signature.hpp"
#include "platform/bytes.hpp"

namespace kestrune {

class CandidateFilter {
 public:
  static const CandidateFilter& shared();

  // The first matching row at `position`, exactly as Signatures::firstMatch gives it.
  const FileSignature* firstMatch(ByteView bytes, std::size_t position) const noexcept {
    return mayMatch(bytes, position) ? Signatures::firstMatch(bytes, position) : nullptr;
  }

  // False only when no row can match at `position`.
  bool mayMatch(ByteView bytes, std::size_t position) const noexcept;

 private:
  CandidateFilter();

  struct Probe {
    std::size_t offset = 0;           // from the candidate to the byte tested
    std::array<bool, 256> accepts{};  // first magic bytes of the rows anchored there
  };
  static constexpr std::size_t kMaxProbes = 4;

  std::array<Probe, kMaxProbes> probes_{};
  std::size_t probeCount_ = 0;
  bool alwaysTry_ = false;  // some row cannot be pre-tested by a single byte
};

}  // namespace kestrune
