#pragma once
// A notice: a modal message with a title, an explanation and one button, which reads "OK" in the
// user's language like every other text of the application.

#include <QMessageBox>
#include <QWidget>

#include <memory>
#include <string>

namespace kestrune {

// The window title of the application's alerts, sheets and dialogs: its display name, "The
// Kestrune", never the program's file name. Their own heading says what they are about.
QString applicationWindowTitle();

// An alert with `title` as its heading (its window title is the application's) and `text` below it, without buttons
// yet. However the desktop draws it, it is sized to its text: at least as wide as the title
// needs to read whole in the heading and in the window's title bar, within the screen.
std::unique_ptr<QMessageBox> makeAlert(QMessageBox::Icon icon, const std::string& title, const std::string& text,
                                       QWidget* parent = nullptr);

// The notice, ready to be shown.
std::unique_ptr<QMessageBox> makeNoticeAlert(const std::string& title, const std::string& text,
                                             QWidget* parent = nullptr);

// Shows the notice modally and returns when the user closed it.
void showNotice(const std::string& title, const std::string& text, QWidget* parent = nullptr);

}  // namespace kestrune
