#include "formats/signature_sweep.hpp"

#include <algorithm>

#include "formats/file_signature.hpp"

namespace kestrune {

std::vector<SignatureSweep::Range> SignatureSweep::joined(std::vector<Range> ranges) {
  std::erase_if(ranges, [](const Range& r) { return r.end <= r.begin; });
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
  std::vector<Range> out;
  for (const Range& r : ranges) {
    if (!out.empty() && r.begin <= out.back().end) {
      out.back().end = std::max(out.back().end, r.end);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

std::vector<SignatureSweep::Range> SignatureSweep::without(std::vector<Range> watched, std::vector<Range> excused) {
  watched = joined(std::move(watched));
  excused = joined(std::move(excused));
  std::vector<Range> out;
  std::size_t e = 0;
  for (Range r : watched) {
    // Both lists are sorted, so each excused range is passed once.
    while (e < excused.size() && excused[e].end <= r.begin) ++e;
    for (std::size_t k = e; k < excused.size() && excused[k].begin < r.end; ++k) {
      if (excused[k].begin > r.begin) out.push_back({r.begin, excused[k].begin});
      r.begin = std::max(r.begin, excused[k].end);
      if (r.begin >= r.end) break;
    }
    if (r.begin < r.end) out.push_back(r);
  }
  return out;
}

SignatureSweep::Outcome SignatureSweep::find(BlockReader& reader, std::uint64_t fileStart, std::vector<Range> watched,
                                             std::vector<Range> excused) {
  const auto span = static_cast<std::uint64_t>(Signatures::maxMagicSpan());
  const std::uint64_t length = reader.length();
  for (const Range& r : without(std::move(watched), std::move(excused))) {
    // The first sector start inside the range, never the file's own.
    std::uint64_t at = r.begin % kSector == 0 ? r.begin : r.begin + (kSector - r.begin % kSector);
    if (at < r.begin) continue;  // wrapped
    if (at <= fileStart) {
      const std::uint64_t past = fileStart - fileStart % kSector;
      if (past > UINT64_MAX - kSector) continue;
      at = past + kSector;
    }
    // Every pass moves `at` forward by at least one sector, within a range of the file.
    while (at < r.end) {
      const std::uint64_t windowEnd = r.end - at > kWindow ? at + kWindow : r.end;
      std::uint64_t count = windowEnd - at;
      // A signature at the last sector start of the window may run past it.
      count = count > UINT64_MAX - span ? count : count + span;
      if (length != 0) {
        if (at >= length) break;
        count = std::min(count, length - at);
      }
      auto bytes = reader.read(at, static_cast<std::int64_t>(count));
      if (!bytes) return Outcome{.hit = std::nullopt, .readable = false};
      const std::uint64_t got = bytes->size();
      for (std::uint64_t i = 0; at + i < windowEnd && i < got; i += kSector) {
        if (got - i < span && at + i + (got - i) < length) {
          // Short read before the end of the source: the bytes are not there to judge.
          return Outcome{.hit = std::nullopt, .readable = false};
        }
        const auto position = static_cast<std::size_t>(i);
        if (Signatures::mayMatch(*bytes, position) && Signatures::firstMatch(*bytes, position) != nullptr) {
          return Outcome{.hit = at + i, .readable = true};
        }
      }
      if (got < windowEnd - at) return Outcome{.hit = std::nullopt, .readable = false};
      at = windowEnd % kSector == 0 ? windowEnd : windowEnd + (kSector - windowEnd % kSector);
    }
  }
  return Outcome{};
}

}  // namespace kestrune
