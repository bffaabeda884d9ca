#pragma once
// The per-user installation that updates itself:
//
//   ~/.local/lib/thekestrune/versions/<build>/   one folder per installed build (bin/thekestrune …)
//   ~/.local/lib/thekestrune/current              symbolic link to versions/<build>
//   ~/.local/bin/thekestrune                      launcher: runs current/bin/thekestrune
//   ~/.local/share/applications/thekestrune.desktop
//
// A new build is unpacked into versions/<build>.partial, flushed and renamed to
// versions/<build>.staged once it is whole (staged), and installed by renaming it to
// versions/<build> and replacing `current` in one step (a new link renamed over the old one), so
// that at every moment `current` names a complete build. A staged build outlives the process (an
// install at quit that was cut off is tried again after the next start); a .partial one never
// does. The build `current` named before stays for rolling back; older ones are removed.
// Nothing outside these four places is touched, and nothing is installed that was not staged from
// a verified archive.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.hpp"
#include "platform/xdg_dirs.hpp"
#include "shell/updater.hpp"

namespace kestrune {

// The argument the running build starts the newly installed one with: the new process waits for
// the old one to quit and release the single-instance lock instead of ending at once.
inline constexpr std::string_view kRelaunchAfterUpdateArgument = "--after-update";

struct UpdateInstallationLayout {
  std::filesystem::path root;                // …/.local/lib/thekestrune
  std::filesystem::path binFolder;           // …/.local/bin
  std::filesystem::path applicationsFolder;  // …/.local/share/applications

  static constexpr std::string_view kProgramName = "thekestrune";

  std::filesystem::path versions() const { return root / "versions"; }
  std::filesystem::path current() const { return root / "current"; }
  std::filesystem::path launcher() const { return binFolder / std::string(kProgramName); }
  std::filesystem::path desktopFile() const { return applicationsFolder / "thekestrune.desktop"; }

  // Below the user's home folder; nothing when no home folder is known.
  static std::optional<UpdateInstallationLayout> forUser(const XdgDirs::Lookup& lookup = XdgDirs::Lookup::live());
};

class UpdateInstaller {
 public:
  // The calls whose failure matters to the installation's guarantees, so tests can fail them.
  struct Operations {
    std::function<int(int fromDirectory, const char* from, int toDirectory, const char* to)> renameat;
    std::function<int(int fd)> syncfs;
    static Operations live();
  };

  explicit UpdateInstaller(UpdateInstallationLayout layout, Operations operations = Operations::live());

  const UpdateInstallationLayout& layout() const { return layout_; }

  // Unpacks a verified archive into versions/<build>.partial, replacing a leftover one, and
  // stages it once it is whole and on the disk. The build is a plain build number. On failure
  // nothing of it is left, and `current` and every installed build are untouched.
  std::expected<void, UpdaterErrorCode> stage(ByteView verifiedArchive, std::string_view build) const;
  bool isStaged(std::string_view build) const;
  // Removes a staged build.
  void discard(std::string_view build) const;
  // Removes what an earlier run left: every build it did not finish unpacking, and every staged
  // build but `keep`. True when `keep` is staged.
  bool discardLeftovers(std::optional<std::string_view> keep = std::nullopt) const;

  // Installs a staged build (see above) and writes the launcher and the desktop entry.
  // preparedUpdateUnavailable when it is not staged (or not complete), installationFailed when a
  // step fails; `current` then still names the build it named before.
  std::expected<void, UpdaterErrorCode> install(std::string_view build) const;

  // The build `current` names, if it names one.
  std::optional<std::string> currentBuild() const;

  // The launcher script and the desktop entry for this layout.
  std::string launcherScript() const;
  std::string desktopEntry() const;

 private:
  std::filesystem::path unpacking(std::string_view build) const;
  std::filesystem::path staging(std::string_view build) const;
  bool writeFileAtomically(const std::filesystem::path& path, std::string_view content, mode_t mode) const;
  void pruneVersions(std::string_view keep, const std::optional<std::string>& previous) const;

  UpdateInstallationLayout layout_;
  Operations operations_;
};

// Whether the program at `program` is installed system-wide (its file or its folder belongs to
// another user than `user`), so that its package manager updates it and it must not update
// itself. Unknown counts as system-wide.
bool isSystemWideInstallation(const std::filesystem::path& program, uid_t user);

// The same for the running program (/proc/self/exe) and the effective user.
bool runningProgramIsInstalledSystemWide();

}  // namespace kestrune
