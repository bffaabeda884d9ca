#include "ui/base/desktop_accessibility.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include <QApplication>
#include <QDBusConnection>
#include <QFontDatabase>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QEvent>
#include <QThread>

#include "ui/kit/application_theme.hpp"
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

double DesktopSettingsSource::desktopFontPointSize() const {
  return QFontDatabase::systemFont(QFontDatabase::GeneralFont).pointSizeF();
}

// ---- The portal ----

PortalDesktopSettings::PortalDesktopSettings(QString busAddress, QObject* parent)
    : DesktopSettingsSource(parent), busAddress_(std::move(busAddress)) {
  if (!busAddress_.isEmpty()) {
    static std::atomic<int> made{0};
    connectionName_ = QStringLiteral("kestrune-desktop-settings-%1").arg(++made);
  }
  // The platform theme tells the windows when the desktop's font (or anything else of its
  // theme) changed.
  if (qApp != nullptr) qApp->installEventFilter(this);
}

PortalDesktopSettings::~PortalDesktopSettings() {
  if (qApp != nullptr) qApp->removeEventFilter(this);
  if (!connectionName_.isEmpty()) QDBusConnection::disconnectFromBus(connectionName_);
}

bool PortalDesktopSettings::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::ThemeChange) emit desktopFontChanged();
  return QObject::eventFilter(watched, event);
}

QDBusConnection PortalDesktopSettings::bus() const {
  return connectionName_.isEmpty() ? QDBusConnection::sessionBus() : QDBusConnection(connectionName_);
}

void PortalDesktopSettings::start() {
  if (started_) return;
  started_ = true;
  // The first use of a bus connects to it and waits for the bus's answer: that happens on a
  // thread of its own, and the reads start once it is done.
  QThread* connecting = QThread::create([address = busAddress_, name = connectionName_] {
    if (address.isEmpty()) {
      QDBusConnection::sessionBus().isConnected();
    } else {
      QDBusConnection::connectToBus(address, name).isConnected();
    }
  });
  connect(connecting, &QThread::finished, connecting, &QObject::deleteLater);
  connect(connecting, &QThread::finished, this, [this] { connectToPortal(); });
  connecting->start();
}

void PortalDesktopSettings::connectToPortal() {
  QDBusConnection connection = bus();
  if (!connection.isConnected()) return;
  // The bus finds the slot by its parameters' type names, and the toolkit knows the variant's
  // name only once it is registered: without it the change signal would never arrive.
  qRegisterMetaType<QDBusVariant>();
  // No service name: matching by name would look the owner up with a call that waits. The
  // values only choose layouts, type sizes and animations, whoever sends them.
  connection.connect(QString(), QString::fromLatin1(kPortalPath), QString::fromLatin1(kSettingsInterface),
              QStringLiteral("SettingChanged"), this, SLOT(deliverChange(QString, QString, QDBusVariant)));
  read(kTextScalingKey);
  read(kAnimationsKey);
}

void PortalDesktopSettings::read(const char* key) {
  QDBusMessage call =
      QDBusMessage::createMethodCall(QString::fromLatin1(kPortalService), QString::fromLatin1(kPortalPath),
                                     QString::fromLatin1(kSettingsInterface), QStringLiteral("Read"));
  call << QString::fromLatin1(kInterfaceGroup) << QString::fromLatin1(key);
  auto* watcher = new QDBusPendingCallWatcher(bus().asyncCall(call, kReadTimeoutMs), this);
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
  // The desktop's font decides while no text scale is known, and is followed while it decides.
  connect(source_, &DesktopSettingsSource::desktopFontChanged, this, [this] { update(); });
  update();
  source_->start();
}

DesktopAccessibility::~DesktopAccessibility() {
  // The type goes back to the design's sizes with the settings it followed.
  if (appliedScale_ != 1) applyTextScale(1);
}

bool DesktopAccessibility::isLargeTextScale(double factor) {
  return std::isfinite(factor) && factor >= kLargeTextScale;
}

void DesktopAccessibility::update() {
  double scale = 1;
  if (textScale_) {
    if (std::isfinite(*textScale_) && *textScale_ > 0)
      scale = std::clamp(*textScale_, kSmallestTextScale, kLargestTextScale);
  } else {
    const double points = source_->desktopFontPointSize();
    if (std::isfinite(points) && points > 0) scale = std::clamp(points / kStandardPointSize, 1.0, kLargestTextScale);
  }
  const bool large = isLargeTextScale(scale);
  if (scale == appliedScale_ && large == largeText_) return;
  // The fonts first, so that the layouts that switch next measure the text at its new size.
  if (scale != appliedScale_) applyTextScale(scale);
  appliedScale_ = scale;
  largeText_ = large;
  emit changed();
}

}  // namespace kestrune
