#pragma once
// The decoders behind the thumbnail request, one per family of photo. Each reads the photo
// only through its byte source, renders it upright at no more than `maxPixel` on its longer
// edge (never enlarged) and hands back sRGB BGRA with premultiplied alpha. None throws.

#include <cstdint>
#include <optional>

#include "decode_service/photo_byte_source.hpp"
#include "decode_service/photo_decoding.hpp"

namespace kestrune {

struct ThumbnailRendering {
  ThumbnailRendering() = delete;

  // Once per process, before the sandbox: libvips with its cache off, one thread per
  // operation and every loader but JPEG, PNG and TIFF blocked.
  static bool initialise();

  // JPEG, PNG and TIFF through libvips, shrinking while it loads.
  static std::optional<DecodedThumbnail> standard(PhotoByteSource& source, std::int64_t maxPixel);
  // HEIC/HEIF: the primary image with its own rotation and mirroring. A heavy one decodes on
  // its turn (HeavyDecodeGate) and gives none when the window closes first; without a window
  // it waits for its turn however long it takes.
  static std::optional<DecodedThumbnail> heif(PhotoByteSource& source, std::int64_t maxPixel,
                                              DecodeStartWindow* window = nullptr);
  // Camera raw files: the camera's own preview when it is large enough, else a half-size
  // rendering of the sensor data.
  static std::optional<DecodedThumbnail> raw(PhotoByteSource& source, std::int64_t maxPixel);
  // For a camera file the raw decoder refuses (its raw data cut off or overwritten): the largest
  // JPEG preview it carries, found by the service's own walk of its structure, turned upright.
  // A preview smaller than maxPixel comes back at its own size.
  static std::optional<DecodedThumbnail> embeddedPreview(PhotoByteSource& source, std::int64_t maxPixel);

  // Pixels decoded elsewhere (8-bit RGB or RGBA, `stride` bytes from row to row), with an
  // optional ICC profile, turned into the thumbnail: mirrored left to right when asked, then
  // turned clockwise by quarter turns, colour to sRGB, fitted within maxPixel, converted to BGRA.
  static std::optional<DecodedThumbnail> fromPixels(const std::uint8_t* pixels, std::int64_t width, std::int64_t height,
                                                    int bands, std::int64_t stride, const Bytes& iccProfile,
                                                    int quarterTurns, std::int64_t maxPixel, bool mirrored = false);

  // Pixels larger than this are not decoded whole (HEIF, raw renderings).
  static constexpr std::int64_t kMaximumDecodedPixels = 200'000'000;
  // The largest whole factor by which decoded pixels are averaged down before resampling.
  static constexpr std::int64_t kMaximumShrinkFactor = 4096;
};

}  // namespace kestrune
