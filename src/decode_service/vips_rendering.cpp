#include <vips/vips.h>
// After vips.h, which it needs.
#include <vips/vector.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "decode_service/thumbnail_rendering.hpp"
#include "formats/sizers.hpp"
#include "platform/byte_order.hpp"
#include "platform/hand_over.hpp"

namespace kestrune {

namespace {

// Drops a reference to a GObject-based vips object when it goes out of scope.
template <class T>
struct Ref {
  T* object = nullptr;
  Ref() = default;
  explicit Ref(T* o) : object(o) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (object != nullptr) g_object_unref(object);
  }
  void reset(T* o) {
    if (object != nullptr) g_object_unref(object);
    object = o;
  }
};

// The custom source's view of the photo: a position, and reads that never go past the end.
struct SourceState {
  PhotoByteSource* source = nullptr;
  std::uint64_t position = 0;
};

gint64 onRead(VipsSourceCustom*, void* buffer, gint64 length, gpointer user) {
  auto* state = static_cast<SourceState*>(user);
  const HandOverScope order(state);
  if (length <= 0) return 0;
  const std::int64_t got = state->source->read(static_cast<std::uint8_t*>(buffer), state->position, length);
  if (state->source->failed()) return -1;
  state->position += static_cast<std::uint64_t>(got);
  return got;
}

gint64 onSeek(VipsSourceCustom*, gint64 offset, int whence, gpointer user) {
  auto* state = static_cast<SourceState*>(user);
  const HandOverScope order(state);
  const auto size = static_cast<gint64>(state->source->size());
  gint64 base = 0;
  switch (whence) {
    case SEEK_SET:
      base = 0;
      break;
    case SEEK_CUR:
      base = static_cast<gint64>(state->position);
      break;
    case SEEK_END:
      base = size;
      break;
    default:
      return -1;
  }
  if ((offset > 0 && base > G_MAXINT64 - offset) || base + offset < 0) return -1;
  state->position = static_cast<std::uint64_t>(base + offset);
  return base + offset;
}

// Whether a JPEG's segments run from marker to marker (fill bytes allowed) up to a whole
// start-of-scan header, within the carver's bounds for a JPEG header. libvips gives up on a JPEG
// after 100 decoder warnings, which keeps a file of thousands of broken header segments from
// holding a thread; it also refuses a photo whose image data is damaged across many restart
// intervals, which libjpeg renders as far as it can (the rest grey). Once the header is known to
// be sound, warnings can only come from the image data, whose decoding is bounded by the
// picture's size, so such a photo may be decoded without the warning limit.
bool jpegHeaderReachesScan(PhotoByteSource& source) {
  std::uint8_t head[4];
  if (source.read(head, 0, 3) != 3 || head[0] != 0xFF || head[1] != 0xD8 || head[2] != 0xFF) return false;
  std::uint64_t at = 2;
  for (int markers = 0; markers < Sizers::kJpegMaxHeaderMarkers && at < Sizers::kJpegMaxHeaderBytes; ++markers) {
    if (source.read(head, at, 4) != 4 || head[0] != 0xFF) return false;
    const std::uint8_t marker = head[1];
    if (marker == 0xFF) {
      at += 1;
      continue;
    }
    // Markers without a length have no place before the image data.
    if (marker == 0x00 || marker == 0x01 || marker == 0xD8 || marker == 0xD9 || (marker >= 0xD0 && marker <= 0xD7)) {
      return false;
    }
    const std::uint64_t length = readBE16(head + 2);
    if (length < 2) return false;
    if (marker == 0xDA) return source.size() > at + 2 + length;
    at += 2 + length;
  }
  return false;
}

// The thumbnail as sRGB 8-bit, rotated as asked, turned into premultiplied BGRA.
std::optional<DecodedThumbnail> toThumbnail(VipsImage* image, std::int64_t maxPixel) {
  Ref<VipsImage> current;
  g_object_ref(image);
  current.reset(image);

  // Colour from the photo's own profile into sRGB; a photo without one is taken as sRGB
  // already and left exactly as it is.
  if (vips_image_get_typeof(current.object, VIPS_META_ICC_NAME) != 0) {
    VipsImage* managed = nullptr;
    if (vips_icc_transform(current.object, &managed, "srgb", "embedded", TRUE, "intent", VIPS_INTENT_RELATIVE,
                           nullptr) == 0) {
      current.reset(managed);
    } else {
      vips_error_clear();  // a broken profile: the pixels as they are
    }
  }
  if (vips_image_guess_interpretation(current.object) != VIPS_INTERPRETATION_sRGB ||
      vips_image_get_format(current.object) != VIPS_FORMAT_UCHAR) {
    VipsImage* converted = nullptr;
    if (vips_colourspace(current.object, &converted, VIPS_INTERPRETATION_sRGB, nullptr) != 0) return std::nullopt;
    current.reset(converted);
  }
  if (vips_image_get_format(current.object) != VIPS_FORMAT_UCHAR) {
    VipsImage* cast = nullptr;
    if (vips_cast_uchar(current.object, &cast, nullptr) != 0) return std::nullopt;
    current.reset(cast);
  }
  const int width = vips_image_get_width(current.object);
  const int height = vips_image_get_height(current.object);
  const int bands = vips_image_get_bands(current.object);
  if (width < 1 || height < 1 || width > maxPixel || height > maxPixel) return std::nullopt;
  if (bands < 1 || bands > 4) return std::nullopt;

  std::size_t length = 0;
  void* memory = vips_image_write_to_memory(current.object, &length);
  if (memory == nullptr) return std::nullopt;
  struct Free {
    void* memory;
    ~Free() { g_free(memory); }
  } release{memory};
  const auto pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  if (length != pixels * static_cast<std::size_t>(bands)) return std::nullopt;

  DecodedThumbnail out;
  out.width = width;
  out.height = height;
  out.bytesPerRow = 4 * static_cast<std::int64_t>(width);
  out.pixels.resize(pixels * 4);
  const auto* in = static_cast<const std::uint8_t*>(memory);
  std::uint8_t* to = out.pixels.data();
  const auto premultiply = [](unsigned value, unsigned alpha) {
    return static_cast<std::uint8_t>((value * alpha + 127) / 255);
  };
  for (std::size_t i = 0; i < pixels; ++i, in += bands, to += 4) {
    unsigned r = 0, g = 0, b = 0, a = 255;
    switch (bands) {
      case 1:
        r = g = b = in[0];
        break;
      case 2:
        r = g = b = in[0];
        a = in[1];
        break;
      case 3:
        r = in[0];
        g = in[1];
        b = in[2];
        break;
      default:
        r = in[0];
        g = in[1];
        b = in[2];
        a = in[3];
        break;
    }
    to[0] = premultiply(b, a);
    to[1] = premultiply(g, a);
    to[2] = premultiply(r, a);
    to[3] = static_cast<std::uint8_t>(a);
  }
  return out;
}

// The result of a vips thumbnail operation as the reply's pixels. The operation's reference is
// dropped and vips's error text cleared whatever the outcome, so that nothing of one request
// lingers into the next on this thread.
std::optional<DecodedThumbnail> finishThumbnail(int failed, VipsImage* thumbnail, std::int64_t maxPixel) {
  Ref<VipsImage> held(thumbnail);
  std::optional<DecodedThumbnail> out;
  if (failed == 0 && thumbnail != nullptr) out = toThumbnail(thumbnail, maxPixel);
  vips_error_clear();
  return out;
}

// The pixels packed row after row, each `factor` × `factor` block averaged into one pixel (the
// blocks at the right and bottom edges over the pixels they have). Colour is averaged weighted
// by alpha, so that the colour of transparent pixels does not bleed into their neighbours.
// False when the memory cannot be had.
bool shrinkInto(Bytes& packed, const std::uint8_t* pixels, std::int64_t width, std::int64_t height, int bands,
                std::int64_t stride, std::int64_t factor) {
  const auto outWidth = static_cast<std::size_t>((width + factor - 1) / factor);
  const auto outHeight = static_cast<std::size_t>((height + factor - 1) / factor);
  const auto channels = static_cast<std::size_t>(bands);
  try {
    packed.resize(outWidth * outHeight * channels);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (factor == 1) {
    const std::size_t rowBytes = outWidth * channels;
    for (std::size_t y = 0; y < outHeight; ++y) {
      std::memcpy(packed.data() + y * rowBytes, pixels + static_cast<std::int64_t>(y) * stride, rowBytes);
    }
    return true;
  }
  std::vector<std::uint64_t> sums;
  try {
    sums.resize(outWidth * channels);
  } catch (const std::bad_alloc&) {
    return false;
  }
  const bool alpha = bands == 4;
  std::uint8_t* out = packed.data();
  for (std::int64_t top = 0; top < height; top += factor) {
    const std::int64_t bottom = std::min(top + factor, height);
    std::fill(sums.begin(), sums.end(), 0);
    for (std::int64_t y = top; y < bottom; ++y) {
      const std::uint8_t* row = pixels + y * stride;
      std::uint64_t* sum = sums.data();
      for (std::int64_t left = 0; left < width; left += factor, sum += channels) {
        const std::int64_t right = std::min(left + factor, width);
        for (const std::uint8_t* p = row + left * bands; p < row + right * bands; p += bands) {
          if (alpha) {
            sum[0] += std::uint64_t{p[0]} * p[3];
            sum[1] += std::uint64_t{p[1]} * p[3];
            sum[2] += std::uint64_t{p[2]} * p[3];
            sum[3] += p[3];
          } else {
            sum[0] += p[0];
            sum[1] += p[1];
            sum[2] += p[2];
          }
        }
      }
    }
    const std::uint64_t rows = static_cast<std::uint64_t>(bottom - top);
    const std::uint64_t* sum = sums.data();
    for (std::int64_t left = 0; left < width; left += factor, sum += channels, out += channels) {
      const std::uint64_t count = rows * static_cast<std::uint64_t>(std::min(left + factor, width) - left);
      if (alpha) {
        const std::uint64_t weight = sum[3];
        for (int c = 0; c < 3; ++c)
          out[c] = weight == 0 ? 0 : static_cast<std::uint8_t>((sum[c] + weight / 2) / weight);
        out[3] = static_cast<std::uint8_t>((weight + count / 2) / count);
      } else {
        for (int c = 0; c < 3; ++c) out[c] = static_cast<std::uint8_t>((sum[c] + count / 2) / count);
      }
    }
  }
  return true;
}

// Warnings of the libraries about damaged photos go nowhere: the service logs only through its
// diagnostics, and GLib's own writer probes standard error with calls the sandbox forbids.
GLogWriterOutput discardLog(GLogLevelFlags, const GLogField*, gsize, gpointer) { return G_LOG_WRITER_HANDLED; }

}  // namespace

bool ThumbnailRendering::initialise() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    g_log_set_writer_func(discardLog, nullptr, nullptr);
    if (VIPS_INIT("thekestrune-decode") != 0) return;
    // No run-time code generation. The vector code generator (liborc) writes machine code into
    // memory that is writable and executable at once inside the sandbox, where its temporary
    // file cannot be made, or into a temporary file in the user's home outside it. And the
    // version shipped with Debian 12 splits and merges its list of code memory outside its
    // lock: resizers built and freed by concurrent requests corrupt that list, and the service
    // ends with a segmentation fault in orc_code_free. The plain C paths do the same work.
    vips_vector_set_enabled(FALSE);
    // Card data reaches only the loaders written for it; the ones that hand files to other
    // libraries (ImageMagick among them) never see it.
    vips_block_untrusted_set(TRUE);
    vips_operation_block_set("VipsForeignLoad", TRUE);
    vips_operation_block_set("VipsForeignLoadJpeg", FALSE);
    vips_operation_block_set("VipsForeignLoadPng", FALSE);
    vips_operation_block_set("VipsForeignLoadTiff", FALSE);
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
    vips_concurrency_set(1);
    ready = true;
  });
  return ready;
}

