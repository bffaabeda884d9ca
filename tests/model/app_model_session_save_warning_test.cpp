// What the status says once a finished scan's catalog is saved, when the store could only
// partly finish the save: the file holds the new catalog, but the folder may not be flushed.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "catalog/session_persistence.hpp"
#include "scan_fixtures.hpp"
#include "scan_steps.hpp"

namespace kestrune {
namespace {

using namespace testing;

// The environment's store, answering every save it made with the outcome given.
class AnsweringSessions final : public SessionPersisting {
 public:
  AnsweringSessions(std::shared_ptr<SessionPersisting> inner, SessionSaveOutcome answer)
      : inner_(std::move(inner)), answer_(answer) {}

  SessionSaveOutcome save(const Session& session) override {
    const SessionSaveOutcome saved = inner_->save(session);
    return saved.kind == SessionSaveOutcome::Case::failed ? saved : answer_;
  }
  SessionLoadOutcome load(const std::optional<std::string>& identity) override { return inner_->load(identity); }
  SessionSummaryOutcome loadSummary(const std::optional<std::string>& identity) override {
    return inner_->loadSummary(identity);
  }
  SessionDeleteOutcome deleteSession(const std::string& identity) override { return inner_->deleteSession(identity); }
  SessionStorageStatus status() override { return inner_->status(); }
  SessionClearAllOutcome clearAll() override { return inner_->clearAll(); }

 private:
  std::shared_ptr<SessionPersisting> inner_;
  SessionSaveOutcome answer_;
};

TEST(AppModelSessionSaveWarning, AScanWhoseSaveOnlyPartlyFinishedSaysSoBesideSaved) {
  TempDir dir;
  const ScanCard card = makeScanCard(dir);
  if (!card.available) GTEST_SKIP() << "mkfs.fat, mtools or ImageMagick is missing";
  struct Case {
    SessionSaveOutcome answer;
    std::string status;
  };
  const Case cases[] = {
      {SessionSaveOutcome::saved(0), kScanComplete},
      {SessionSaveOutcome::savedWithWarning(),
       kScanComplete +
           " The save could not be confirmed on the disk, so it may be lost if the computer loses power soon."},
  };
  for (const Case& c : cases) {
    ModelTestEnvironment env;
    env.environment.sessions = std::make_shared<AnsweringSessions>(env.environment.sessions, c.answer);
    const auto made = modelOnImage(env, card);
    made.model->startScan();
    EXPECT_TRUE(env.pumpUntil([&] { return scanEnded(*made.model, c.status); })) << made.model->statusMessage();
    EXPECT_TRUE(made.model->savedScan().has_value()) << c.status;
  }
}

}  // namespace
}  // namespace kestrune
