#pragma once
// The panel through which the user picks a disk image or a protective copy to scan instead of a
// card. It offers every folder (to enter it, and so that a protective-copy package, which is a
// folder, can be chosen as one item) and the files whose extension a source opener reads;
// everything else is shown dimmed. Whether the chosen item really is a usable source is decided
// afterwards by the model.

#include <QWidget>

#include <filesystem>
#include <optional>
#include <string>

#include "ui/base/panel_runners.hpp"

namespace kestrune {

class FileSourceOpenPanel {
 public:
  FileSourceOpenPanel();

  const FilePanelRequest& request() const { return request_; }

  // Runs the panel through the file runner: the real path of the chosen file or package, or
  // nothing when cancelled. Main thread.
  std::optional<std::filesystem::path> runModal(QWidget* parent);

  // Whether the panel lets the item be chosen: any folder, or a file whose lower-cased
  // extension is allowed or names a package.
  static bool shouldEnable(const FilePanelRequest& request, const std::filesystem::path& item, bool isDirectory);

  // The live panel behind the file runner: a non-native file dialog that dims what it may not
  // choose and takes a package folder as a file.
  static std::optional<std::string> runLive(QWidget* parent, const FilePanelRequest& request);

 private:
  FilePanelRequest request_;
};

}  // namespace kestrune
