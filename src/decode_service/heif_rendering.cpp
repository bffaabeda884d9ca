#include <libheif/heif.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "decode_service/thumbnail_rendering.hpp"

namespace kestrune {

namespace {

struct ReaderState {
  PhotoByteSource* source = nullptr;
  std::uint64_t position = 0;
};

int64_t position(void* user) { return static_cast<int64_t>(static_cast<ReaderState*>(user)->position); }

int readBytes(void* data, size_t size, void* user) {
  auto* state = static_cast<ReaderState*>(user);
  if (size == 0) return 0;
  if (size > static_cast<size_t>(INT64_MAX)) return 1;
  const std::int64_t got =
      state->source->read(static_cast<std::uint8_t*>(data), state->position, static_cast<std::int64_t>(size));
  if (got < 0 || static_cast<size_t>(got) != size) return 1;
  state->position += size;
  return 0;
}

int seekTo(int64_t to, void* user) {
  auto* state = static_cast<ReaderState*>(user);
  if (to < 0 || static_cast<std::uint64_t>(to) > state->source->size()) return 1;
  state->position = static_cast<std::uint64_t>(to);
  return 0;
}

heif_reader_grow_status waitForSize(int64_t target, void* user) {
  auto* state = static_cast<ReaderState*>(user);
  return target >= 0 && static_cast<std::uint64_t>(target) <= state->source->size()
             ? heif_reader_grow_status_size_reached
             : heif_reader_grow_status_size_beyond_eof;
}

const heif_reader kReader = {1, position, readBytes, seekTo, waitForSize};

// Threads that decode the tiles of grid images (how phones and cameras store their photos),
// shared by every request of the process: no more than the machine has processors. A request
// takes what is free without waiting; one that gets none decodes its tiles on its own executor
// thread. Each thread granted is one tile decode at a time (libheif's thread and the codec's
// worker that it waits on), and the executor thread only waits while they run, so the process
// never has more tile decoders at work than its executor bound plus this pool.
class TileThreads {
 public:
  static TileThreads& shared() {
    static TileThreads pool(static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 16u)));
    return pool;
  }

  // Up to `wanted`, perhaps none.
  int take(int wanted) {
    int free = free_.load();
    int granted = 0;
    do {
      granted = std::max(0, std::min(wanted, free));
    } while (granted > 0 && !free_.compare_exchange_weak(free, free - granted));
    return granted;
  }
  void give(int count) { free_.fetch_add(count); }

 private:
  explicit TileThreads(int count) : free_(count) {}
  std::atomic<int> free_;
};

struct TileThreadGrant {
  explicit TileThreadGrant(int wanted) : count(TileThreads::shared().take(wanted)) {}
  ~TileThreadGrant() { TileThreads::shared().give(count); }
  TileThreadGrant(const TileThreadGrant&) = delete;
  TileThreadGrant& operator=(const TileThreadGrant&) = delete;
  const int count;
};

}  // namespace

std::optional<DecodedThumbnail> ThumbnailRendering::heif(PhotoByteSource& source, std::int64_t maxPixel,
                                                         DecodeStartWindow* window) {
  ReaderState state{&source, 0};
  std::unique_ptr<heif_context, decltype(&heif_context_free)> context(heif_context_alloc(), heif_context_free);
  if (!context) return std::nullopt;
  if (heif_context_read_from_reader(context.get(), &kReader, &state, nullptr).code != heif_error_Ok) {
    return std::nullopt;
  }
  heif_image_handle* rawHandle = nullptr;
  if (heif_context_get_primary_image_handle(context.get(), &rawHandle).code != heif_error_Ok) return std::nullopt;
  std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handle(rawHandle, heif_image_handle_release);
  const std::int64_t width = heif_image_handle_get_width(handle.get());
  const std::int64_t height = heif_image_handle_get_height(handle.get());
  if (width < 1 || height < 1 || width * height > kMaximumDecodedPixels) return std::nullopt;

  const bool alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
  std::unique_ptr<heif_decoding_options, decltype(&heif_decoding_options_free)> options(heif_decoding_options_alloc(),
                                                                                        heif_decoding_options_free);
  if (!options) return std::nullopt;
  // The primary image turned and mirrored by its own properties; Exif orientation is never
  // applied on top, as the container's transformations already say how it stands.
  options->ignore_transformations = 0;
  options->convert_hdr_to_8bit = 1;
  heif_image* rawImage = nullptr;
  heif_error decoded{};
  {
    // A large photo decodes on its turn, with the tile threads to itself; the turn ends with
    // the decode, so the next photo's tiles start while this one is scaled down.
    DecodeStartWindow unlimited;
    auto turn = HeavyDecodeGate::shared().enter(width * height, window != nullptr ? *window : unlimited);
    if (!turn) return std::nullopt;
    // libheif's threads only ever decode tiles, and it never runs more at once than it is given.
    TileThreadGrant threads(16);
    heif_context_set_max_decoding_threads(context.get(), threads.count);
    decoded = heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB,
                                alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, options.get());
  }
  if (decoded.code != heif_error_Ok) {
    if (rawImage != nullptr) heif_image_release(rawImage);
    return std::nullopt;
  }
  std::unique_ptr<heif_image, decltype(&heif_image_release)> image(rawImage, heif_image_release);
  int stride = 0;
  const std::uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  const int decodedWidth = heif_image_get_width(image.get(), heif_channel_interleaved);
  const int decodedHeight = heif_image_get_height(image.get(), heif_channel_interleaved);
  if (plane == nullptr || decodedWidth < 1 || decodedHeight < 1) return std::nullopt;

  Bytes profile;
  const heif_color_profile_type type = heif_image_handle_get_color_profile_type(handle.get());
  if (type == heif_color_profile_type_prof || type == heif_color_profile_type_rICC) {
    const size_t size = heif_image_handle_get_raw_color_profile_size(handle.get());
    if (size > 0 && size <= 4 * 1024 * 1024) {
      profile.resize(size);
      if (heif_image_handle_get_raw_color_profile(handle.get(), profile.data()).code != heif_error_Ok) profile.clear();
    }
  }
  return fromPixels(plane, decodedWidth, decodedHeight, alpha ? 4 : 3, stride, profile, 0, maxPixel);
}

}  // namespace kestrune
