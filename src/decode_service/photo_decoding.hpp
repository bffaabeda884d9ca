#pragma once
// What the decode service asks of its photo decoders. The service admits a request, builds the
// photo's byte access and applies every limit; a decoder only turns bytes into a thumbnail or
// into the few properties the results screens show.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "decode_service/fd_region.hpp"
#include "decode_service/heavy_decode_gate.hpp"
#include "platform/bytes.hpp"

namespace kestrune {

// BGRA, premultiplied alpha, rows packed top row first: bytesPerRow is 4 × width.
struct DecodedThumbnail {
  Bytes pixels;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t bytesPerRow = 0;
};

struct ThumbnailAttempt {
  std::optional<DecodedThumbnail> thumbnail;
  // Seconds since 1970 of the capture date the decoder read, if any.
  std::optional<double> captureDateSeconds;
};

class ThumbnailDecoding {
 public:
  virtual ~ThumbnailDecoding() = default;
  // Loads whatever the decoder loads lazily, before the sandbox closes the filesystem.
  virtual void warmUp() = 0;
  // Decodes through positional reads of the region. A large photo's decode takes its turn and
  // starts only while the call still has time for it (HeavyDecodeGate).
  virtual ThumbnailAttempt decodeDirect(const std::shared_ptr<FDRegion>& region, std::string_view ext,
                                        std::int64_t maxPixel, DecodeStartWindow& window) = 0;
  // Decodes a staged copy, for decoders that cannot read positionally.
  virtual ThumbnailAttempt decodeStaged(const UnlinkedDecodeTemporaryFile& file, std::string_view ext,
                                        std::int64_t maxPixel, DecodeStartWindow& window) = 0;
};

struct PhotoMetadata {
  enum class Status {
    read,         // the photo opened as an image; the fields below hold what was found
    notAnImage,   // the bytes are no image the decoder knows
    unavailable,  // nothing can be said: the answer is "unknown"
  };
  Status status = Status::unavailable;
  std::optional<double> captureDateSeconds;
  std::optional<std::string> cameraName;
  std::optional<std::string> serialNumber;
  // 2 complete, 1 incomplete or of unknown size, 0 no readable image.
  std::int8_t integrity = 0;
};

class MetadataReading {
 public:
  virtual ~MetadataReading() = default;
  virtual void warmUp() = 0;
  virtual PhotoMetadata readMetadata(const std::shared_ptr<FDRegion>& region, std::string_view ext) = 0;
};

// Until the decoders exist: every thumbnail is "none" and every metadata answer "unknown", so
// nothing the application stores is a verdict about a photo.
class UnavailableThumbnailDecoder final : public ThumbnailDecoding {
 public:
  void warmUp() override {}
  ThumbnailAttempt decodeDirect(const std::shared_ptr<FDRegion>&, std::string_view, std::int64_t,
                                DecodeStartWindow&) override {
    return {};
  }
  ThumbnailAttempt decodeStaged(const UnlinkedDecodeTemporaryFile&, std::string_view, std::int64_t,
                                DecodeStartWindow&) override {
    return {};
  }
};

class UnavailableMetadataReader final : public MetadataReading {
 public:
  void warmUp() override {}
  PhotoMetadata readMetadata(const std::shared_ptr<FDRegion>&, std::string_view) override { return {}; }
};

}  // namespace kestrune
