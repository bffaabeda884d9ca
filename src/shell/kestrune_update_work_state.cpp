/*
 * Keeps the gate between running work and an update installation: screens register work tokens,
 * and the coordinator either reserves the idle application at once or leaves one action pending. A
 * pending action runs from resumeInstallationIfIdle, which is reached from
 * requestInstallationWhenIdle itself, from endWork and from a repeating poll on the main executor.
 * The reservation and waiting flags change only through their setters, which publish each change
 * on the change hub. The lifecycle hooks stand in for the model and the windows.
 */
#include "shell/kestrune_update_work_state.hpp"

#include <utility>

#include "model/app_model.hpp"

namespace kestrune {

// The constructor is private and the object must be owned by a shared_ptr, since
// requestInstallationWhenIdle takes weak_from_this for its poll.
std::shared_ptr<KestruneUpdateWorkState> KestruneUpdateWorkState::make(std::shared_ptr<MainExecutor> main) {
  return std::shared_ptr<KestruneUpdateWorkState>(new KestruneUpdateWorkState(std::move(main)));
}

KestruneUpdateWorkState::KestruneUpdateWorkState(std::shared_ptr<MainExecutor> main) : main_(std::move(main)) {}

KestruneUpdateWorkState::~KestruneUpdateWorkState() {
  if (idlePoll_) idlePoll_->cancel();
}

void KestruneUpdateWorkState::setLifecycleHooks(LifecycleHooks hooks) { hooks_ = std::move(hooks); }

bool KestruneUpdateWorkState::lifecycleIsBusy() const { return hooks_.isBusy ? hooks_.isBusy() : false; }

bool KestruneUpdateWorkState::lifecycleReserve() const { return hooks_.reserve ? hooks_.reserve() : true; }

// Only a reservation refuses work. Each token gets a random id, so ending one token never ends
// another.
std::optional<KestruneUpdateWorkState::WorkToken> KestruneUpdateWorkState::beginWork() {
  if (isInstallationReserved_) return std::nullopt;
  WorkToken token{Uuid::random()};
  activeWork_.insert(token);
  return token;
}

void KestruneUpdateWorkState::endWork(const WorkToken& token) {
  // An unknown token, or one already ended, changes nothing and does not try to resume.
  if (activeWork_.erase(token) == 0) return;
  resumeInstallationIfIdle();
}

bool KestruneUpdateWorkState::reserveInstallationIfIdle() {
  if (!activeWork_.empty()) return false;
  if (isInstallationReserved_) return false;
  if (lifecycleIsBusy()) return false;
  // A pending installation has the first claim on the idle application.
  if (pendingInstallation_) return false;
  // The reserve hook runs last, only after every other check has passed, so a refusal anywhere
  // else never reserves the model.
  if (!lifecycleReserve()) return false;
  setIsInstallationReserved(true);
  return true;
}

bool KestruneUpdateWorkState::requestInstallationWhenIdle(InstallationAction action) {
  // An empty action is refused as well.
  if (isInstallationReserved_ || pendingInstallation_ || !action) return false;
  pendingInstallation_ = std::move(action);
  setIsWaitingToInstall(true);
  resumeInstallationIfIdle();
  if (!pendingInstallation_) return true;  // it ran already
  // Held weakly: the poll must not keep the work state alive, and ends when it is gone.
  std::weak_ptr<KestruneUpdateWorkState> weakSelf = weak_from_this();
  idlePoll_ = main_->every(kIdlePollInterval, [weakSelf] {
    auto self = weakSelf.lock();
    if (!self || !self->pendingInstallation_) return;
    self->resumeInstallationIfIdle();
  });
  return true;
}

void KestruneUpdateWorkState::cancelPendingInstallation() {
  stopIdlePoll();
  pendingInstallation_ = nullptr;
  setIsWaitingToInstall(false);
}

void KestruneUpdateWorkState::releaseInstallationReservation() {
  cancelPendingInstallation();
  setIsInstallationReserved(false);
  if (hooks_.release) hooks_.release();
}

void KestruneUpdateWorkState::resumeInstallationIfIdle() {
  if (!activeWork_.empty()) return;
  if (isInstallationReserved_) return;
  // Asked even when nothing is pending, as the hook may also refresh what it watches.
  if (lifecycleIsBusy()) return;
  if (!pendingInstallation_) return;
  if (!lifecycleReserve()) return;
  stopIdlePoll();
  // The pending action is cleared and the reservation set before the action runs, so a poll tick
  // or an endWork during it finds nothing left to start.
  InstallationAction action = std::exchange(pendingInstallation_, nullptr);
  setIsWaitingToInstall(false);
  setIsInstallationReserved(true);
  action();
}

void KestruneUpdateWorkState::stopIdlePoll() {
  if (idlePoll_) idlePoll_->cancel();
  idlePoll_ = nullptr;
}

void KestruneUpdateWorkState::setIsInstallationReserved(bool value) {
  isInstallationReserved_ = value;
  changes_->notify(UpdateProperty::isInstallationReserved);
}

void KestruneUpdateWorkState::setIsWaitingToInstall(bool value) {
  isWaitingToInstall_ = value;
  changes_->notify(UpdateProperty::isWaitingToInstall);
}

KestruneUpdateWorkState::LifecycleHooks makeModelLifecycleHooks(std::weak_ptr<AppModel> model,
                                                                std::function<bool()> windowsAreBusy) {
  KestruneUpdateWorkState::LifecycleHooks hooks;
  hooks.isBusy = [model, windowsAreBusy = std::move(windowsAreBusy)] {
    const auto live = model.lock();
    // A model that is gone counts as busy, and reserving through it fails, so nothing installs
    // once the model is gone.
    if (!live || live->isBusyForUpdateInstallation()) return true;
    return windowsAreBusy ? windowsAreBusy() : false;
  };
  hooks.reserve = [model] {
    const auto live = model.lock();
    return live ? live->reserveForUpdateInstallation() : false;
  };
  hooks.release = [model] {
    if (const auto live = model.lock()) live->releaseUpdateInstallationReservation();
  };
  return hooks;
}

}  // namespace kestrune
