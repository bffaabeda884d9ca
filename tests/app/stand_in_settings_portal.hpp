#pragma once
// The desktop's settings as the real program meets them: a bus daemon of the test's own and, on
// it, a stand-in for the desktop's settings portal that answers the text size the test sets; and
// the program's windows reading them from there.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QStandardPaths>
#include <QString>

#include "app/app_commands.hpp"
#include "app/app_windows.hpp"
#include "app/main_workflow_window.hpp"
#include "app_fixture.hpp"
#include "shell/appearance_controller.hpp"
#include "ui/base/appearance_bridge.hpp"
#include "ui/base/desktop_accessibility.hpp"

namespace kestrune::testing {

// The desktop settings portal as the desktop runs it: Read answers a variant inside a variant,
// and a change goes out as SettingChanged. It handles the bus's messages itself, so that it
// registers no type with the toolkit that the program must register for itself.
class StandInSettingsPortal final : public QDBusVirtualObject {
 public:
  static constexpr char kPath[] = "/org/freedesktop/portal/desktop";
  static constexpr char kInterface[] = "org.freedesktop.portal.Settings";

  double textScale = 1;
  int reads = 0;

  void change(QDBusConnection bus, double factor) {
    textScale = factor;
    QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
                                                     QStringLiteral("SettingChanged"));
    signal << QStringLiteral("org.gnome.desktop.interface") << QStringLiteral("text-scaling-factor")
           << QVariant::fromValue(QDBusVariant(factor));
    bus.send(signal);
  }

  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.type() != QDBusMessage::MethodCallMessage || message.interface() != QLatin1String(kInterface) ||
        message.member() != QLatin1String("Read") || message.arguments().size() != 2) {
      return false;
    }
    ++reads;
    const QString group = message.arguments().at(0).toString();
    const QString key = message.arguments().at(1).toString();
    QVariant value;
    if (group == QLatin1String("org.gnome.desktop.interface")) {
      if (key == QLatin1String("text-scaling-factor")) value = textScale;
      if (key == QLatin1String("enable-animations")) value = true;
    }
    if (!value.isValid()) {
      connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                                               QStringLiteral("no such setting")));
      return true;
    }
    connection.send(message.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(value))))));
    return true;
  }
};

// A bus daemon of the test's own, ended with the test. Started with posix_spawn, not QProcess:
// Qt starts a program with clone(CLONE_VM | CLONE_VFORK), and the thread sanitizer's clone hook
// then does its forked-child bookkeeping in this process's own memory; from there on it no
// longer sees the starting thread's locks and reports races behind every one of them.
class PrivateBus {
 public:
  PrivateBus() {
    const std::string daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).toStdString();
    if (daemon.empty()) return;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    output_ = out[0];
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> arguments{daemon, "--session", "--nofork", "--print-address=1"};
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, daemon.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (pid_ < 0) return;
    // The daemon prints its address once it listens. A guard against a daemon that never speaks,
    // not a time the test depends on.
    std::string line;
    while (!line.ends_with('\n')) {
      pollfd ready{output_, POLLIN, 0};
      if (::poll(&ready, 1, 30'000) <= 0) return;
      char byte = 0;
      if (::read(output_, &byte, 1) != 1) return;
      line += byte;
    }
    address_ = QString::fromStdString(line).trimmed();
  }
  ~PrivateBus() {
    QDBusConnection::disconnectFromBus(QStringLiteral("stand-in-portal"));
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) ::close(output_);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  const QString& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  QString address_;
};

// Puts `portal` on `bus` under the portal's well-known name; says whether the bus took it.
inline bool servePortal(StandInSettingsPortal& portal, const PrivateBus& bus) {
  QDBusConnection side = QDBusConnection::connectToBus(bus.address(), QStringLiteral("stand-in-portal"));
  return side.isConnected() && side.registerService(QStringLiteral("org.freedesktop.portal.Desktop")) &&
         side.registerVirtualObject(QString::fromLatin1(StandInSettingsPortal::kPath), &portal);
}

// The program's graph over fakes, its main window with the menu bar and its other windows, the
// desktop's settings read from the portal on the bus at `address`.
struct ProgramOnPortal {
  static AppContext::Options options(const QString& address) {
    AppContext::Options options = fakeEnvironmentOptions(std::make_shared<RecordingDiagnostics>());
    options.desktopSettings = [address] { return new PortalDesktopSettings(address); };
    return options;
  }

  explicit ProgramOnPortal(const QString& address) : context(options(address)) {
    window.setMenuBar(commands.makeMenuBar(&window));
  }
  ~ProgramOnPortal() { context.appearance().setMode(ThemeMode::light); }

  AppContext context;
  AppearanceBridge appearance{context.appearance()};
  MainWorkflowWindow window{context, appearance, false};
  AppWindows windows{context, appearance, window};
  AppCommands commands{windows.commandHooks([] {}), context.tourPresenter(), *context.workState(),
                       context.diagnostics()};
};

}  // namespace kestrune::testing
