// A protective copy's map says which bytes of its payload were read from the card; the copy
// may sit on a drive someone else handed over, so the map is read as hostile. The map ends in
// a digest of the rest, which random bytes never match: with the first input byte odd the
// digest is recomputed here, so that the fields behind it are reached. A map that is read
// must be written and read back to the same map.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/sha256.hpp"
#include "recovery/protective_copy_map.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrune;
  if (size < 1) return 0;
  Bytes bytes(data + 1, data + size);
  if (data[0] % 2 == 1 && bytes.size() >= ProtectiveCopyMap::kDigestBytes) {
    const std::size_t body = bytes.size() - ProtectiveCopyMap::kDigestBytes;
    const auto digest = Sha256::digest(ByteView(bytes).first(body));
    std::copy(digest.begin(), digest.end(), bytes.begin() + static_cast<std::ptrdiff_t>(body));
  }
  const auto map = ProtectiveCopyMap::fromSerialized(bytes);
  if (!map) return 0;
  const auto written = map->serialized();
  if (!written) std::abort();
  const auto again = ProtectiveCopyMap::fromSerialized(*written);
  if (!again || !(*again == *map)) std::abort();
  return 0;
}
