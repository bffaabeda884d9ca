#pragma once
// The desktop's text size and animation settings, which choose the larger layouts of the
// windows and whether the controls animate. They are read through the desktop settings portal
// (org.gnome.desktop.interface text-scaling-factor and enable-animations, which GNOME's "Large
// Text" and "Reduce Animation" switches set and other desktops' portals also offer), and
// followed while the application runs. Where no portal answers with a text scale, the size of
// the desktop's own font, as the platform theme reports it, decides instead. The text scale also
// grows every type size of the design (`applyTextScale`): the larger layouts exist because the
// text grows.
//
// Every D-Bus exchange is asynchronous: the main thread never waits for the bus.

#include <optional>

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>

namespace kestrune {

// Where the settings come from: the portal, or a fake in tests. A source reports what it reads,
// first when it is asked and again whenever the desktop changes a value.
class DesktopSettingsSource : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  // Starts reading both values; never blocks. Called once.
  virtual void start() = 0;
  // The point size of the desktop's own font (the platform theme's, not the application's).
  virtual double desktopFontPointSize() const;

 signals:
  void textScalingFactorRead(double factor);
  void animationsEnabledRead(bool enabled);
  void desktopFontChanged();
};

// org.freedesktop.portal.Settings on the session bus, or on the bus at `busAddress`.
class PortalDesktopSettings final : public DesktopSettingsSource {
  Q_OBJECT

 public:
  explicit PortalDesktopSettings(QString busAddress = {}, QObject* parent = nullptr);
  ~PortalDesktopSettings() override;
  void start() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private slots:
  void deliverChange(const QString& group, const QString& key, const QDBusVariant& value);

 private:
  QDBusConnection bus() const;
  void connectToPortal();
  void read(const char* key);
  void deliver(const QString& group, const QString& key, const QVariant& value);

  QString busAddress_;
  QString connectionName_;
  bool started_ = false;
};

class DesktopAccessibility : public QObject {
  Q_OBJECT

 public:
  // The text scale from which the larger layouts are used: GNOME's "Large Text" sets 1.25.
  static constexpr double kLargeTextScale = 1.25;
  // The font size a scale of 1 stands for, when the desktop's font decides.
  static constexpr double kStandardPointSize = 10.0;
  // The range of scales followed; GNOME offers 0.5 to 3. The desktop's font alone never makes
  // the text smaller than the design's.
  static constexpr double kSmallestTextScale = 0.5;
  static constexpr double kLargestTextScale = 3.0;

  // Takes `source` (the portal when none) and starts it. Main thread.
  explicit DesktopAccessibility(DesktopSettingsSource* source = nullptr, QObject* parent = nullptr);
  ~DesktopAccessibility() override;

  bool largeText() const { return largeText_; }
  // The scale every type size is grown by; 1 is the design's own sizes.
  double textScale() const { return appliedScale_; }
  bool reducesMotion() const { return reducesMotion_; }
  DesktopSettingsSource& source() const { return *source_; }

  // Whether a text scale asks for the larger layouts; an unusable value does not.
  static bool isLargeTextScale(double factor);

 signals:
  // The text scale, the large text or the motion setting changed; type sizes already follow.
  void changed();

 private:
  void update();

  DesktopSettingsSource* source_ = nullptr;
  std::optional<double> textScale_;
  double appliedScale_ = 1;
  bool largeText_ = false;
  bool reducesMotion_ = false;
};

}  // namespace kestrune
