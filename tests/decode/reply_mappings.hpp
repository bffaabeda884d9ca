#pragma once
// Counts this process's mappings of decode reply memory, to show that a reply's memory is let
// go once its answer is delivered or abandoned.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace kestrune::testing {

// Mappings of reply memory of the given size still held by this process.
inline int replyMappings(std::uint64_t bytes) {
  std::ifstream maps("/proc/self/maps");
  int count = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.find("thekestrune-decode-reply") == std::string::npos) continue;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &start, &end) == 2 && end - start == bytes) ++count;
  }
  return count;
}

}  // namespace kestrune::testing
