#pragma once
// Raw card images for the benchmarks. The copy benchmarks take a fixed byte pattern: every MiB
// differs in its first byte, so no block can stand in for another, and none is all zeros. The
// recovery benchmarks take seeded pseudo-random bytes, the same in every run.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/unique_fd.hpp"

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

// Writes `mebibytes` MiB of seeded pseudo-random bytes at `path` and flushes them; false when the
// file could not be written whole.
inline bool writeRandomImage(const std::filesystem::path& path, std::uint64_t mebibytes) {
  constexpr std::size_t kMiB = 1024 * 1024;
  std::vector<std::uint8_t> chunk(kMiB);
  std::uint32_t state = 12345;
  UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  for (std::uint64_t i = 0; i < mebibytes; ++i) {
    for (auto& byte : chunk) byte = static_cast<std::uint8_t>((state = state * 1664525U + 1013904223U) >> 24);
    if (::write(out.get(), chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) return false;
  }
  ::fsync(out.get());
  return true;
}

}  // namespace kestrune::bench
