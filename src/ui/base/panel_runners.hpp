#pragma once
// Modal questions and folder/file panels go through these runners, so screens never call exec()
// themselves: the live runners show real dialogs, tests put scripted answers in their place.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "disk/destination_safety.hpp"

namespace kestrune {

class KestruneUpdateWorkState;
class KeyValueStore;

struct ConfirmationRequest {
  std::string title;
  std::string message;
  std::string confirmTitle;
  std::string cancelTitle;
  // A destructive confirmation is drawn as such and never answers Return.
  bool destructive = false;
};

struct FolderPanelRequest {
  // Panels of one purpose open in the folder the last one of that purpose showed; empty for none.
  std::string purpose;
  std::string title;
  std::string prompt;
  std::string message;
  // Where the panel starts; empty lets the panel choose.
  std::string startFolder;
  // Answers, off the main thread, whether a new folder may be made in a visited folder; empty
  // when the panel has no such check.
  std::optional<DestinationFolderSafety> safety;
};

struct FilePanelRequest {
  // As for folders: the last folder of the purpose is where the next panel opens.
  std::string purpose;
  std::string title;
  std::string prompt;
  std::string message;
  std::string startFolder;
  // Lower-case extensions without the dot that may be chosen.
  std::vector<std::string> allowedExtensions;
  // Folders with these extensions are chosen as files (packages).
  std::vector<std::string> packageExtensions;
};

struct PanelRunners {
  // True when the user confirmed.
  std::function<bool(QWidget* parent, const ConfirmationRequest&)> confirm;
  // A message with one button; returns when it is closed.
  std::function<void(QWidget* parent, const std::string& title, const std::string& message)> notice;
  // The real path of the chosen folder, or nothing when cancelled.
  std::function<std::optional<std::string>(QWidget* parent, const FolderPanelRequest&)> chooseFolder;
  // The real path of the chosen file or package, or nothing when cancelled.
  std::function<std::optional<std::string>(QWidget* parent, const FilePanelRequest&)> chooseFile;
  // The application's registry of running work: the live folder panel's background checks each
  // hold a token of it, so that no update installs while one runs.
  std::weak_ptr<KestruneUpdateWorkState> workState;
  // The settings store where the live panels keep the last folder of each purpose across runs;
  // without one they remember for this run only.
  std::shared_ptr<KeyValueStore> lastFolders;

  // The runners in use; they start as the live ones. Main thread only.
  static PanelRunners& current();
  static PanelRunners live();
};

// Puts runners in place for the lifetime of the object and restores the previous ones after.
class ScopedPanelRunners {
 public:
  explicit ScopedPanelRunners(PanelRunners runners);
  ~ScopedPanelRunners();
  ScopedPanelRunners(const ScopedPanelRunners&) = delete;
  ScopedPanelRunners& operator=(const ScopedPanelRunners&) = delete;

 private:
  PanelRunners saved_;
};

}  // namespace kestrune
