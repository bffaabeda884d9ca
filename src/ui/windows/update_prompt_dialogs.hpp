#pragma once
// The update engine's prompts as small dialogs: a new version (install, skip this version,
// remind me later), the download with its progress and a Cancel button, and the update that is
// ready (install and relaunch, or install on quit). Each dialog is closed before its answer is
// given, so that the open dialog never keeps the application from counting as idle for the very
// installation the user just asked for. Closing a dialog any other way gives its gentlest answer.
//
// Also the coordinator's modal notice, and starting the installed build after an update.

#include <QDialog>
#include <QPointer>
#include <QProgressBar>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <string>

#include "shell/update_prompt_presenter.hpp"

namespace kestrune {

class UpdatePromptDialogs final : public UpdatePromptPresenter {
 public:
  // Dialogs are centred on `parent` when it is given.
  explicit UpdatePromptDialogs(QWidget* parent = nullptr);
  ~UpdatePromptDialogs() override;
  UpdatePromptDialogs(const UpdatePromptDialogs&) = delete;
  UpdatePromptDialogs& operator=(const UpdatePromptDialogs&) = delete;

  void presentOffer(const UpdateOffer& offer, std::function<void(UpdateOfferAnswer)> answer) override;
  void presentDownloadProgress(const UpdateOffer& offer, std::function<void()> cancel) override;
  void showDownloadProgress(std::uint64_t received, std::uint64_t total) override;
  void dismissDownloadProgress() override;
  void presentReadyToInstall(const UpdateOffer& offer, std::function<void(ReadyToInstallAnswer)> answer) override;
  void presentUpToDate(const std::string& runningVersion) override;
  void presentCheckFailed(const UpdateError& error) override;

  // The open dialogs, or null.
  QDialog* offerDialog() const { return offer_; }
  QDialog* progressDialog() const { return progress_; }
  QDialog* readyDialog() const { return ready_; }

 private:
  QPointer<QWidget> parent_;
  QPointer<QDialog> offer_;
  QPointer<QDialog> progress_;
  QPointer<QProgressBar> progressBar_;
  QPointer<QDialog> ready_;
  std::function<void()> cancelDownload_;
};

// The update coordinator's notice: shown modally without blocking; `closed` runs once it is
// dismissed.
void presentUpdateNotice(const std::string& title, const std::string& text, std::function<void()> closed,
                         QWidget* parent = nullptr);

// Starts the launcher of the installed build as a process of its own (no shell between); false
// when it could not be started.
bool startInstalledBuild(const std::filesystem::path& launcher);

}  // namespace kestrune
