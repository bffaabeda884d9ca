#pragma once
// The update engine's prompts, behind an interface so that tests answer them and the windowed
// application shows them as small dialogs. Every call is on the main thread. Each answer is
// given at most once; a prompt closed any other way answers with its gentlest choice (remind me
// later, install on quit) or, for the download, cancels it.

#include <cstdint>
#include <functional>
#include <string>

#include "shell/updater.hpp"

namespace kestrune {

// What a prompt says about the update it offers.
struct UpdateOffer {
  std::string displayVersion;  // "1.4.0"
  std::string build;           // "57"
  std::string releaseNotes;    // plain text from the signed feed
  std::uint64_t archiveLength = 0;
  std::string runningVersion;  // the version the user has now

  friend bool operator==(const UpdateOffer&, const UpdateOffer&) = default;
};

enum class UpdateOfferAnswer : std::uint8_t { install, skipThisVersion, remindMeLater };
enum class ReadyToInstallAnswer : std::uint8_t { installAndRelaunch, installOnQuit };

class UpdatePromptPresenter {
 public:
  virtual ~UpdatePromptPresenter() = default;

  // A new version: install, skip this version, or remind me later.
  virtual void presentOffer(const UpdateOffer& offer, std::function<void(UpdateOfferAnswer)> answer) = 0;
  // The download's progress, with a Cancel button that calls `cancel`.
  virtual void presentDownloadProgress(const UpdateOffer& offer, std::function<void()> cancel) = 0;
  virtual void showDownloadProgress(std::uint64_t received, std::uint64_t total) = 0;
  virtual void dismissDownloadProgress() = 0;
  // Downloaded, checked and unpacked: install and relaunch now, or install on quit.
  virtual void presentReadyToInstall(const UpdateOffer& offer, std::function<void(ReadyToInstallAnswer)> answer) = 0;
  // The end of a check the user asked for that offers nothing to install.
  virtual void presentUpToDate(const std::string& runningVersion) = 0;
  virtual void presentCheckFailed(const UpdateError& error) = 0;
};

}  // namespace kestrune
