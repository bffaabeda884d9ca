/*
 * Installs a verified update per user under the home folder. stage unpacks the archive into
 * versions/<build>.partial, checks the program is present, syncs it and renames it to
 * <build>.staged; install later renames that folder to versions/<build> and replaces the current
 * symbolic link in one rename, after rewriting the launcher script and desktop entry, which point
 * through current. Renames and filesystem syncs go through the Operations table given at
 * construction, and live() binds them to the system calls. Build names pass
 * UpdateFeed::buildNumber before they become path parts.
 */
#include "shell/update_installer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/blocking_rule.hpp"
#include "platform/unique_fd.hpp"
#include "shell/update_archive.hpp"
#include "shell/update_feed.hpp"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

// A durable write never happens on the main thread.
int durable(int fd) {
  blocking_rule::requireOffMain("fsync");
  return ::fsync(fd);
}

// Bounds how many entries one scan of the versions folder looks at; entries past it are left
// alone.
constexpr std::size_t kMaxVersionEntries = 1000;

// O_NOFOLLOW makes the open fail when the last component is a symbolic link, so a link standing in
// for a folder is not followed.
UniqueFd openDirectory(const fs::path& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// lstat does not follow a final symbolic link, so a link to a file or folder counts as neither
// here.
bool isRegularFile(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool isDirectory(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// A release build trusts the builds of this installation only while nobody but the user can
// write their folders (shared/decode_peer_trust_policy.hpp). The folders are made under the
// user's umask, which often lets the user's group write (002, where every user has a group of
// their own): without this, every update would install a build that refuses its own decode
// service.
void closeToGroupAndOthers(const fs::path& folder) {
  const UniqueFd directory = openDirectory(folder);
  struct stat status {};
  if (!directory || ::fstat(directory.get(), &status) != 0) return;
  // Only a folder that group or others can write is changed: 0775 becomes 0755.
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) == 0) return;
  ::fchmod(directory.get(), status.st_mode & 07755);  // another user's folder stays as it is, and untrusted
}

// Failures are swallowed; callers carry on whether or not the tree is gone.
void removeTree(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Wraps the text in single quotes, inside which the shell expands nothing; each embedded quote
// closes the string, adds an escaped quote and reopens it, so it's becomes 'it'\''s'.
std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// A path as one quoted argument of a desktop entry's Exec key (then escaped as a string value).
std::optional<std::string> desktopExecArgument(const std::string& path) {
  // Inside double quotes, '"', '`', '$' and '\' get a backslash and '%' is doubled for the Exec
  // key's own quoting; the second loop doubles every backslash again because the key's value is
  // itself an escaped string. For /a$b the argument is "/a\$b" and the written value "/a\\$b".
  std::string quoted = "\"";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    // A control character cannot be written into the entry, so such a path gets no desktop entry
    // at all.
    if (byte < 0x20 || byte == 0x7F) return std::nullopt;
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  quoted += "\"";
  std::string escaped;
  for (const char c : quoted) {
    if (c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

}  // namespace

// HOME is used only when it is an absolute path; otherwise the account's home from the lookup; if
// neither is, there is no layout. The program folder is ~/.local/lib/<applicationFolderName>, the
// launcher folder ~/.local/bin, and menu entries go under the XDG data home, or ~/.local/share
// when dataHome returns an empty path.
std::optional<UpdateInstallationLayout> UpdateInstallationLayout::forUser(const XdgDirs::Lookup& lookup) {
  std::optional<std::string> home = lookup.environment ? lookup.environment("HOME") : std::nullopt;
  if (!home || home->empty() || home->front() != '/') home = lookup.accountHome ? lookup.accountHome() : std::nullopt;
  if (!home || home->empty() || home->front() != '/') return std::nullopt;
  const fs::path base(*home);
  UpdateInstallationLayout layout;
  layout.root = base / ".local" / "lib" / std::string(XdgDirs::applicationFolderName);
  layout.binFolder = base / ".local" / "bin";
  const fs::path data = XdgDirs::dataHome(lookup);
  layout.applicationsFolder = (data.empty() ? base / ".local" / "share" : data) / "applications";
  return layout;
}

UpdateInstaller::Operations UpdateInstaller::Operations::live() {
  Operations operations;
  operations.renameat = [](int fromDirectory, const char* from, int toDirectory, const char* to) {
    return ::renameat(fromDirectory, from, toDirectory, to);
  };
  // syncfs flushes the whole filesystem that holds fd, not only that folder.
  operations.syncfs = [](int fd) {
    blocking_rule::requireOffMain("syncfs");
    return ::syncfs(fd);
  };
  return operations;
}

UpdateInstaller::UpdateInstaller(UpdateInstallationLayout layout, Operations operations)
    : layout_(std::move(layout)), operations_(std::move(operations)) {}

// The suffixes keep in-progress (.partial) and complete (.staged) folders apart from installed
// ones, whose names are bare build numbers that pruneVersions recognises.
fs::path UpdateInstaller::unpacking(std::string_view build) const {
  return layout_.versions() / (std::string(build) + ".partial");
}

fs::path UpdateInstaller::staging(std::string_view build) const {
  return layout_.versions() / (std::string(build) + ".staged");
}

std::expected<void, UpdaterErrorCode> UpdateInstaller::stage(ByteView verifiedArchive, std::string_view build) const {
  // A build that is not a plain number is refused before it forms any path.
  if (!UpdateFeed::buildNumber(build)) return std::unexpected(UpdaterErrorCode::installationFailed);
  std::error_code error;
  fs::create_directories(layout_.versions(), error);
  if (error || !isDirectory(layout_.versions())) return std::unexpected(UpdaterErrorCode::installationFailed);
  // Both parent folders are closed to group and others before anything is unpacked into them.
  closeToGroupAndOthers(layout_.root);
  closeToGroupAndOthers(layout_.versions());
  const fs::path folder = unpacking(build);
  // Leftovers of an earlier attempt for the same build are removed so mkdir can create the empty
  // folder extract requires.
  removeTree(folder);
  removeTree(staging(build));
  // mkdir fails if something reappeared at that name, so extraction never lands in an existing
  // folder.
  if (::mkdir(folder.c_str(), 0755) != 0) return std::unexpected(UpdaterErrorCode::installationFailed);
  if (auto extracted = UpdateArchive::extract(verifiedArchive, folder); !extracted) {
    removeTree(folder);
    return extracted;
  }
  // An installer without the program in its place is not an installer of this application.
  if (!isRegularFile(folder / "bin" / std::string(UpdateInstallationLayout::kProgramName))) {
    removeTree(folder);
    return std::unexpected(UpdaterErrorCode::extractionFailed);
  }
  // Only a whole build, on the disk, is named staged: a later start may install it.
  const UniqueFd versions = openDirectory(layout_.versions());
  const UniqueFd unpacked = openDirectory(folder);
  const std::string from = std::string(build) + ".partial";
  const std::string to = std::string(build) + ".staged";
  // The files are flushed before the rename names them staged; if either step fails, the partial
  // folder is removed.
  if (!versions || !unpacked || operations_.syncfs(unpacked.get()) != 0 ||
      operations_.renameat(versions.get(), from.c_str(), versions.get(), to.c_str()) != 0) {
    removeTree(folder);
    return std::unexpected(UpdaterErrorCode::installationFailed);
  }
  // Syncing the versions folder makes the rename itself durable.
  durable(versions.get());
  return {};
}

bool UpdateInstaller::isStaged(std::string_view build) const {
  if (!UpdateFeed::buildNumber(build)) return false;
  const fs::path folder = staging(build);
  // Staged means the folder and its program file both exist as themselves, not as symbolic links.
  return isDirectory(folder) && isRegularFile(folder / "bin" / std::string(UpdateInstallationLayout::kProgramName));
}

void UpdateInstaller::discard(std::string_view build) const {
  // A malformed build is ignored, so it never becomes a path to remove.
  if (!UpdateFeed::buildNumber(build)) return;
  removeTree(unpacking(build));
  removeTree(staging(build));
}

// Collects matches during the scan and deletes afterwards, so removal does not disturb the
// iterator. The kept build survives only under its .staged name; its .partial is removed too.
// Returns whether the kept build is still a whole staged build afterwards.
bool UpdateInstaller::discardLeftovers(std::optional<std::string_view> keep) const {
  // An invalid keep is dropped: every leftover goes and the result is false.
  if (keep && !UpdateFeed::buildNumber(*keep)) keep.reset();
  const std::string kept = keep ? std::string(*keep) + ".staged" : std::string();
  std::error_code error;
  fs::directory_iterator entries(layout_.versions(), error);
  if (error) return false;
  std::vector<fs::path> leftovers;
  std::size_t seen = 0;
  for (const auto& entry : entries) {
    if (++seen > kMaxVersionEntries) break;
    const std::string name = entry.path().filename().string();
    if ((name.ends_with(".partial") || name.ends_with(".staged")) && name != kept) leftovers.push_back(entry.path());
  }
  for (const auto& path : leftovers) removeTree(path);
  return keep && isStaged(*keep);
}

std::optional<std::string> UpdateInstaller::currentBuild() const {
  std::array<char, 256> target{};
  // Reads at most 255 bytes; readlink writes no terminator, so the returned length bounds the
  // view.
  const ssize_t length = ::readlink(layout_.current().c_str(), target.data(), target.size() - 1);
  if (length <= 0) return std::nullopt;
  const std::string_view text(target.data(), static_cast<std::size_t>(length));
  constexpr std::string_view prefix = "versions/";
  // Only a target of the exact form versions/<build> counts; a missing link or any other target
  // means no current build.
  if (!text.starts_with(prefix) || !UpdateFeed::buildNumber(text.substr(prefix.size()))) return std::nullopt;
  return std::string(text.substr(prefix.size()));
}

// The script runs whatever current names at start time, so installing another build needs no
// rewrite of it; arguments pass through with "$@".
std::string UpdateInstaller::launcherScript() const {
  const fs::path program = layout_.current() / "bin" / std::string(UpdateInstallationLayout::kProgramName);
  return "#!/bin/sh\n# Starts the installed build that 'current' names; written by The Kestrune's updater.\nexec " +
         shellQuoted(program.string()) + " \"$@\"\n";
}

std::string UpdateInstaller::desktopEntry() const {
  const auto exec = desktopExecArgument(layout_.launcher().string());
  if (!exec) return {};
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=The Kestrune\n"
         "Comment=Find and recover photos from camera memory cards\n"
         "Exec=" +
         *exec +
         "\n"
         "Icon=thekestrune\n"
         "Terminal=false\n"
         "Categories=Graphics;Photography;Utility;\n";
}

// Writes a hidden sibling .<name>.new, syncs it and renames it over the target, so readers see
// either the old file or the new one. Unlinking the temporary first and opening it with O_EXCL and
// O_NOFOLLOW refuses to write through anything left at that name; fchmod then sets the mode
// exactly, since openat's mode is reduced by the umask.
bool UpdateInstaller::writeFileAtomically(const fs::path& path, std::string_view content, mode_t mode) const {
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  const UniqueFd directory = openDirectory(path.parent_path());
  if (!directory) return false;
  const std::string name = path.filename().string();
  const std::string temporary = "." + name + ".new";
  ::unlinkat(directory.get(), temporary.c_str(), 0);
  {
    const UniqueFd file(
        ::openat(directory.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file) return false;
    std::size_t written = 0;
    while (written < content.size()) {
      const ssize_t n = ::write(file.get(), content.data() + written, content.size() - written);
      // An interrupted write is retried; a write of zero bytes counts as failure, so the loop
      // cannot spin.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::unlinkat(directory.get(), temporary.c_str(), 0);
        return false;
      }
      written += static_cast<std::size_t>(n);
    }
    if (::fchmod(file.get(), mode) != 0 || durable(file.get()) != 0) {
      ::unlinkat(directory.get(), temporary.c_str(), 0);
      return false;
    }
  }
  // Both names live in the same open folder, so the rename replaces the target in one step.
  if (operations_.renameat(directory.get(), temporary.c_str(), directory.get(), name.c_str()) != 0) {
    ::unlinkat(directory.get(), temporary.c_str(), 0);
    return false;
  }
  durable(directory.get());
  return true;
}

std::expected<void, UpdaterErrorCode> UpdateInstaller::install(std::string_view build) const {
  // Refuses a build that is not fully staged, and one that is already current, since the removal
  // below would delete the folder current points to.
  if (!isStaged(build)) return std::unexpected(UpdaterErrorCode::preparedUpdateUnavailable);
  const std::string buildName(build);
  const auto previous = currentBuild();
  if (previous && *previous == buildName) return std::unexpected(UpdaterErrorCode::installationFailed);

  const UniqueFd root = openDirectory(layout_.root);
  const UniqueFd versions = openDirectory(layout_.versions());
  const UniqueFd staged = openDirectory(staging(build));
  if (!root || !versions || !staged) return std::unexpected(UpdaterErrorCode::installationFailed);
  // Everything unpacked reaches the disk before any name points at it.
  if (operations_.syncfs(staged.get()) != 0) return std::unexpected(UpdaterErrorCode::installationFailed);

  // The launcher and the desktop entry name `current`, not a build, so they may be written first.
  if (!writeFileAtomically(layout_.launcher(), launcherScript(), 0755)) {
    return std::unexpected(UpdaterErrorCode::installationFailed);
  }
  if (const std::string entry = desktopEntry(); !entry.empty()) {
    writeFileAtomically(layout_.desktopFile(), entry, 0644);  // a missing menu entry does not stop the update
  }

  removeTree(layout_.versions() / buildName);  // a leftover of an earlier attempt; never `current`
  const std::string stagedName = buildName + ".staged";
  // Until this rename succeeds, current still names the previous build and the staged folder is
  // untouched.
  if (operations_.renameat(versions.get(), stagedName.c_str(), versions.get(), buildName.c_str()) != 0) {
    return std::unexpected(UpdaterErrorCode::installationFailed);
  }
  durable(versions.get());

  // The new link is made beside the old one and renamed over it: `current` is never missing.
  constexpr const char* kNewLink = "current.new";
  ::unlinkat(root.get(), kNewLink, 0);
  // A relative target, of the exact form currentBuild reads back.
  const std::string target = "versions/" + buildName;
  if (::symlinkat(target.c_str(), root.get(), kNewLink) != 0) {
    return std::unexpected(UpdaterErrorCode::installationFailed);
  }
  // If the rename fails, the new link is removed and current still names the previous build.
  if (operations_.renameat(root.get(), kNewLink, root.get(), "current") != 0) {
    ::unlinkat(root.get(), kNewLink, 0);
    return std::unexpected(UpdaterErrorCode::installationFailed);
  }
  durable(root.get());
  // Keeps the new build and the one it replaced; every other folder named as a plain build number
  // is removed, while .partial and .staged names are not build numbers and stay.
  pruneVersions(buildName, previous);
  return {};
}

void UpdateInstaller::pruneVersions(std::string_view keep, const std::optional<std::string>& previous) const {
  std::error_code error;
  fs::directory_iterator entries(layout_.versions(), error);
  if (error) return;
  std::vector<fs::path> old;
  std::size_t seen = 0;
  for (const auto& entry : entries) {
    if (++seen > kMaxVersionEntries) break;
    const std::string name = entry.path().filename().string();
    if (!UpdateFeed::buildNumber(name) || name == keep || (previous && name == *previous)) continue;
    old.push_back(entry.path());
  }
  for (const auto& path : old) removeTree(path);
}

// The program counts as per-user only when both the file and its folder belong to `user`; a failed
// stat of either also answers true.
bool isSystemWideInstallation(const fs::path& program, uid_t user) {
  struct stat file {};
  struct stat folder {};
  if (::stat(program.c_str(), &file) != 0) return true;
  if (::stat(program.parent_path().c_str(), &folder) != 0) return true;
  return file.st_uid != user || folder.st_uid != user;
}

// /proc/self/exe resolves to the running program's file; if it cannot be read, the program counts
// as system-wide. The effective user id is the one compared against the owners.
bool runningProgramIsInstalledSystemWide() {
  std::error_code error;
  const fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (error) return true;
  return isSystemWideInstallation(program, ::geteuid());
}

}  // namespace kestrune
