#pragma once
// The real object graph on the offscreen platform, with a card list that is always empty and
// diagnostics that are recorded for the test.

#include <memory>
#include <string>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRect>

#include "app/app_context.hpp"
#include "model/model_environment.hpp"
#include "support/recording_diagnostics.hpp"
#include "ui/base/desktop_accessibility.hpp"

namespace kestrune::testing {

// The desktop's text size, font and animation settings as a test sets them; nothing is read
// from the session bus or the platform theme.
class FakeDesktopSettings final : public DesktopSettingsSource {
 public:
  void start() override { ++starts; }
  double desktopFontPointSize() const override { return fontPointSize; }
  void setTextScale(double factor) { emit textScalingFactorRead(factor); }
  void setAnimationsEnabled(bool enabled) { emit animationsEnabledRead(enabled); }
  void setDesktopFont(double pointSize) {
    fontPointSize = pointSize;
    emit desktopFontChanged();
  }
  int starts = 0;
  double fontPointSize = DesktopAccessibility::kStandardPointSize;
};

inline FakeDesktopSettings& fakeDesktopSettings(AppContext& context) {
  return static_cast<FakeDesktopSettings&>(context.accessibility().source());
}

inline AppContext::Options fakeEnvironmentOptions(std::shared_ptr<RecordingDiagnostics> diagnostics) {
  return AppContext::Options{.adjustEnvironment =
                                 [diagnostics](ModelEnvironment& environment) {
                                   environment.diagnostics = diagnostics;
                                   environment.enumerateDisks = [] { return std::vector<RemovableDisk>{}; };
                                 },
                             .windowsAreBusy = {},
                             .desktopSettings = [] { return new FakeDesktopSettings; }};
}

// Runs the event loop until `done` or the time is up; says whether `done` came true.
template <class Done>
bool pumpUntil(Done done, int timeoutMs = 3000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return true;
}

// "x,y w×h", for a test's failure message.
inline std::string rectText(const QRect& rect) {
  return std::to_string(rect.x()) + "," + std::to_string(rect.y()) + " " + std::to_string(rect.width()) + "x" +
         std::to_string(rect.height());
}

inline void pump(int ms = 50) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Widgets deleted later go at once; the test has no outer event loop to do it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

}  // namespace kestrune::testing
