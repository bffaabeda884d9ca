#pragma once
// One piece of a file on the medium: a device offset and a length in bytes.

#include <cstdint>
#include <functional>

namespace kestrune {

struct FileExtent {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  friend bool operator==(const FileExtent&, const FileExtent&) = default;
};

}  // namespace kestrune

template <>
struct std::hash<kestrune::FileExtent> {
  std::size_t operator()(const kestrune::FileExtent& e) const noexcept {
    std::size_t h = std::hash<std::uint64_t>{}(e.offset);
    return h ^ (std::hash<std::uint64_t>{}(e.length) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};
