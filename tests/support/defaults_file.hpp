#pragma once
// User defaults kept in a file of their own, as the application keeps them: a test writes what a
// previous run would have left through `store`, hands `store` to the code under test and reads
// `file` back with a fresh reader to see what reached the disk.

#include <filesystem>
#include <memory>

#include "platform/key_value_store.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::testing {

struct DefaultsFile {
  TempDir dir;
  std::filesystem::path file = dir / "defaults.json";
  std::shared_ptr<KeyValueStore> store = KeyValueStore::open(file);
};

}  // namespace kestrune::testing
