#pragma once
// Watches the compressed data of a JPEG for another file's signature on a 512-byte boundary.
// A camera writes each file from a sector start, so such a signature means this JPEG was cut
// short and overwritten; its end-of-image marker, if any, then belongs to something else.

#include <cstdint>
#include <optional>

#include "platform/bytes.hpp"

namespace kestrune {

class HeaderWatcher {
 public:
  HeaderWatcher();

  // `bytes` start at absolute offset `base`. A feed that continues the previous one also
  // examines the candidates that straddled the boundary, each exactly once; a jump in the
  // stream drops what was carried over.
  void feed(ByteView bytes, std::uint64_t base);

  // Absolute offset of the first signature seen.
  std::optional<std::uint64_t> hit() const { return hit_; }

  static constexpr std::uint64_t kSector = 512;

 private:
  void examine(ByteView bytes, std::uint64_t base, std::size_t carried);
  void keepCarry(ByteView bytes, std::size_t carried);

  std::size_t span_;
  Bytes carry_;   // the last span - 1 bytes of the previous feed
  Bytes window_;  // scratch for a candidate that straddles a feed boundary
  std::uint64_t nextBase_ = 0;
  bool started_ = false;
  std::optional<std::uint64_t> hit_;
};

}  // namespace kestrune
