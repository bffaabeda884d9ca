#pragma once
// A complete environment for the application model in a test: a manually pumped main thread
// with a virtual clock, private data, cache and config folders, a defaults store in them, a
// recording diagnostics recorder, fakes of every port that reaches the system, and a real
// thumbnailer over a fake decode. Media generations count 1, 2, 3… per environment.
//
// Make it on the test's own thread: that thread is the model's main thread. Change a port in
// `environment` before makeModel() to run the model on something else.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "disk/media_generation.hpp"
#include "model/app_model.hpp"
#include "model/model_environment.hpp"
#include "platform/key_value_store.hpp"
#include "platform/main_executor.hpp"
#include "platform/xdg_dirs.hpp"
#include "support/model/model_fakes.hpp"
#include "support/recording_diagnostics.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::testing {

class ModelTestEnvironment {
 public:
  ModelTestEnvironment();
  ~ModelTestEnvironment();
  ModelTestEnvironment(const ModelTestEnvironment&) = delete;
  ModelTestEnvironment& operator=(const ModelTestEnvironment&) = delete;

  std::shared_ptr<AppModel> makeModel() const { return AppModel::make(environment); }

  // Runs what is due on the main thread now.
  std::size_t pump() { return main->runPending(); }
  // Pumps the main thread until the condition holds; false after the (real-time) safety limit.
  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds safety = std::chrono::seconds(10)) {
    return main->pumpUntil(done, safety);
  }
  // Moves virtual time on, running what falls due.
  std::size_t advance(Duration by) { return main->advance(by); }

  // The XDG folders: "data", "cache" and "config" below one temporary folder.
  std::filesystem::path dataHome() const { return folders.path() / "data"; }
  std::filesystem::path cacheHome() const { return folders.path() / "cache"; }
  std::filesystem::path configHome() const { return folders.path() / "config"; }
  // A lookup that finds exactly those folders.
  XdgDirs::Lookup xdgLookup() const;

  TempDir folders;
  const std::shared_ptr<ManualMainExecutor> main = std::make_shared<ManualMainExecutor>();
  const std::shared_ptr<RecordingDiagnostics> diagnostics = std::make_shared<RecordingDiagnostics>();
  const std::shared_ptr<FakeDeviceOpener> opener = std::make_shared<FakeDeviceOpener>();
  FakeDiskEnumerator enumerator;
  const std::shared_ptr<FakeTopologyProvider> topology = std::make_shared<FakeTopologyProvider>();
  FakeDecodePort decode;
  FakeThumbnailDecode thumbnailDecode;
  FakeDesktopServices desktop;
  std::shared_ptr<KeyValueStore> defaults;
  std::shared_ptr<MediaGenerationCounter> generations = std::make_shared<MediaGenerationCounter>();
  std::shared_ptr<Thumbnailer> thumbnailer;

  ModelEnvironment environment;
};

}  // namespace kestrune::testing
