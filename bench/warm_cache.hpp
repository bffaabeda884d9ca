#pragma once
// This machine pages out what was not touched for a minute, page cache included, so a source
// can go cold between two measurements of one round and whichever comes first then reads it
// from the disk. Each measurement starts by reading its source through once.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "platform/unique_fd.hpp"

namespace kestrune::bench {

// Reads a file, or every file of a folder, through once.
inline void warm(const std::filesystem::path& path) {
  std::vector<char> buffer(8 * 1024 * 1024);
  const auto readThrough = [&](const std::filesystem::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    while (fd && ::read(fd.get(), buffer.data(), buffer.size()) > 0) {
    }
  };
  if (!std::filesystem::is_directory(path)) return readThrough(path);
  for (const auto& entry : std::filesystem::directory_iterator(path)) readThrough(entry.path());
}

}  // namespace kestrune::bench
