#pragma once
// The application model's door to saved sessions: save, load, delete, storage status and
// clear-all, injected so that the model can be tested without touching the user's folder.

#include <filesystem>
#include <optional>
#include <string>

#include "catalog/session.hpp"
#include "catalog/session_store.hpp"

namespace kestrune {

class SessionPersisting {
 public:
  virtual ~SessionPersisting() = default;

  virtual SessionSaveOutcome save(const Session& session) = 0;
  // Nothing to look up gives `missing`.
  virtual SessionLoadOutcome load(const std::optional<std::string>& identity) = 0;
  // What the picker shows of the saved scan, without its catalog.
  virtual SessionSummaryOutcome loadSummary(const std::optional<std::string>& identity) = 0;
  virtual SessionDeleteOutcome deleteSession(const std::string& identity) = 0;
  virtual SessionStorageStatus status() = 0;
  virtual SessionClearAllOutcome clearAll() = 0;

 protected:
  SessionPersisting() = default;
  SessionPersisting(const SessionPersisting&) = default;
  SessionPersisting& operator=(const SessionPersisting&) = default;
};

// Forwards to SessionStore with the standard entry limit, in the sessions folder below
// `baseFolder` (the user's data folder when none is given).
class LiveSessionPersistence final : public SessionPersisting {
 public:
  explicit LiveSessionPersistence(std::optional<std::filesystem::path> baseFolder = std::nullopt)
      : baseFolder_(std::move(baseFolder)) {}

  SessionSaveOutcome save(const Session& session) override;
  SessionLoadOutcome load(const std::optional<std::string>& identity) override;
  SessionSummaryOutcome loadSummary(const std::optional<std::string>& identity) override;
  SessionDeleteOutcome deleteSession(const std::string& identity) override;
  SessionStorageStatus status() override;
  SessionClearAllOutcome clearAll() override;

  const std::optional<std::filesystem::path>& baseFolder() const { return baseFolder_; }

 private:
  std::optional<std::filesystem::path> baseFolder_;
};

}  // namespace kestrune
