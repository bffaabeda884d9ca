// Thumbnail records are read back from the cache folder, where anything may have replaced
// them. The record is checked against the key it should hold (taken from the input, so that
// check passes) and a digest random bytes never match: with the first input byte odd the
// digest is recomputed here, so that the pixel checks behind it are reached. A record that
// decodes must encode back to the same bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/sha256.hpp"
#include "thumbnails/thumbnail_cache_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrune;
  namespace Record = ThumbnailCacheRecord;
  if (size < 1) return 0;
  Bytes bytes(data + 1, data + size);
  Uuid key;
  if (bytes.size() >= 32) std::copy(bytes.begin() + 16, bytes.begin() + 32, key.bytes.begin());
  if (data[0] % 2 == 1 && bytes.size() >= static_cast<std::size_t>(Record::kHeaderLength)) {
    Sha256 hasher;
    hasher.update(ByteView(bytes).first(static_cast<std::size_t>(Record::kDigestedHeaderLength)));
    hasher.update(ByteView(bytes).subspan(static_cast<std::size_t>(Record::kHeaderLength)));
    const auto digest = hasher.finalize();
    std::copy(digest.begin(), digest.end(), bytes.begin() + Record::kDigestedHeaderLength);
  }
  const auto decoded = Record::decode(bytes, key);
  if (!decoded) return 0;
  const auto encoded = Record::encode(decoded->pixels, decoded->width, decoded->height, decoded->bytesPerRow, key);
  if (!encoded || *encoded != bytes) std::abort();
  return 0;
}
