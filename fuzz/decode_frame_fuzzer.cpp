// Every datagram the service or the application receives goes through the frame parser first,
// so it must turn any byte string into either a message or a protocol error. Descriptors are
// chosen by the first input byte so that the count checks are exercised as well; whatever
// parses is encoded again and must parse back to the same kind and call id.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "shared/decode_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrune;
  if (size == 0) return 0;
  const std::size_t descriptorCount = data[0] % 3;
  std::vector<UniqueFd> descriptors;
  for (std::size_t i = 0; i < descriptorCount; ++i) {
    descriptors.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  const ByteView datagram(data + 1, size - 1);
  auto parsed = DecodeFrameCodec::parse(datagram, std::move(descriptors));
  if (!parsed) return 0;

  auto encoded = DecodeFrameCodec::encode(*parsed);
  if (!encoded) std::abort();
  std::vector<UniqueFd> again;
  for (const int fd : encoded->descriptors) again.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  auto reparsed =
      DecodeFrameCodec::parse(ByteView(encoded->datagram.data(), encoded->datagram.size()), std::move(again));
  if (!reparsed || reparsed->kind() != parsed->kind() || reparsed->callId != parsed->callId) std::abort();
  return 0;
}
