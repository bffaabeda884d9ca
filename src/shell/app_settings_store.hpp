#pragma once
// The user's lasting preferences for the results and for recovery, and whether the welcome tour
// was completed, as the windows read and change them. Each change is published, then written to
// the settings file at once. The model does not hold this store: it reads the preferences afresh
// from the same file at the start of every scan, so a change reaches it at the next scan.
//
// Keys of the settings file the shell owns (nothing is registered as a default and no key is
// ever removed):
//   kestrune.defaults.resultsSort                     text, a results order's raw value  "discovery"
//   kestrune.defaults.showOnlyIntact                  Boolean                            false
//   kestrune.defaults.recoveryOrganization            text, an organisation's raw value  "oneFolder"
//   kestrune.defaults.revealDestinationAfterRecovery  Boolean                            false
//   kestrune.defaults.skipExactDuplicates             Boolean                            true
//   kestrune.defaults.useOriginalNames                Boolean                            true
//   kestrune.welcomeTour.completed                    Boolean                            false
//   utilityVeltraThemeMode                            "light" or "dark"                  "light"
// The last belongs to the appearance controller; "lastScanStarted" belongs to the model.

#include <memory>
#include <string_view>

#include "model/kestrune_defaults.hpp"
#include "platform/key_value_store.hpp"
#include "shell/shell_changes.hpp"

namespace kestrune {

// Main thread only.
class AppSettingsStore {
 public:
  static constexpr std::string_view kWelcomeTourCompletedKey = "kestrune.welcomeTour.completed";

  // Reads and publishes the preferences and the tour flag, then rewrites the six preference keys
  // with what they resolved to: a missing key gets its shipped value, an invalid one is replaced.
  explicit AppSettingsStore(std::shared_ptr<KeyValueStore> userDefaults);

  const KestruneDefaults& defaults() const { return defaults_; }
  // Publishes only; nothing is written (a binding edits through this).
  void setDefaults(const KestruneDefaults& defaults);

  bool hasCompletedWelcomeTour() const { return hasCompletedWelcomeTour_; }
  const std::shared_ptr<KeyValueStore>& userDefaults() const { return userDefaults_; }

  // Never persisted: lets the main window open the tour by itself at most once per launch.
  bool automaticWelcomeTourPresentationClaimed() const { return automaticWelcomeTourPresentationClaimed_; }
  void setAutomaticWelcomeTourPresentationClaimed(bool claimed) { automaticWelcomeTourPresentationClaimed_ = claimed; }

  // Each publishes the new value, then writes it under its key.
  void setResultsSort(KestruneResultsSort sort);
  void setShowOnlyIntact(bool value);
  void setRecoveryOrganization(KestruneRecoveryOrganization organization);
  void setRevealDestinationAfterRecovery(bool value);
  void setSkipExactDuplicates(bool value);
  void setUseOriginalNames(bool value);

  // Writes all six preferences of `defaults()` under their keys, in field order.
  void persistAll();

  // Marks the tour completed on this machine and publishes what the file then holds.
  void completeWelcomeTour();

  ShellChangeHub& changes() { return *changes_; }

 private:
  void publishDefaults();

  const std::shared_ptr<ShellChangeHub> changes_ = ShellChangeHub::make();
  std::shared_ptr<KeyValueStore> userDefaults_;
  KestruneDefaults defaults_;
  bool hasCompletedWelcomeTour_ = false;
  bool automaticWelcomeTourPresentationClaimed_ = false;
};

}  // namespace kestrune
