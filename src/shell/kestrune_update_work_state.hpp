#pragma once
// Whether an update may be installed now. An update only ever installs while the application is
// idle: no scan, recovery, copy or export runs, no folder panel, alert, sheet or preview is open,
// and no installation holds the application already. Screens register each unit of long or
// modal work with a token while it runs; the update coordinator asks this object to reserve the
// idle application for an installation, or hands it an installation action to run as soon as
// the application becomes idle. While reserved, no new work may begin.
//
// The application plugs three hooks in once at start-up (see makeModelLifecycleHooks) through
// which this object asks whether the model and the windows are busy, and reserves or releases
// the model and its medium. It does no I/O, shows nothing and knows nothing of the updater: a
// registry of tokens, a reservation flag, one pending action and a one-second poll.
//
// Main thread only, every operation and every hook.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>

#include "platform/dispatch.hpp"
#include "platform/main_executor.hpp"
#include "platform/uuid.hpp"
#include "shell/update_changes.hpp"

namespace kestrune {

class AppModel;

class KestruneUpdateWorkState : public std::enable_shared_from_this<KestruneUpdateWorkState> {
 public:
  struct WorkToken {
    Uuid id;
    friend bool operator==(const WorkToken&, const WorkToken&) = default;
    struct Hash {
      std::size_t operator()(const WorkToken& token) const noexcept { return std::hash<Uuid>{}(token.id); }
    };
  };

  // Asks whether the rest of the application is busy; reserves the model and the medium for an
  // installation and says whether that worked; releases that reservation. A hook left empty
  // keeps its default: never busy, reserving always works, releasing does nothing.
  struct LifecycleHooks {
    std::function<bool()> isBusy;
    std::function<bool()> reserve;
    std::function<void()> release;
  };

  using InstallationAction = std::function<void()>;

  // How often a pending installation looks again whether the application became idle.
  static constexpr Duration kIdlePollInterval = std::chrono::seconds(1);

  // One per process: the application makes it and hands the same instance to everything that
  // registers work or installs.
  static std::shared_ptr<KestruneUpdateWorkState> make(std::shared_ptr<MainExecutor> main);

  KestruneUpdateWorkState(const KestruneUpdateWorkState&) = delete;
  KestruneUpdateWorkState& operator=(const KestruneUpdateWorkState&) = delete;
  ~KestruneUpdateWorkState();

  // Published. Set only here; cleared only by releaseInstallationReservation().
  bool isInstallationReserved() const { return isInstallationReserved_; }
  // Published: an installation action waits for the application to become idle.
  bool isWaitingToInstall() const { return isWaitingToInstall_; }
  std::size_t activeWorkCount() const { return activeWork_.size(); }
  bool hasIdlePoll() const { return idlePoll_ != nullptr; }

  // Replaces all three hooks (the application does this once, at start-up).
  void setLifecycleHooks(LifecycleHooks hooks);
  const LifecycleHooks& lifecycleHooks() const { return hooks_; }

  // A token for one unit of work, or nothing (and nothing registered) while an installation
  // holds the application; then the work must not start at all. A pending installation does
  // not block new work. End every token given, on every path.
  std::optional<WorkToken> beginWork();
  // Ends a token; a token that is not running (ended already, never given) is ignored. Ending
  // the last one may run a pending installation inside this call.
  void endWork(const WorkToken& token);

  // Reserves the idle application for an installation: true when no work runs, nothing is
  // reserved, the busy hook says idle, no installation is pending and the reserve hook agrees.
  // Otherwise false, and nothing changed.
  bool reserveInstallationIfIdle();

  // Runs the action as soon as the application is idle, after reserving it: at once (inside this
  // call) when it is idle now, else from the last endWork or the one-second poll. False, and the
  // action is dropped, while reserved or while another action is pending.
  bool requestInstallationWhenIdle(InstallationAction action);

  // Drops the pending action and stops the poll. Never touches the reservation.
  void cancelPendingInstallation();

  // The update coordinator's release of a reservation, in this order: the pending action is
  // cancelled, the reservation is published as cleared, then the release hook runs. Nobody else
  // calls this.
  void releaseInstallationReservation();

  UpdateChangeHub& changes() { return *changes_; }

 private:
  explicit KestruneUpdateWorkState(std::shared_ptr<MainExecutor> main);

  bool lifecycleIsBusy() const;
  bool lifecycleReserve() const;
  void resumeInstallationIfIdle();
  void stopIdlePoll();
  void setIsInstallationReserved(bool value);
  void setIsWaitingToInstall(bool value);

  const std::shared_ptr<MainExecutor> main_;
  const std::shared_ptr<UpdateChangeHub> changes_ = UpdateChangeHub::make();
  bool isInstallationReserved_ = false;
  bool isWaitingToInstall_ = false;
  std::unordered_set<WorkToken, WorkToken::Hash> activeWork_;
  LifecycleHooks hooks_;
  std::shared_ptr<WorkItem> idlePoll_;
  InstallationAction pendingInstallation_;
};

// The hooks the application installs: busy while the model is gone, reports work an
// installation must not cut off, or a window says so (a modal window, a sheet, the preview);
// reserving asks the model to reserve itself and its medium (refused once the model is gone);
// releasing frees both. The model is held weakly.
KestruneUpdateWorkState::LifecycleHooks makeModelLifecycleHooks(std::weak_ptr<AppModel> model,
                                                                std::function<bool()> windowsAreBusy);

}  // namespace kestrune
