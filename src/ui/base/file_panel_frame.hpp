#pragma once
// What the two file panels (opening an image or copy, choosing a folder) share around the
// toolkit's own dialog: the panel's message shown above its lists, a size that gives the lists'
// columns room on the screen the panel opens on, and the last folder of each purpose, so that
// the next panel for the same purpose opens where the user left the last one, also after a
// restart: the folders are kept in the settings store the panel runners name, each purpose
// under a key of its own ("kestrune.panels.lastFolder." and the purpose), and in memory when
// there is none. Main thread only; the store is read from memory and writes behind.

#include <QFileDialog>

#include <filesystem>
#include <string>

namespace kestrune::FilePanelFrame {

// Object name of the message label.
inline constexpr const char* kMessageName = "panel.message";

// Puts `message` (when not empty) above the dialog's contents and sizes the dialog for its
// lists within the available area of its screen.
void prepare(QFileDialog& dialog, const std::string& message);

// The folder a panel for `purpose` opens in: `requested` when given, else the folder the last
// accepted panel of the same purpose showed (when it still is a folder), else the home folder.
// Without a purpose, `requested` as it is (empty: the dialog's own choice).
std::string startFolder(const std::string& purpose, const std::string& requested);

// Keeps `folder` for the next panel of the same purpose.
void remember(const std::string& purpose, const std::filesystem::path& folder);

// The settings key of a purpose's last folder.
std::string folderKey(const std::string& purpose);

// Forgets the folders remembered in memory (tests).
void forgetAll();

}  // namespace kestrune::FilePanelFrame
