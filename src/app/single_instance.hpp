#pragma once
// One running application per user. Two processes would share the saved sessions, the caches
// and the card. The first takes a lock on a file and listens on a local socket beside it; a
// later launch finds the lock taken, asks the first to come forward and ends. A launch that
// follows an update is started while the build it replaces still runs and is about to quit: it
// waits for that one to release the lock before it decides.

#include <chrono>
#include <filesystem>
#include <memory>

#include <QObject>

#include "platform/unique_fd.hpp"

class QLocalServer;

namespace kestrune {

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  enum class Outcome {
    // This is the only instance; it listens for later launches.
    first,
    // Another instance holds the lock and was asked to come forward.
    another,
    // No lock could be taken (no folder, no file): the application runs without the guard.
    unguarded,
  };

  // $XDG_RUNTIME_DIR, or the application's data folder where there is no runtime folder.
  static std::filesystem::path defaultFolder();

  explicit SingleInstance(std::filesystem::path folder, QObject* parent = nullptr);
  ~SingleInstance() override;

  // Main thread, before the model is built. With a wait, a lock held by another instance is tried
  // again until that instance releases it or the wait is over.
  Outcome acquire(std::chrono::milliseconds waitForRelease = std::chrono::milliseconds(0));

  std::filesystem::path lockPath() const { return folder_ / "thekestrune.lock"; }
  std::filesystem::path socketPath() const { return folder_ / "thekestrune.socket"; }

 signals:
  // A later launch asked this instance to show its window.
  void raiseRequested();

 private:
  void listen();
  bool askOtherToRaise();

  std::filesystem::path folder_;
  UniqueFd lock_;
  QLocalServer* server_ = nullptr;
};

}  // namespace kestrune
