#include "ui/base/desktop_accessibility.hpp"

#include <cmath>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QThread>

#include "ui/kit/motion.hpp"

namespace kestrune {

namespace {

constexpr char kPortalService[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kSettingsInterface[] = "org.freedesktop.portal.Settings";
constexpr char kInterfaceGroup[] = "org.gnome.desktop.interface";
constexpr char kTextScalingKey[] = "text-scaling-factor";
constexpr char kAnimationsKey[] = "enable-animations";
// A portal that does not answer in this time is taken as absent.
constexpr int kReadTimeoutMs = 5000;

// The portal's Read wraps the value in one variant more than ReadOne and the change signal do.
QVariant unwrapped(QVariant value) {
  for (int depth = 0;
       depth < 3 && value.canConvert<QDBusVariant>() && value.metaType() == QMetaType::fromType<QDBusVariant>();
       ++depth) {
    value = value.value<QDBusVariant>().variant();
  }
  return value;
}

}  // namespace

// ---- The portal ----

void PortalDesktopSettings::start() {
  if (started_) return;
  started_ = true;
  // The first use of the session bus connects to it and waits for the bus's answer: that
  // happens on a thread of its own, and the reads start once it is done.
  QThread* connecting = QThread::create([] { QDBusConnection::sessionBus().isConnected(); });
  connect(connecting, &QThread::finished, connecting, &QObject::deleteLater);
  connect(connecting, &QThread::finished, this, [this] { connectToPortal(); });
  connecting->start();
}

void PortalDesktopSettings::connectToPortal() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  // No service name: matching by name would look the owner up with a call that waits. The
  // values only choose layouts and animations, whoever sends them.
  bus.connect(QString(), QString::fromLatin1(kPortalPath), QString::fromLatin1(kSettingsInterface),
              QStringLiteral("SettingChanged"), this, SLOT(deliverChange(QString, QString, QDBusVariant)));
  read(kTextScalingKey);
  read(kAnimationsKey);
}

void PortalDesktopSettings::read(const char* key) {
  QDBusMessage call =
      QDBusMessage::createMethodCall(QString::fromLatin1(kPortalService), QString::fromLatin1(kPortalPath),
                                     QString::fromLatin1(kSettingsInterface), QStringLiteral("Read"));
  call << QString::fromLatin1(kInterfaceGroup) << QString::fromLatin1(key);
  auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, kReadTimeoutMs), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, key] {
    watcher->deleteLater();
    const QDBusPendingReply<QDBusVariant> reply = *watcher;
    if (reply.isError()) return;  // no portal, or it does not know the key: the fallback stays
    deliver(QString::fromLatin1(kInterfaceGroup), QString::fromLatin1(key), reply.value().variant());
  });
}

void PortalDesktopSettings::deliverChange(const QString& group, const QString& key, const QDBusVariant& value) {
  deliver(group, key, value.variant());
}

void PortalDesktopSettings::deliver(const QString& group, const QString& key, const QVariant& value) {
  if (group != QLatin1String(kInterfaceGroup)) return;
  const QVariant plain = unwrapped(value);
  if (key == QLatin1String(kTextScalingKey) && plain.metaType() == QMetaType::fromType<double>()) {
    emit textScalingFactorRead(plain.toDouble());
  } else if (key == QLatin1String(kAnimationsKey) && plain.metaType() == QMetaType::fromType<bool>()) {
    emit animationsEnabledRead(plain.toBool());
  }
}

// ---- What the windows follow ----

DesktopAccessibility::DesktopAccessibility(DesktopSettingsSource* source, QObject* parent)
    : QObject(parent), source_(source != nullptr ? source : new PortalDesktopSettings) {
  source_->setParent(this);
  connect(source_, &DesktopSettingsSource::textScalingFactorRead, this, [this](double factor) {
    textScale_ = factor;
    update();
  });
  connect(source_, &DesktopSettingsSource::animationsEnabledRead, this, [this](bool enabled) {
    if (reducesMotion_ == !enabled) return;
    reducesMotion_ = !enabled;
    Motion::setReducesMotion(reducesMotion_);
    emit changed();
  });
  // The application font follows the desktop's font settings while no text scale is known.
  if (qApp != nullptr) qApp->installEventFilter(this);
  update();
  source_->start();
}

DesktopAccessibility::~DesktopAccessibility() {
  if (qApp != nullptr) qApp->removeEventFilter(this);
}

bool DesktopAccessibility::isLargeTextScale(double factor) {
  return std::isfinite(factor) && factor >= kLargeTextScale;
}

bool DesktopAccessibility::eventFilter(QObject* watched, QEvent* event) {
  if (watched == qApp && event->type() == QEvent::ApplicationFontChange) update();
  return QObject::eventFilter(watched, event);
}

void DesktopAccessibility::update() {
  bool large = false;
  if (textScale_) {
    large = isLargeTextScale(*textScale_);
  } else if (qApp != nullptr) {
    const double points = QApplication::font().pointSizeF();
    large = points > 0 && isLargeTextScale(points / kStandardPointSize);
  }
  if (large == largeText_) return;
  largeText_ = large;
  emit changed();
}

}  // namespace kestrune
