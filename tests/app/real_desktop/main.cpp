// The one application object of the tests that run under a real window manager: the toolkit's
// X11 platform on a virtual X server with openbox, the screen's size taken from
// KESTRUNE_X_SCREEN ("1366x768"). Where the server or the window manager is missing, the
// application runs offscreen and every test skips, saying which is missing.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>

#include "support/temp_dir.hpp"
#include "ui/kit/application_theme.hpp"
#include "../test_home.hpp"
#include "x_session.hpp"

namespace kestrune::testing {

namespace {

std::string missing;

std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t from = 0;
  while (from <= folders.size()) {
    const std::size_t to = std::min(folders.find(':', from), folders.size());
    const std::filesystem::path candidate = std::filesystem::path(folders.substr(from, to - from)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    from = to + 1;
  }
  return {};
}

// Starts `arguments` with `keep` left open in the child; -1 when it could not be started.
int spawn(const std::vector<std::string>& arguments, int keep = -1) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  if (keep >= 0) ::fcntl(keep, F_SETFD, 0);
  const int quiet = ::open("/dev/null", O_WRONLY);
  if (quiet >= 0) {
    ::dup2(quiet, 1);
    ::dup2(quiet, 2);
  }
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

// A line from `fd`, waiting at most `seconds` for it: a guard against a server that never
// answers, not a time the tests depend on.
std::string readLine(int fd, int seconds) {
  std::string line;
  for (int waited = 0; waited < seconds * 10;) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) {
      ++waited;
      continue;
    }
    char c = 0;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

void stop(int& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

}  // namespace

const std::string& desktopMissing() { return missing; }

XSession::XSession(XSession&& other) noexcept
    : whyNot(std::move(other.whyNot)),
      server(std::exchange(other.server, -1)),
      windowManager(std::exchange(other.windowManager, -1)) {}

XSession::~XSession() {
  stop(windowManager);
  stop(server);
}

XSession XSession::start(int width, int height, const std::string& folder) {
  XSession session;
  const std::string xvfb = onPath("Xvfb");
  const std::string openbox = onPath("openbox");
  if (xvfb.empty()) {
    session.whyNot = "Xvfb is not installed";
    return session;
  }
  if (openbox.empty()) {
    session.whyNot = "openbox is not installed";
    return session;
  }
  int display[2];
  if (::pipe2(display, O_CLOEXEC) != 0) {
    session.whyNot = "no pipe for the display number";
    return session;
  }
  session.server = spawn({xvfb, "-displayfd", std::to_string(display[1]), "-screen", "0",
                          std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp", "-noreset"},
                         display[1]);
  ::close(display[1]);
  const std::string number = readLine(display[0], 60);
  ::close(display[0]);
  if (session.server <= 0 || number.empty()) {
    session.whyNot = "Xvfb did not start";
    return session;
  }
  ::setenv("DISPLAY", (":" + number).c_str(), 1);

  // The window manager's own defaults (its standard theme) apart from what a test needs: one
  // desktop, no margins, and new windows placed and focused as a user's desktop does.
  const std::string rc = folder + "/openbox-rc.xml";
  std::ofstream(rc) << "<?xml version=\"1.0\"?>\n"
                       "<openbox_config xmlns=\"http://openbox.org/3.4/rc\">\n"
                       "  <focus><focusNew>yes</focusNew></focus>\n"
                       "  <placement><policy>Smart</policy></placement>\n"
                       "  <desktops><number>1</number></desktops>\n"
                       "  <margins><top>0</top><bottom>0</bottom><left>0</left><right>0</right></margins>\n"
                       "</openbox_config>\n";
  // It runs its start-up command once it manages the screen.
  const std::string ready = folder + "/openbox-ready";
  session.windowManager =
      spawn({openbox, "--sm-disable", "--config-file", rc, "--startup", onPath("touch") + " " + ready});
  for (int waited = 0; waited < 600 && !std::filesystem::exists(ready); ++waited) ::usleep(100000);
  if (session.windowManager <= 0 || !std::filesystem::exists(ready)) {
    session.whyNot = "openbox did not start";
    return session;
  }
  session.whyNot.clear();
  return session;
}

}  // namespace kestrune::testing

int main(int argc, char** argv) {
  kestrune::testing::TempDir home;
  kestrune::testing::pointXdgFoldersInto(home.path());
  int width = 0;
  int height = 0;
  if (const char* screen = std::getenv("KESTRUNE_X_SCREEN");
      screen == nullptr || std::sscanf(screen, "%dx%d", &width, &height) != 2 || width <= 0 || height <= 0) {
    width = 1366;
    height = 768;
  }
  kestrune::testing::XSession session = kestrune::testing::XSession::start(width, height, home.path().string());
  kestrune::testing::missing = session.whyNot;
  // The program's own platform under X11, with no desktop theme of the machine in between.
  ::setenv("QT_QPA_PLATFORM", session.running() ? "xcb" : "offscreen", 1);
  ::unsetenv("QT_QPA_PLATFORMTHEME");
  ::unsetenv("WAYLAND_DISPLAY");
  int result = 0;
  {
    QApplication application(argc, argv);
    kestrune::installApplicationTheme(kestrune::ThemeMode::light);
    ::testing::InitGoogleTest(&argc, argv);
    result = RUN_ALL_TESTS();
  }
  return result;
}
