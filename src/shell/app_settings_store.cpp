/*
 * Holds the in-memory preferences and the welcome-tour flag, and mirrors them to the shared
 * key-value store. The constructor resolves the preferences from the store and writes back all
 * six. Each setter updates its field, notifies the change hub, and then writes its one key, so
 * observers hear of a change before the write happens. setDefaults is the exception: it only
 * notifies. The tour flag is written first and then read back before it is published.
 */
#include "shell/app_settings_store.hpp"

namespace kestrune {

AppSettingsStore::AppSettingsStore(std::shared_ptr<KeyValueStore> userDefaults)
    : userDefaults_(std::move(userDefaults)) {
  defaults_ = KestruneDefaults::resolve(*userDefaults_);
  // A missing flag reads as false, so the tour counts as not yet completed.
  hasCompletedWelcomeTour_ = userDefaults_->boolean(kWelcomeTourCompletedKey).value_or(false);
  // Runs after resolve, so from the first launch on the file holds exactly what defaults_ holds.
  persistAll();
}

void AppSettingsStore::setDefaults(const KestruneDefaults& defaults) {
  // The whole struct is replaced, but nothing is written. A later persistAll or individual setter
  // is what reaches the file.
  defaults_ = defaults;
  publishDefaults();
}

void AppSettingsStore::setResultsSort(KestruneResultsSort sort) {
  // Field, then notification, then write: observers reading defaults() during the notification
  // already see the new order.
  defaults_.resultsSort = sort;
  publishDefaults();
  // Enumerations are stored as their raw text values; Booleans are stored as Booleans.
  userDefaults_->setText(KestruneDefaults::kResultsSortKey, rawValue(sort));
}

void AppSettingsStore::setShowOnlyIntact(bool value) {
  defaults_.showOnlyIntact = value;
  publishDefaults();
  userDefaults_->setBoolean(KestruneDefaults::kShowOnlyIntactKey, value);
}

void AppSettingsStore::setRecoveryOrganization(KestruneRecoveryOrganization organization) {
  defaults_.recoveryOrganization = organization;
  publishDefaults();
  userDefaults_->setText(KestruneDefaults::kRecoveryOrganizationKey, rawValue(organization));
}

void AppSettingsStore::setRevealDestinationAfterRecovery(bool value) {
  defaults_.revealDestinationAfterRecovery = value;
  publishDefaults();
  userDefaults_->setBoolean(KestruneDefaults::kRevealDestinationAfterRecoveryKey, value);
}

void AppSettingsStore::setSkipExactDuplicates(bool value) {
  defaults_.skipExactDuplicates = value;
  publishDefaults();
  userDefaults_->setBoolean(KestruneDefaults::kSkipExactDuplicatesKey, value);
}

void AppSettingsStore::setUseOriginalNames(bool value) {
  defaults_.useOriginalNames = value;
  publishDefaults();
  userDefaults_->setBoolean(KestruneDefaults::kUseOriginalNamesKey, value);
}

void AppSettingsStore::persistAll() {
  // Write failures are not reported: the values stay in memory for this run, and the next start
  // resolves whatever the file holds.
  userDefaults_->setText(KestruneDefaults::kResultsSortKey, rawValue(defaults_.resultsSort));
  // The keys are written in the field order of KestruneDefaults, text keys via rawValue as in the
  // setters.
  userDefaults_->setBoolean(KestruneDefaults::kShowOnlyIntactKey, defaults_.showOnlyIntact);
  userDefaults_->setText(KestruneDefaults::kRecoveryOrganizationKey, rawValue(defaults_.recoveryOrganization));
  userDefaults_->setBoolean(KestruneDefaults::kRevealDestinationAfterRecoveryKey,
                            defaults_.revealDestinationAfterRecovery);
  userDefaults_->setBoolean(KestruneDefaults::kSkipExactDuplicatesKey, defaults_.skipExactDuplicates);
  userDefaults_->setBoolean(KestruneDefaults::kUseOriginalNamesKey, defaults_.useOriginalNames);
}

void AppSettingsStore::completeWelcomeTour() {
  // Every write of the store reaches the file at once (written, flushed and renamed into place),
  // so the flag is on disk before it is read back.
  userDefaults_->setBoolean(kWelcomeTourCompletedKey, true);
  // The flag is read back instead of being assumed true, so the published flag is whatever the
  // store now holds.
  hasCompletedWelcomeTour_ = userDefaults_->boolean(kWelcomeTourCompletedKey).value_or(false);
  // The notification follows the read, so observers see the stored value.
  changes_->notify(ShellProperty::hasCompletedWelcomeTour);
}

// One property stands for all six preferences, so observers reread the whole of defaults() on any
// change.
void AppSettingsStore::publishDefaults() { changes_->notify(ShellProperty::defaults); }

}  // namespace kestrune
