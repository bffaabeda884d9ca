// A release build trusts only installed programs as its decode service. The updater installs
// release builds into the user's own folder, so a release build installed from its archive by the
// updater's installer, and started through the launcher the installer writes, must start its
// service and get a thumbnail back; and it must still refuse a service that someone other than
// the user could have changed. The programs are the release-profile build of this tree
// (KESTRUNE_RELEASE_INSTALLER), started with --smoke, whose start proves the helpers answer.

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QProcessEnvironment>
#include <QString>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "shell/update_installer.hpp"
#include "smoke_run.hpp"
#include "support/decode_installation.hpp"
#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::smokeFailures;

constexpr std::string_view kBuild = "58";
// As root, the installation is handed to an unprivileged user who then runs it: a root-owned
// binary would be trusted by the rule for system installations, not the one under test.
constexpr uid_t kUnprivilegedUser = 65534;
constexpr uid_t kAnotherUser = 65533;

// Whether a user other than root can reach `path` through every folder above it.
bool reachableByOthers(const fs::path& path) {
  for (fs::path folder = path.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    struct ::stat status {};
    if (::stat(folder.c_str(), &status) != 0 || (status.st_mode & S_IXOTH) == 0) return false;
    if (folder == folder.root_path()) break;
  }
  return true;
}

bool giveTree(const fs::path& top, uid_t user) {
  if (::lchown(top.c_str(), user, user) != 0) return false;
  std::error_code error;
  for (fs::recursive_directory_iterator it(top, error), end; !error && it != end; it.increment(error)) {
    if (::lchown(it->path().c_str(), user, user) != 0) return false;
  }
  return !error;
}

// A home of its own with the update installed in it, the way the updater installs a downloaded
// and verified archive: staged into versions/<build>.staged, then installed with its launcher.
class UpdaterInstallation {
 public:
  // `umaskDuringInstall`: the user's file-creation mask while the updater ran.
  explicit UpdaterInstallation(mode_t umaskDuringInstall) {
    home_ = prefix_.path() / "home";
    runtime_ = prefix_.path() / "runtime";
    layout_ = UpdateInstallationLayout{home_ / ".local" / "lib" / "thekestrune", home_ / ".local" / "bin",
                                       home_ / ".local" / "share" / "applications"};
    fs::create_directories(home_);
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all);
    const Bytes archive = testing::readFile(KESTRUNE_RELEASE_INSTALLER);
    if (archive.empty()) return;
    const UpdateInstaller installer(layout_);
    const mode_t previous = ::umask(umaskDuringInstall);
    const bool installed = installer.stage(archive, kBuild).has_value() && installer.install(kBuild).has_value();
    ::umask(previous);
    if (!installed) return;
    if (::geteuid() == 0 && !giveTree(prefix_.path(), kUnprivilegedUser)) return;
    ready_ = true;
  }

  bool ready() const { return ready_; }
  fs::path bin() const { return layout_.versions() / std::string(kBuild) / "bin"; }
  fs::path versions() const { return layout_.versions(); }

  // Starts the program as the user would, through the launcher the installer wrote, as the
  // installation's owner, and waits until it has ended.
  testing::SmokeRun startSmoke() const {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), QString::fromStdString(home_.string()));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(runtime_.string()));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    for (const char* name :
         {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "DBUS_SESSION_BUS_ADDRESS"}) {
      environment.remove(QString::fromLatin1(name));
    }
    std::function<void()> becomeOwner;
    if (::geteuid() == 0) {
      becomeOwner = [] {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kUnprivilegedUser, kUnprivilegedUser, kUnprivilegedUser) != 0 ||
            ::setresuid(kUnprivilegedUser, kUnprivilegedUser, kUnprivilegedUser) != 0) {
          ::_exit(126);
        }
      };
    }
    return testing::runSmoke(layout_.launcher(), environment, becomeOwner);
  }

 private:
  testing::TempDir prefix_;
  fs::path home_;
  fs::path runtime_;
  UpdateInstallationLayout layout_;
  bool ready_ = false;
};

std::string skipReason() {
  if (testing::kDecodeServiceSanitized) return "the service does not run reliably under the sanitizer runtime";
  testing::TempDir probe;
  if (::geteuid() == 0 && !reachableByOthers(probe.path())) {
    return "the temporary folder cannot be reached by the unprivileged user the installation is handed to";
  }
  return {};
}

TEST(ReleaseInstallation, AnUpdaterInstalledBuildStartsItsDecodeServiceAndGetsAThumbnail) {
  if (const std::string reason = skipReason(); !reason.empty()) GTEST_SKIP() << reason;
  // 002 is the usual mask where every user has a group of their own: the updater's folders must
  // still be writable by the user alone.
  for (const mode_t mask : {mode_t{022}, mode_t{002}}) {
    SCOPED_TRACE(mask == 022 ? "umask 022" : "umask 002");
    const UpdaterInstallation installation(mask);
    ASSERT_TRUE(installation.ready());
    const auto run = installation.startSmoke();
    EXPECT_TRUE(run.exitedNormally);
    EXPECT_EQ(run.exitCode, 0) << run.errors.toStdString();
    EXPECT_TRUE(smokeFailures(run.errors).isEmpty()) << run.errors.toStdString();
  }
}

TEST(ReleaseInstallation, AServiceSomeoneElseCouldHaveChangedIsRefused) {
  if (const std::string reason = skipReason(); !reason.empty()) GTEST_SKIP() << reason;
  struct Case {
    const char* change;
    bool needsRoot;
    std::function<bool(const UpdaterInstallation&)> apply;
  };
  const auto addMode = [](const fs::path& path, fs::perms bits) {
    std::error_code error;
    fs::permissions(path, bits, fs::perm_options::add, error);
    return !error;
  };
  const std::vector<Case> cases = {
      {"the service is writable by others", false,
       [&](const UpdaterInstallation& i) { return addMode(i.bin() / "thekestrune-decode", fs::perms::others_write); }},
      {"the service is writable by the group", false,
       [&](const UpdaterInstallation& i) { return addMode(i.bin() / "thekestrune-decode", fs::perms::group_write); }},
      {"the installed builds' folder is writable by the group", false,
       [&](const UpdaterInstallation& i) { return addMode(i.versions(), fs::perms::group_write); }},
      {"the service belongs to another user", true,
       [](const UpdaterInstallation& i) {
         return ::chown((i.bin() / "thekestrune-decode").c_str(), kAnotherUser, kAnotherUser) == 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    if (c.needsRoot && ::geteuid() != 0) continue;  // only root can give a file away
    const UpdaterInstallation installation(022);
    ASSERT_TRUE(installation.ready());
    ASSERT_TRUE(c.apply(installation));
    const auto run = installation.startSmoke();
    EXPECT_TRUE(run.exitedNormally);
    EXPECT_NE(run.exitCode, 0);
    const QStringList failures = smokeFailures(run.errors);
    ASSERT_EQ(failures.size(), 1) << run.errors.toStdString();
    EXPECT_TRUE(failures[0].contains(QLatin1String("the decode service"))) << failures[0].toStdString();
  }
}

}  // namespace
}  // namespace kestrune
