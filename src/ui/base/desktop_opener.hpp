#pragma once
// Hands a file or a web address to the desktop's default application, and says whether any
// application took it. Starting the desktop's opener is not enough to know that: it starts
// whether or not anything handles the type, so the desktop is first asked for the default
// application of the file's type (or of the address's scheme) with `xdg-mime query default`,
// and `xdg-open` is started only when there is one. Where that question cannot be asked (no
// `xdg-mime`, or it fails), `xdg-open` is run and its exit status decides.
//
// All of it runs on the opener's own thread: the caller never waits on a process or the disk.

#include <filesystem>
#include <functional>

#include <QUrl>

namespace kestrune {

// Whether an application of the desktop took what it was handed. Called once, on the opener's
// thread.
using DesktopOpenAnswer = std::function<void(bool opened)>;

// Any thread; returns at once. A local file's type is read from the file (its name, then its
// bytes); any other address is opened by the handler of its scheme.
void openWithDesktop(const QUrl& url, DesktopOpenAnswer answered);

// The model's open (`DesktopServices::open`): a local file by its path.
void openFileWithDesktop(const std::filesystem::path& file, DesktopOpenAnswer answered);

}  // namespace kestrune
