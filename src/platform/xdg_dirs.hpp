#pragma once
// The user's base folders for data, caches and settings, found the way the XDG base-directory
// rules say, and the application's own folder inside each.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

class XdgDirs {
 public:
  // Where the values come from; tests give their own so that the process environment stays
  // untouched.
  struct Lookup {
    // The value of an environment variable, or nothing when it is not set.
    std::function<std::optional<std::string>(std::string_view name)> environment;
    // The home folder of the current user in the account database, or nothing.
    std::function<std::optional<std::string>()> accountHome;

    static Lookup live();
  };

  // $XDG_DATA_HOME, $XDG_CACHE_HOME, $XDG_CONFIG_HOME, or their defaults below the home folder
  // ($HOME/.local/share, $HOME/.cache, $HOME/.config). A variable that is empty or not absolute is
  // ignored; a HOME that is missing or not absolute gives way to the account's home folder. The
  // result has its symbolic links resolved when it exists. An empty path means no folder is
  // known (no usable variable and no usable home folder).
  static std::filesystem::path dataHome(const Lookup& lookup = Lookup::live());
  static std::filesystem::path cacheHome(const Lookup& lookup = Lookup::live());
  static std::filesystem::path configHome(const Lookup& lookup = Lookup::live());

  // The folders above with "thekestrune" appended; nothing is created. Empty when the base
  // folder is unknown.
  static std::filesystem::path applicationDataFolder(const Lookup& lookup = Lookup::live());
  static std::filesystem::path applicationCacheFolder(const Lookup& lookup = Lookup::live());
  static std::filesystem::path applicationConfigFolder(const Lookup& lookup = Lookup::live());

  // Makes `folder` and every missing folder above it with mode 0700, as the XDG rules ask of a
  // base folder that does not exist yet (a new account has no ~/.cache or ~/.local/share).
  // Folders that exist are left as they are. Returns the folder with its links resolved, or an
  // empty path when it is not a folder afterwards.
  static std::filesystem::path makeFolder(const std::filesystem::path& folder);

  static constexpr std::string_view applicationFolderName = "thekestrune";
};

}  // namespace kestrune
