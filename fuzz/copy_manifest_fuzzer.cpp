// A protective copy's manifest describes the card it was made from and is read whenever the
// copy is opened as a source. Whatever is read must be written and read back to the same
// description.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "recovery/protective_copy_manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrune;
  const auto manifest = ProtectiveCopyManifest::decoded(ByteView(data, size));
  if (!manifest) return 0;
  (void)manifest->sizesAreValid();
  const auto again = ProtectiveCopyManifest::decoded(manifest->encoded());
  if (!again || !(*again == *manifest)) std::abort();
  return 0;
}
