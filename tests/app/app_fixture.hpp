#pragma once
// The real object graph on the offscreen platform, with a card list that is always empty and
// diagnostics that are recorded for the test.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRect>

#include "app/app_context.hpp"
#include "carving/recovered_file.hpp"
#include "catalog/catalog_summary.hpp"
#include "model/app_model.hpp"
#include "model/file_list.hpp"
#include "model/model_environment.hpp"
#include "platform/uuid_set.hpp"
#include "support/model/app_model_test_access.hpp"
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

// `count` JPEGs named IMG_<first + n>.JPG, every one shown on the results screen.
inline std::vector<SharedRecoveredFile> showJpegs(AppModel& model, int count, int first = 1000) {
  std::vector<SharedRecoveredFile> files;
  UuidSet ids;
  for (int n = 0; n < count; ++n) {
    auto file = std::make_shared<RecoveredFile>();
    file->id = Uuid::random();
    file->ext = "jpg";
    file->originalName = "IMG_" + std::to_string(first + n) + ".JPG";
    ids.insert(file->id);
    files.push_back(file);
  }
  AppModelTestAccess::setFiles(model, FileList::of(files));
  AppModelTestAccess::setDisplayedFilesCache(model, files, ids);
  return files;
}

// A finished scan of 24 photos of six types, half listed and half carved, three cameras, with a
// saved scan: the results screen with every rail section and filter row filled.
inline std::vector<SharedRecoveredFile> showTwentyFourPhotos(AppModel& model, bool someWithoutCamera = false) {
  std::vector<SharedRecoveredFile> files;
  UuidSet ids;
  const char* types[] = {"jpg", "cr2", "nef", "heic", "png", "arw"};
  for (int n = 0; n < 24; ++n) {
    auto file = std::make_shared<RecoveredFile>();
    file->id = Uuid::random();
    file->ext = types[n % 6];
    file->originalName = "IMG_" + std::to_string(1000 + n) + "." + types[n % 6];
    file->origin = n % 2 == 0 ? RecoveredFileOrigin::listedDeleted : RecoveredFileOrigin::carved;
    ids.insert(file->id);
    files.push_back(file);
  }
  AppModelTestAccess::setFiles(model, FileList::of(files));
  AppModelTestAccess::setDisplayedFilesCache(model, files, ids);
  CatalogSummary summary;
  for (const char* type : types) {
    summary.availableTypes.emplace_back(type);
    summary.typeCounts[type] = 4;
  }
  std::sort(summary.availableTypes.begin(), summary.availableTypes.end());
  for (const char* camera : {"canon eos r6", "nikon z 6", "sony a7 iv"}) {
    summary.cameraGroups.emplace_back(camera);
    summary.cameraDisplayNames[camera] = camera;
    summary.cameraCounts[camera] = 6;
  }
  if (someWithoutCamera) summary.cameraCounts[""] = 6;
  summary.originCounts = {{RecoveredFileOrigin::listedDeleted, 12}, {RecoveredFileOrigin::carved, 12}};
  summary.total = 24;
  AppModelTestAccess::setCatalogSummary(model, summary);
  AppModelTestAccess::setSavedScan(model, AppModel::SavedScanStatus{{}, true});
  AppModelTestAccess::setTotalBytes(model, 1000);
  AppModelTestAccess::setBytesScanned(model, 1000);
  return files;
}

}  // namespace kestrune::testing
