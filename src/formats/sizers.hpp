#pragma once
// Structural sizers: each measures a carved hit by walking the file's own framing from the
// hit offset (JPEG markers, PNG chunks, ISO-BMFF top-level boxes). Each refuses anything that
// is not one well-formed file. None throws: a malformed structure or a failing read gives no
// result, and a caller that must tell the two apart watches its reader for the failure.

#include <cstdint>
#include <optional>

#include "formats/size_result.hpp"
#include "shared/block_reader.hpp"

namespace kestrune {

class ForwardStream;

struct Sizers {
  // No JPEG longer than this is measured.
  static constexpr std::uint64_t kJpegStreamLimit = 134'217'728;
  // Markers up to and including the first start-of-scan.
  static constexpr int kJpegMaxHeaderMarkers = 1024;
  // Bytes the part before the compressed data may take.
  static constexpr std::uint64_t kJpegMaxHeaderBytes = 16'777'216;
  static constexpr int kPngMaxChunks = 100'000;
  static constexpr int kIsoBmffMaxBoxes = 100'000;
  // The largest box describing an ISO-BMFF file that is read whole to check it.
  static constexpr std::uint64_t kIsoBmffMaxHeaderBox = 16'777'216;

  // The next marker code, skipping stuffed zeros, fill bytes and restart markers; the cursor
  // then stands just past it. None at the end of the stream.
  static std::optional<std::uint8_t> nextMarker(ForwardStream& stream);

  // `start` is the absolute offset of the file; `maxSize` the largest size to report.
  static std::optional<SizeResult> jpeg(BlockReader& reader, std::uint64_t start, std::uint64_t maxSize);
  static std::optional<SizeResult> png(BlockReader& reader, std::uint64_t start, std::uint64_t maxSize);
  static std::optional<SizeResult> isoBmff(BlockReader& reader, std::uint64_t start, std::uint64_t maxSize);
};

}  // namespace kestrune
