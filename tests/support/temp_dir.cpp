/*
 * Makes a unique folder under TMPDIR, or under /tmp when TMPDIR is unset or empty, and deletes it
 * with its contents on destruction. The file helpers report problems as gtest failures.
 */
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace kestrune::testing {

TempDir::TempDir() {
  const char* base = ::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/kestrune-test-XXXXXX";
  // mkdtemp fills in the six X characters in place, so pattern afterwards names the folder it
  // created.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "could not make a temporary folder";
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(std::string_view name, ByteView bytes) const {
  std::filesystem::path file = path_ / name;
  std::filesystem::create_directories(file.parent_path());
  // trunc makes rewriting a name replace the old contents, so no longer tail is left behind.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(out.good()) << "could not write a test file";
  return file;
}

Bytes readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "could not read " << path;
    return {};
  }
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The corpus path is derived from the build's source directory macro, not from the working
// directory.
std::filesystem::path corpusFolder() { return std::filesystem::path(KESTRUNE_SOURCE_DIR) / ".." / "shared" / "corpus"; }

}  // namespace kestrune::testing
