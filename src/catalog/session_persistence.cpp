/*
 * Implements LiveSessionPersistence as a thin forwarder: each call passes straight to the matching
 * SessionStore function with the base folder kept from construction, so results and failures are
 * exactly the store's own.
 */
#include "catalog/session_persistence.hpp"

namespace kestrune {

SessionSaveOutcome LiveSessionPersistence::save(const Session& session) {
  // The same standard entry limit goes to save, load, loadSummary, status and clearAll.
  return SessionStore::save(session, baseFolder_, SessionStore::kMaximumDirectoryEntries);
}

SessionLoadOutcome LiveSessionPersistence::load(const std::optional<std::string>& identity) {
  return SessionStore::load(identity, baseFolder_, SessionStore::kMaximumDirectoryEntries);
}

SessionSummaryOutcome LiveSessionPersistence::loadSummary(const std::optional<std::string>& identity) {
  return SessionStore::loadSummary(identity, baseFolder_, SessionStore::kMaximumDirectoryEntries);
}

SessionDeleteOutcome LiveSessionPersistence::deleteSession(const std::string& identity) {
  // Delete is the one call given no entry limit.
  return SessionStore::deleteSession(identity, baseFolder_);
}

SessionStorageStatus LiveSessionPersistence::status() {
  return SessionStore::status(baseFolder_, SessionStore::kMaximumDirectoryEntries);
}

SessionClearAllOutcome LiveSessionPersistence::clearAll() {
  return SessionStore::clearAll(baseFolder_, SessionStore::kMaximumDirectoryEntries);
}

}  // namespace kestrune