std::optional<DecodedThumbnail> ThumbnailRendering::standard(PhotoByteSource& source, std::int64_t maxPixel) {
  if (!initialise() || maxPixel < 1 || maxPixel > 10'000'000) return std::nullopt;
  SourceState state{&source, 0};
  Ref<VipsSourceCustom> custom(vips_source_custom_new());
  if (custom.object == nullptr) return std::nullopt;
  g_signal_connect(custom.object, "read", G_CALLBACK(onRead), &state);
  g_signal_connect(custom.object, "seek", G_CALLBACK(onSeek), &state);

  // Only the JPEG loader knows "unlimited"; other loaders would refuse the option.
  const char* loaderOptions = jpegHeaderReachesScan(source) ? "unlimited" : "";
  if (source.failed()) return std::nullopt;
  VipsImage* thumbnail = nullptr;
  const int size = static_cast<int>(maxPixel);
  // libvips's workers read the source through the callbacks, one at a time, until the
  // thumbnail is finished.
  handOver(&state);
  const int failed =
      vips_thumbnail_source(reinterpret_cast<VipsSource*>(custom.object), &thumbnail, size, "height", size, "size",
                            VIPS_SIZE_DOWN, "fail_on", VIPS_FAIL_ON_NONE, "option_string", loaderOptions, nullptr);
  auto finished = finishThumbnail(failed, thumbnail, maxPixel);
  takeOver(&state);
  return finished;
}

