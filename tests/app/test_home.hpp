#pragma once
// The folders a test program's windows read and write: every XDG folder points into a temporary
// folder of the test program's own, so that the real object graph never touches the user's.

#include <cstdlib>
#include <filesystem>

namespace kestrune::testing {

inline void pointXdgFoldersInto(const std::filesystem::path& home) {
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
    const auto folder = home / name;
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    ::setenv(name, folder.c_str(), 1);
  }
}

}  // namespace kestrune::testing
