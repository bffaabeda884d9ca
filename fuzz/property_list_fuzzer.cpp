// Property lists come from the disk utility and from inside disk images a user opens, and the
// parser underneath aborts on some inputs it accepts, so everything it could trip on must be
// refused before it sees the bytes. Both forms are fuzzed (a binary list starts "bplist00");
// whatever is read is written again as XML, which walks the whole tree once more.

#include <cstddef>
#include <cstdint>

#include "platform/property_list.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrune;
  const auto parsed = parsePropertyList(ByteView(data, size));
  if (parsed) (void)serializeXml(*parsed);
  return 0;
}
