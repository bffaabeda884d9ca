#include <libraw/libraw.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "decode_service/thumbnail_rendering.hpp"
#include "formats/embedded_preview_finder.hpp"
#include "formats/sizers.hpp"

namespace kestrune {

namespace {

// LibRaw reads through this stream, which serves the photo's bytes from a small window so that
// the many two- and four-byte reads of header parsing do not each reach the device.
class SourceDatastream final : public LibRaw_abstract_datastream {
 public:
  explicit SourceDatastream(PhotoByteSource& source) : source_(source), size_(source.size()) {}

  int valid() override { return source_.failed() ? 0 : 1; }

  int read(void* into, size_t size, size_t count) override {
    if (size == 0 || count == 0) return 0;
    if (count > SIZE_MAX / size) return 0;
    const std::size_t wanted = size * count;
    const std::size_t got = copy(static_cast<std::uint8_t*>(into), wanted);
    return static_cast<int>(std::min<std::size_t>(got / size, INT32_MAX));
  }

  int seek(INT64 offset, int whence) override {
    INT64 base = 0;
    switch (whence) {
      case SEEK_SET:
        base = 0;
        break;
      case SEEK_CUR:
        base = static_cast<INT64>(position_);
        break;
      case SEEK_END:
        base = static_cast<INT64>(size_);
        break;
      default:
        return -1;
    }
    if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return -1;
    // Past the end is allowed, as with a file; reads there return nothing.
    position_ = static_cast<std::uint64_t>(base + offset);
    return 0;
  }

  INT64 tell() override { return static_cast<INT64>(position_); }
  INT64 size() override { return static_cast<INT64>(size_); }

  int get_char() override {
    std::uint8_t byte = 0;
    return copy(&byte, 1) == 1 ? byte : -1;
  }

  char* gets(char* into, int capacity) override {
    if (capacity < 1 || position_ >= size_) return nullptr;
    int stored = 0;
    while (stored < capacity - 1) {
      const int c = get_char();
      if (c < 0) break;
      into[stored++] = static_cast<char>(c);
      if (c == '\n') break;
    }
    into[stored] = '\0';
    return stored > 0 ? into : nullptr;
  }