std::optional<DecodedThumbnail> ThumbnailRendering::fromPixels(const std::uint8_t* pixels, std::int64_t width,
                                                               std::int64_t height, int bands, std::int64_t stride,
                                                               const Bytes& iccProfile, int quarterTurns,
                                                               std::int64_t maxPixel, bool mirrored) {
  if (!initialise() || pixels == nullptr || (bands != 3 && bands != 4) || maxPixel < 1) return std::nullopt;
  if (width < 1 || height < 1 || width > 1'000'000 || height > 1'000'000 || width * height > kMaximumDecodedPixels) {
    return std::nullopt;
  }
  if (stride < width * bands) return std::nullopt;
  // Packed rows (vips takes memory without a stride), already shrunk by a whole factor to no
  // less than twice the final edge: averaging blocks is far cheaper than resampling the full
  // decode, and vips's own resampling then works on a small image.
  const std::int64_t factor = std::clamp<std::int64_t>(
      std::max(width, height) / (2 * std::min<std::int64_t>(maxPixel, 1'000'000)), 1, kMaximumShrinkFactor);
  Bytes packed;
  if (!shrinkInto(packed, pixels, width, height, bands, stride, factor)) return std::nullopt;
  width = (width + factor - 1) / factor;
  height = (height + factor - 1) / factor;
  VipsImage* wrapped = vips_image_new_from_memory(packed.data(), packed.size(), static_cast<int>(width),
                                                  static_cast<int>(height), bands, VIPS_FORMAT_UCHAR);
  if (wrapped == nullptr) return std::nullopt;
  Ref<VipsImage> current(wrapped);
  current.object->Type = VIPS_INTERPRETATION_sRGB;
  if (!iccProfile.empty()) {
    vips_image_set_blob_copy(current.object, VIPS_META_ICC_NAME, iccProfile.data(), iccProfile.size());
  }
  if (mirrored) {
    VipsImage* flopped = nullptr;
    if (vips_flip(current.object, &flopped, VIPS_DIRECTION_HORIZONTAL, nullptr) != 0) return std::nullopt;
    current.reset(flopped);
  }
  static constexpr VipsAngle kAngles[] = {VIPS_ANGLE_D0, VIPS_ANGLE_D90, VIPS_ANGLE_D180, VIPS_ANGLE_D270};
  const int turns = ((quarterTurns % 4) + 4) % 4;
  if (turns != 0) {
    VipsImage* rotated = nullptr;
    if (vips_rot(current.object, &rotated, kAngles[turns], nullptr) != 0) return std::nullopt;
    current.reset(rotated);
  }
  VipsImage* thumbnail = nullptr;
  const int size = static_cast<int>(maxPixel);
  const int failed = vips_thumbnail_image(current.object, &thumbnail, size, "height", size, "size", VIPS_SIZE_DOWN,
                                          "no_rotate", TRUE, nullptr);
  return finishThumbnail(failed, thumbnail, maxPixel);
}

}  // namespace kestrune
