#pragma once
// A raw card image of a fixed byte pattern for the copy benchmarks: every MiB differs in its first
// byte, so no block can stand in for another, and none is all zeros.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>

#include "platform/bytes.hpp"

namespace kestrune::bench {

// Writes `mebibytes` MiB at `path`; false when the file could not be written whole.
inline bool writePatternedImage(const std::filesystem::path& path, std::uint64_t mebibytes) {
  constexpr std::size_t kMiB = 1024 * 1024;
  Bytes block(kMiB);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool whole = true;
  for (std::uint64_t i = 0; i < mebibytes && whole; ++i) {
    block[0] = static_cast<std::uint8_t>(i);
    whole = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
  }
  return ::close(fd) == 0 && whole;
}

}  // namespace kestrune::bench
