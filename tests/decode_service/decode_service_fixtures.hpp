#pragma once
// A small card image on disk, read-only and read-write descriptors of it, and reply memory
// whose service half can be handed to a request.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "platform/unique_fd.hpp"
#include "shared/decode_reply_memory.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// The killing system-call filter runs in the test build; the sanitizer runtime trips it, so
// sanitized runs use the real program, whose debug build only logs forbidden calls.
inline const char* decodeServicePath() { return kSanitized ? KESTRUNE_DECODE_PATH : KESTRUNE_DECODE_TEST_PATH; }

class CardImage {
 public:
  explicit CardImage(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xff);
    bytes_ = bytes;
    path_ = dir_.write("card.img", bytes);
  }
  UniqueFd readOnly() const { return UniqueFd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC)); }
  UniqueFd readWrite() const { return UniqueFd(::open(path_.c_str(), O_RDWR | O_CLOEXEC)); }
  const Bytes& bytes() const { return bytes_; }
  std::uint64_t size() const { return bytes_.size(); }

 private:
  TempDir dir_;
  std::filesystem::path path_;
  Bytes bytes_;
};

// The service's copy of a host reply memory's descriptor, as a request would carry it.
inline UniqueFd sendable(const std::shared_ptr<HostDecodeReplyMemory>& memory) {
  return UniqueFd(::fcntl(memory->descriptor(), F_DUPFD_CLOEXEC, 0));
}

}  // namespace kestrune::testing
