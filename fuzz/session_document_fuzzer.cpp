// Saved sessions are private files, but they outlive the program that wrote them and may be
// damaged or replaced. Whatever is read must be written and read back to the same session.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "catalog/session_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrune;
  const auto session = decodeSession(ByteView(data, size));
  if (!session) return 0;
  const auto written = encodeSessionDocument(*session);
  if (!written) return 0;  // a date the document cannot hold
  const auto* begin = reinterpret_cast<const std::uint8_t*>(written->data());
  const auto again = decodeSession(ByteView(begin, written->size()));
  if (!again || !(*again == *session)) std::abort();
  return 0;
}
