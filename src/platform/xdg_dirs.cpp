/*
 * Finds the user's XDG base folders and the application folder inside each, and creates folders on
 * request. Every lookup goes through a Lookup, so the environment and the account database can be
 * replaced. baseFolder tries the XDG variable, then HOME, then the account's home folder, and the
 * folder it settles on has its links resolved when realpath can resolve them. An empty path means
 * "unknown" and is passed from baseFolder through applicationFolder to the caller.
 */
#include "platform/xdg_dirs.hpp"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace kestrune {

namespace {

// A NUL inside the value would cut the path short once it is passed on as a C string, so such a
// value is refused just like a relative one.
bool isUsableAbsolute(const std::optional<std::string>& value) {
  return value && !value->empty() && value->front() == '/' && value->find('\0') == std::string::npos;
}

std::optional<std::string> liveEnvironment(std::string_view name) {
  // secure_getenv: a set-user-ID process must not be steered into another user's folders.
  const char* value = ::secure_getenv(std::string(name).c_str());
  // secure_getenv also returns null in secure-execution mode, so an inherited value then reads as
  // unset.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> liveAccountHome() {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no suggestion, and 4096 is the starting size then.
  std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 4096;
  // ERANGE asks for a larger buffer; the bound keeps a broken account database from looping.
  for (int attempt = 0; attempt < 8; ++attempt, size *= 2) {
    std::vector<char> buffer(size);
    struct passwd entry {};
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE) continue;
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

std::filesystem::path resolved(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  // realpath fails for a path that does not exist yet, and the path is then kept as given,
  // unresolved.
  if (real) return std::filesystem::path(real.get());
  return std::filesystem::path(path);
}

std::filesystem::path baseFolder(const XdgDirs::Lookup& lookup, std::string_view variable, std::string_view belowHome) {
  if (lookup.environment) {
    auto value = lookup.environment(variable);
    if (isUsableAbsolute(value)) return resolved(*value);
  }
  // Example: with XDG_CACHE_HOME set to "cache" and HOME unset, the variable is refused as
  // relative and the account's home folder, say /home/u, gives /home/u/.cache.
  std::optional<std::string> home;
  if (lookup.environment) home = lookup.environment("HOME");
  if (!isUsableAbsolute(home) && lookup.accountHome) home = lookup.accountHome();
  if (!isUsableAbsolute(home)) return {};
  return resolved((std::filesystem::path(*home) / belowHome).string());
}

std::filesystem::path applicationFolder(std::filesystem::path base) {
  // An unknown base must stay unknown: appending to an empty path would give a relative one.
  if (base.empty()) return {};
  return base / XdgDirs::applicationFolderName;
}

}  // namespace

XdgDirs::Lookup XdgDirs::Lookup::live() { return Lookup{liveEnvironment, liveAccountHome}; }

std::filesystem::path XdgDirs::dataHome(const Lookup& lookup) {
  return baseFolder(lookup, "XDG_DATA_HOME", ".local/share");
}

std::filesystem::path XdgDirs::cacheHome(const Lookup& lookup) {
  return baseFolder(lookup, "XDG_CACHE_HOME", ".cache");
}

std::filesystem::path XdgDirs::configHome(const Lookup& lookup) {
  return baseFolder(lookup, "XDG_CONFIG_HOME", ".config");
}

std::filesystem::path XdgDirs::applicationDataFolder(const Lookup& lookup) {
  return applicationFolder(dataHome(lookup));
}

std::filesystem::path XdgDirs::applicationCacheFolder(const Lookup& lookup) {
  return applicationFolder(cacheHome(lookup));
}

std::filesystem::path XdgDirs::applicationConfigFolder(const Lookup& lookup) {
  return applicationFolder(configHome(lookup));
}

std::filesystem::path XdgDirs::makeFolder(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  std::filesystem::path partial;
  for (const auto& component : folder) {
    partial /= component;
    // The root, "." and ".." need no creating, and mkdir on them would only fail.
    if (component == "/" || component == "." || component == "..") continue;
    // EEXIST and the like show up below, when the result is looked at.
    ::mkdir(partial.c_str(), 0700);
  }
  const std::filesystem::path made = resolved(folder.string());
  struct stat status {};
  // stat follows links, so a link to a folder counts as made. An mkdir that failed along the way
  // shows up here as a missing or non-folder result.
  if (::stat(made.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return {};
  return made;
}

}  // namespace kestrune
