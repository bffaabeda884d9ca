#pragma once
// A notice: a modal message with a title, an explanation and one button, which reads "OK" in the
// user's language like every other text of the application.

#include <QMessageBox>
#include <QWidget>

#include <memory>
#include <string>

namespace kestrune {

// The notice, ready to be shown.
std::unique_ptr<QMessageBox> makeNoticeAlert(const std::string& title, const std::string& text,
                                             QWidget* parent = nullptr);

// Shows the notice modally and returns when the user closed it.
void showNotice(const std::string& title, const std::string& text, QWidget* parent = nullptr);

}  // namespace kestrune
