#pragma once
// The decoders the service runs: thumbnails through libvips, libheif and LibRaw, and camera
// metadata through the service's own Exif reader and the carver's sizers.

#include "decode_service/photo_byte_source.hpp"
#include "decode_service/photo_decoding.hpp"

namespace kestrune {

class LiveThumbnailDecoder final : public ThumbnailDecoding {
 public:
  // Decodes one built-in sample of each kind, so every library and every lazily loaded part
  // of it is in memory before the sandbox closes the filesystem.
  void warmUp() override;
  ThumbnailAttempt decodeDirect(const std::shared_ptr<FDRegion>& region, std::string_view ext, std::int64_t maxPixel,
                                DecodeStartWindow& window) override;
  ThumbnailAttempt decodeStaged(const UnlinkedDecodeTemporaryFile& file, std::string_view ext, std::int64_t maxPixel,
                                DecodeStartWindow& window) override;

  // The thumbnail and capture date of any photo source. Without a window, a heavy decode
  // waits for its turn however long it takes.
  static ThumbnailAttempt decode(PhotoByteSource& source, std::string_view ext, std::int64_t maxPixel,
                                 DecodeStartWindow* window = nullptr);
  // Whether every built-in sample decoded (for the tests of the warm-up).
  static bool warmedUp();
};

class LiveMetadataReader final : public MetadataReading {
 public:
  void warmUp() override;
  PhotoMetadata readMetadata(const std::shared_ptr<FDRegion>& region, std::string_view ext) override;

  static PhotoMetadata read(PhotoByteSource& source, std::string_view ext);
};

}  // namespace kestrune
