#include "catalog/session_persistence.hpp"

namespace kestrune {

SessionSaveOutcome LiveSessionPersistence::save(const Session& session) {
  return SessionStore::save(session, std::nullopt, SessionStore::kMaximumDirectoryEntries);
}

SessionLoadOutcome LiveSessionPersistence::load(const std::optional<std::string>& identity) {
  return SessionStore::load(identity, std::nullopt, SessionStore::kMaximumDirectoryEntries);
}

SessionDeleteOutcome LiveSessionPersistence::deleteSession(const std::string& identity) {
  return SessionStore::deleteSession(identity, std::nullopt);
}

SessionStorageStatus LiveSessionPersistence::status() {
  return SessionStore::status(std::nullopt, SessionStore::kMaximumDirectoryEntries);
}

SessionClearAllOutcome LiveSessionPersistence::clearAll() {
  return SessionStore::clearAll(std::nullopt, SessionStore::kMaximumDirectoryEntries);
}

}  // namespace kestrune
