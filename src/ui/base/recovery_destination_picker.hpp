#pragma once
// The one folder chooser of the application: the recovery folder, the scan report's folder, the
// folder of a new protective copy and of an exported raw image. While the panel is up, every
// folder the user moves to is judged in the background against the open source's safety rules;
// New Folder is offered only while the shown folder's newest answer says a folder may be made
// there. The choice itself is never refused: the operation that receives the folder checks it
// again in full.

#include <QObject>
#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "disk/destination_safety.hpp"
#include "ui/base/panel_runners.hpp"

namespace kestrune {

class KestruneUpdateWorkState;

// Follows the folder a panel shows and says whether New Folder may be offered there. Main thread;
// the judgement runs through `background` and its answer is taken only while it is still the
// newest check, the panel still runs and still shows the folder it was asked about.
class DestinationFolderCheck : public QObject {
  Q_OBJECT

 public:
  // Blocks; called off the main thread.
  using Judge = std::function<bool(const std::filesystem::path& folder)>;
  // Runs the work off the main thread.
  using Background = std::function<void(std::function<void()> work)>;

  // Without a judge (no safety rules) New Folder is never offered. Each check holds a token of
  // `workState` from its start until its answer is back on the main thread.
  DestinationFolderCheck(Judge judge, Background background,
                         std::shared_ptr<KestruneUpdateWorkState> workState = nullptr, QObject* parent = nullptr);

  void start();
  void stop();
  // The panel shows another folder (or none).
  void directoryChanged(const std::optional<std::filesystem::path>& folder);

  bool newFolderAllowed() const { return allowed_; }
  bool isPresenting() const { return presenting_; }

  // A background runner on the application's thread pool.
  static Background threadPool();

 signals:
  void newFolderAllowedChanged(bool allowed);

 private:
  void setAllowed(bool allowed);
  void publish(std::uint64_t check, const std::filesystem::path& folder, bool allowed);

  Judge judge_;
  Background background_;
  std::shared_ptr<KestruneUpdateWorkState> workState_;
  bool presenting_ = false;
  // 0: no check may publish.
  std::uint64_t validation_ = 0;
  std::uint64_t nextCheck_ = 0;
  std::optional<std::filesystem::path> shown_;
  bool allowed_ = false;
};

class RecoveryDestinationPicker {
 public:
  enum class Purpose { recovery, scanReport, protectiveCopy, rawImageExport };

  // The panel's button title and message for a purpose.
  static std::string prompt(Purpose purpose);
  static std::string message(Purpose purpose);

  RecoveryDestinationPicker(std::optional<DestinationFolderSafety> safety, Purpose purpose);

  const FolderPanelRequest& request() const { return request_; }

  // Runs the panel through the folder runner: the real path of the chosen folder, or nothing.
  std::optional<std::filesystem::path> runModal(QWidget* parent);

  // The live panel behind the folder runner: a non-native folder dialog whose New Folder
  // follows the background check of the request's safety rules.
  static std::optional<std::string> runLive(QWidget* parent, const FolderPanelRequest& request);

 private:
  FolderPanelRequest request_;
};

}  // namespace kestrune
