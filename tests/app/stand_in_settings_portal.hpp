#pragma once
// The desktop's settings as the real program meets them: a bus daemon of the test's own and, on
// it, a stand-in for the desktop's settings portal that answers the text size the test sets; and
// the program's windows reading them from there.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QProcess>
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

// A bus daemon of the test's own, ended with the test.
class PrivateBus {
 public:
  PrivateBus() {
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (daemon.isEmpty()) return;
    process_.start(daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    if (!process_.waitForStarted()) return;
    // A guard against a daemon that never speaks, not a time the test depends on.
    while (!process_.canReadLine() && process_.waitForReadyRead(30000)) {
    }
    address_ = QString::fromUtf8(process_.readLine()).trimmed();
  }
  ~PrivateBus() {
    QDBusConnection::disconnectFromBus(QStringLiteral("stand-in-portal"));
    process_.kill();
    process_.waitForFinished();
  }
  const QString& address() const { return address_; }

 private:
  QProcess process_;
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