  int scanf_one(const char* format, void* value) override {
    char text[32] = {};
    const std::uint64_t start = position_;
    const std::size_t got = copy(reinterpret_cast<std::uint8_t*>(text), sizeof text - 1);
    text[got] = '\0';
    std::size_t i = 0;
    while (i < got && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    while (i < got && text[i] != ' ' && text[i] != '\t' && text[i] != '\n' && text[i] != '\r' && text[i] != 0) ++i;
    position_ = start + i;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    return std::sscanf(text, format, value);
#pragma GCC diagnostic pop
  }

  int eof() override { return position_ >= size_ ? 1 : 0; }
  void* make_jas_stream() override { return nullptr; }

 private:
  std::size_t copy(std::uint8_t* into, std::size_t wanted) {
    std::size_t delivered = 0;
    while (delivered < wanted && position_ < size_) {
      if (position_ >= windowStart_ && position_ < windowStart_ + window_.size()) {
        const std::size_t offset = static_cast<std::size_t>(position_ - windowStart_);
        const std::size_t take = std::min(wanted - delivered, window_.size() - offset);
        std::memcpy(into + delivered, window_.data() + offset, take);
        delivered += take;
        position_ += take;
        continue;
      }
      // Large reads (the preview, the sensor data) go straight to the source.
      if (wanted - delivered >= kWindow) {
        const std::int64_t got =
            source_.read(into + delivered, position_,
                         static_cast<std::int64_t>(std::min<std::size_t>(wanted - delivered, INT64_MAX)));
        if (got <= 0) break;
        delivered += static_cast<std::size_t>(got);
        position_ += static_cast<std::uint64_t>(got);
        continue;
      }
      window_.resize(kWindow);
      const std::int64_t got = source_.read(window_.data(), position_, static_cast<std::int64_t>(kWindow));
      window_.resize(static_cast<std::size_t>(std::max<std::int64_t>(got, 0)));
      windowStart_ = position_;
      if (window_.empty()) break;
    }
    return delivered;
  }

  static constexpr std::size_t kWindow = 65'536;
  PhotoByteSource& source_;
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;
  Bytes window_;
  std::uint64_t windowStart_ = 0;
};

// How to stand a preview upright: mirrored left to right first when asked, then turned
// clockwise by quarter turns.
struct Uprighting {
  int quarterTurns = 0;
  bool mirrored = false;
};

// LibRaw's orientation code.
Uprighting fromFlip(int flip) {
  switch (flip) {
    case 3:
      return {2, false};
    case 5:
      return {3, false};
    case 6:
      return {1, false};
    default:
      return {};
  }
}

// An Exif orientation (1 to 8).
Uprighting fromExifOrientation(int orientation) {
  switch (orientation) {
    case 2:
      return {0, true};
    case 3:
      return {2, false};
    case 4:
      return {2, true};
    case 5:
      return {3, true};
    case 6:
      return {1, false};
    case 7:
      return {1, true};
    case 8:
      return {3, false};
    default:
      return {};
  }
}

// A JPEG preview decoded at the smallest scale that still covers maxPixel. One smaller than
// maxPixel is refused unless `anySize`: LibRaw's preview then gives way to the raw data.
std::optional<DecodedThumbnail> decodePreview(const std::uint8_t* jpeg, std::size_t length, Uprighting upright,
                                              std::int64_t maxPixel, bool anySize) {
  if (length == 0 || length > ULONG_MAX) return std::nullopt;
  std::unique_ptr<void, decltype(&tjDestroy)> decompressor(tjInitDecompress(), tjDestroy);
  if (!decompressor) return std::nullopt;
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  auto* data = const_cast<unsigned char*>(jpeg);
  if (tjDecompressHeader3(decompressor.get(), data, static_cast<unsigned long>(length), &width, &height, &subsampling,
                          &colourspace) != 0) {
    return std::nullopt;
  }
  if (width < 1 || height < 1 || (!anySize && std::max(width, height) < maxPixel)) return std::nullopt;
  if (static_cast<std::int64_t>(width) * height > ThumbnailRendering::kMaximumDecodedPixels) return std::nullopt;
  int factors = 0;
  tjscalingfactor* scaling = tjGetScalingFactors(&factors);
  int scaledWidth = width, scaledHeight = height;
  for (int i = 0; scaling != nullptr && i < factors; ++i) {
    const int w = TJSCALED(width, scaling[i]);
    const int h = TJSCALED(height, scaling[i]);
    if (std::max(w, h) >= maxPixel &&
        static_cast<std::int64_t>(w) * h < static_cast<std::int64_t>(scaledWidth) * scaledHeight) {
      scaledWidth = w;
      scaledHeight = h;
    }
  }
  Bytes pixels;
  try {
    pixels.resize(static_cast<std::size_t>(scaledWidth) * static_cast<std::size_t>(scaledHeight) * 3);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  // A damaged preview decodes as far as it goes; the rest stays grey, as a damaged JPEG would.
  if (tjDecompress2(decompressor.get(), data, static_cast<unsigned long>(length), pixels.data(), scaledWidth,
                    scaledWidth * 3, scaledHeight, TJPF_RGB, 0) != 0 &&
      tjGetErrorCode(decompressor.get()) == TJERR_FATAL) {
    return std::nullopt;
  }
  return ThumbnailRendering::fromPixels(pixels.data(), scaledWidth, scaledHeight, 3, scaledWidth * 3, {},
                                        upright.quarterTurns, maxPixel, upright.mirrored);
}

std::optional<DecodedThumbnail> renderEmbeddedPreview(PhotoByteSource& source, std::int64_t maxPixel);

// LibRaw, with a look at where it found the raw data.
class RawProcessor final : public LibRaw {
 public:
  RawProcessor() : LibRaw(LIBRAW_OPTIONS_NONE) {}
  // Whether the raw data starts, or as far as its size is known ends, past the photo's end: a
  // file cut short or overwritten there, whose development would be mostly made-up pixels.
  bool rawDataCutOff(std::uint64_t size) const {
    const auto& unpacker = libraw_internal_data.unpacker_data;
    if (unpacker.data_offset < 0) return false;
    const auto offset = static_cast<std::uint64_t>(unpacker.data_offset);
    return offset >= size || std::uint64_t{unpacker.data_size} > size - offset;
  }
  // Whether the preview LibRaw unpacked runs past the photo's end: LibRaw does not notice, and
  // the missing part would decode as noise rather than as the grey of a cut-off JPEG.
  bool thumbnailCutOff(std::uint64_t size) const {
    const INT64 offset = libraw_internal_data.internal_data.toffset;
    return offset < 0 || static_cast<std::uint64_t>(offset) >= size ||
           std::uint64_t{imgdata.thumbnail.tlength} > size - static_cast<std::uint64_t>(offset);
  }
};

std::optional<DecodedThumbnail> renderRaw(PhotoByteSource& source, std::int64_t maxPixel) {
  auto processor = std::make_unique<RawProcessor>();
  SourceDatastream stream(source);
  if (processor->open_datastream(&stream) != LIBRAW_SUCCESS) return std::nullopt;
  const int flip = processor->imgdata.sizes.flip;

  if (processor->unpack_thumb() == LIBRAW_SUCCESS && !processor->thumbnailCutOff(source.size())) {
    const libraw_thumbnail_t& thumbnail = processor->imgdata.thumbnail;
    if (thumbnail.tformat == LIBRAW_THUMBNAIL_JPEG && thumbnail.thumb != nullptr && thumbnail.tlength > 0) {
      auto preview = decodePreview(reinterpret_cast<const std::uint8_t*>(thumbnail.thumb), thumbnail.tlength,
                                   fromFlip(flip), maxPixel, false);
      if (preview) return preview;
    }
  }
  if (source.failed()) return std::nullopt;
  // The camera's own preview, whatever its size, shows a cut-off photo better than a
  // development of whatever bytes lie where the raw data should be; with no preview the raw
  // data is developed as far as it goes.
  if (processor->rawDataCutOff(source.size())) {
    if (auto preview = renderEmbeddedPreview(source, maxPixel)) return preview;
    if (source.failed()) return std::nullopt;
  }

  const auto& sizes = processor->imgdata.sizes;
  if (static_cast<std::int64_t>(sizes.raw_width) * sizes.raw_height > ThumbnailRendering::kMaximumDecodedPixels) {
    return std::nullopt;
  }
  processor->imgdata.params.half_size = 1;
  processor->imgdata.params.use_camera_wb = 1;
  processor->imgdata.params.output_bps = 8;
  processor->imgdata.params.output_color = 1;  // sRGB
  if (processor->unpack() != LIBRAW_SUCCESS) return std::nullopt;
  if (processor->dcraw_process() != LIBRAW_SUCCESS) return std::nullopt;
  int error = 0;
  libraw_processed_image_t* image = processor->dcraw_make_mem_image(&error);
  if (image == nullptr) return std::nullopt;
  std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t*)> held(
      image, [](libraw_processed_image_t* p) { LibRaw::dcraw_clear_mem(p); });
  if (image->type != LIBRAW_IMAGE_BITMAP || image->bits != 8 || image->colors != 3) return std::nullopt;
  const std::uint64_t expected = std::uint64_t{image->width} * image->height * 3;
  if (image->data_size < expected) return std::nullopt;
  // The rendering is already upright: LibRaw applies the orientation while it makes the bitmap.
  return ThumbnailRendering::fromPixels(image->data, image->width, image->height, 3,
                                        static_cast<std::int64_t>(image->width) * 3, {}, 0, maxPixel);
}

std::optional<DecodedThumbnail> renderEmbeddedPreview(PhotoByteSource& source, std::int64_t maxPixel) {
  PhotoBlockReader reader(source);
  const auto found = EmbeddedPreviewFinder::largestJpeg(reader, source.size());
  if (!found || !*found) return std::nullopt;
  const EmbeddedJpeg& preview = **found;
  if (preview.length > Sizers::kJpegStreamLimit) return std::nullopt;
  Bytes jpeg;
  try {
    jpeg.resize(static_cast<std::size_t>(preview.length));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  const std::int64_t got = source.read(jpeg.data(), preview.offset, static_cast<std::int64_t>(jpeg.size()));
  if (source.failed() || got < 4) return std::nullopt;
  jpeg.resize(static_cast<std::size_t>(got));
  return decodePreview(jpeg.data(), jpeg.size(), fromExifOrientation(preview.orientation), maxPixel, true);
}

}  // namespace

std::optional<DecodedThumbnail> ThumbnailRendering::embeddedPreview(PhotoByteSource& source, std::int64_t maxPixel) {
  try {
    return renderEmbeddedPreview(source, maxPixel);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<DecodedThumbnail> ThumbnailRendering::raw(PhotoByteSource& source, std::int64_t maxPixel) {
  try {
    return renderRaw(source, maxPixel);
  } catch (...) {
    // LibRaw reports most faults by code but lets some exceptions out (memory, damaged data).
    return std::nullopt;
  }
}

}  // namespace kestrune
