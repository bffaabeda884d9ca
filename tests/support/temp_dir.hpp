#pragma once
// A private temporary folder for one test, removed with everything in it afterwards.

#include <filesystem>
#include <string_view>

#include "platform/bytes.hpp"

namespace kestrune::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  // Writes a file below the folder (creating parent folders) and returns its path.
  std::filesystem::path write(std::string_view name, ByteView bytes) const;

 private:
  std::filesystem::path path_;
};

// Reads a whole file; an unreadable file fails the current test and gives no bytes.
Bytes readFile(const std::filesystem::path& path);

// Where the shared sample photos live, if they are present on this machine.
std::filesystem::path corpusFolder();

}  // namespace kestrune::testing
