/*
 * Checks how an AppModel is built from a ModelEnvironment and how it winds down: the metadata
 * worker count, the labels of its serial queues, the collaborators it keeps, the death on an
 * incomplete environment, the destructor's effect on a copy and the media generation, and the
 * completeness of the live environment. ModelTestEnvironment supplies the fake collaborators that
 * the kept-pointer comparisons check against. AppModelTestAccess reaches the private queues, copy
 * control and environment.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model/app_model.hpp"
#include "support/model/app_model_test_access.hpp"
#include "support/model/model_test_environment.hpp"
#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

using Access = AppModelTestAccess;
using testing::ModelTestEnvironment;

// Each row fixes one limit and processor pair. With a limit, the table expects it clamped to 1..4,
// so 0 and -3 give 1 and 9 gives 4. Without one, it expects half the processors clamped to 2..4: 5
// gives 2 by integer halving, 6 gives 3 and 64 gives 4.
TEST(AppModelConstruction, MetadataWorkersFromTheLimitOrTheProcessors) {
  struct Case {
    std::optional<std::int64_t> limit;
    std::int64_t processors;
    std::int64_t workers;
  };
  const std::vector<Case> cases = {
      {0, 8, 1},
      {-3, 8, 1},
      {1, 1, 1},
      {3, 64, 3},
      {9, 1, 4},
      {std::nullopt, 1, 2},
      {std::nullopt, 4, 2},
      {std::nullopt, 5, 2},
      {std::nullopt, 6, 3},
      {std::nullopt, 7, 3},
      {std::nullopt, 8, 4},
      {std::nullopt, 64, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AppModel::metadataWorkerCount(c.limit, c.processors), c.workers)
        << "limit " << (c.limit ? std::to_string(*c.limit) : "none") << ", " << c.processors << " processors";
  }
  // The same rule must reach the model through the environment: a limit of 9 is clamped to 4, and
  // no limit with 6 processors yields 3.
  ModelTestEnvironment env;
  env.environment.metadataWorkerLimit = 9;
  EXPECT_EQ(env.makeModel()->metadataWorkers(), 4);
  env.environment.metadataWorkerLimit = std::nullopt;
  env.environment.activeProcessorCount = 6;
  EXPECT_EQ(env.makeModel()->metadataWorkers(), 3);
}

TEST(AppModelConstruction, EightSerialQueuesWithTheApplicationsLabels) {
  ModelTestEnvironment env;
  auto model = env.makeModel();
  const ModelQueues& q = Access::queues(*model);
  // Every queue label is this shared prefix plus a per-queue suffix; each pair below holds an
  // actual label against its expected suffix.
  const std::string prefix = "com.ambervale.thekestrune.";
  const std::vector<std::pair<std::string, std::string>> labels = {
      {q.fileSource.label(), "file-source"},         {q.meta.label(), "meta"},       {q.scan.label(), "scan"},
      {q.deviceRefresh.label(), "device-refresh"},   {q.recover.label(), "recover"}, {q.filter.label(), "filter"},
      {q.catalogSummary.label(), "catalog-summary"}, {q.preview.label(), "preview"},
  };
  for (const auto& [label, suffix] : labels) EXPECT_EQ(label, prefix + suffix);
}

TEST(AppModelConstruction, TheModelKeepsTheCollaboratorsItWasGiven) {
  ModelTestEnvironment env;
  auto model = env.makeModel();
  const ModelEnvironment& kept = Access::environment(*model);
  // Pointer equality shows the model holds the very objects it was handed.
  EXPECT_EQ(kept.deviceOpener, env.environment.deviceOpener);
  EXPECT_EQ(kept.sessions, env.environment.sessions);
  EXPECT_EQ(kept.recoveryWriter, env.environment.recoveryWriter);
  EXPECT_EQ(model->thumbnailer(), env.thumbnailer);
  EXPECT_EQ(model->diagnostics(), env.diagnostics);
  EXPECT_EQ(kept.carverOptions.maxCatalogFiles, 100'000);
  // The default tuning is compared whole through the struct's equality.
  EXPECT_EQ(kept.protectiveCopyTuning, (ProtectiveCopyTuning{4.0, 8, 60.0, 67'108'864}));
  // A fresh copy control carries no stop request.
  EXPECT_EQ(Access::copyControl(*model)->stop(), std::nullopt);
  // The coordinator starts at generation 0, valid, free.
  EXPECT_TRUE(model->mediaIO()->isCurrent(MediaGeneration{}));
  EXPECT_FALSE(model->mediaIO()->hasLeaseActivity());
}

TEST(AppModelConstruction, AnIncompleteEnvironmentIsAProgrammingError) {
  // The threadsafe style runs the death statement in a freshly started process, which suits a
  // model that starts queue threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ModelTestEnvironment env;
        env.environment.deviceOpener = nullptr;
        env.makeModel();
      },
      "the environment has no deviceOpener");
  ModelTestEnvironment env;
  // missingPort names an absent port without dying: nothing for the full fake environment, and
  // "decode" once decode.reset is cleared.
  EXPECT_EQ(env.environment.missingPort(), std::nullopt);
  env.environment.decode.reset = nullptr;
  EXPECT_EQ(env.environment.missingPort(), std::optional<std::string_view>("decode"));
}

// The destructor asks a running copy to pause at its next safe point, unless a cancel was asked
// for, and turns everything still running for the session stale.
TEST(AppModelConstruction, TheDestructorWindsDownWhatIsLeft) {
  ModelTestEnvironment env;
  auto model = env.makeModel();
  // A generation is begun so the destructor has a current one to make stale.
  const auto generation = Access::beginMediaGeneration(*model);
  ASSERT_TRUE(generation);
  const auto control = Access::copyControl(*model);
  const auto coordinator = model->mediaIO();
  // Dropping the model runs its destructor; the control and coordinator handles taken above stay
  // readable for the checks.
  model.reset();
  EXPECT_EQ(control->stop(), AppModel::CopyControl::StopKind::pause);
  EXPECT_FALSE(coordinator->isCurrent(*generation));

  auto second = env.makeModel();
  const auto cancelled = Access::copyControl(*second);
  // A cancel already asked for must not be turned into a pause by the destructor.
  cancelled->setStop(AppModel::CopyControl::StopKind::cancel);
  second.reset();
  EXPECT_EQ(cancelled->stop(), AppModel::CopyControl::StopKind::cancel);
}

// The application's environment, built in private folders: every port is there.
TEST(AppModelConstruction, TheLiveEnvironmentIsComplete) {
  testing::TempDir folders;
  // Pointing the three XDG variables at private folders keeps the live environment away from the
  // user's real config, cache and data folders.
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"}) {
    std::filesystem::create_directories(folders / name);
    ::setenv(name, (folders / name).c_str(), 1);
  }
  auto main = std::make_shared<ManualMainExecutor>();
  // Desktop answers that report success at once; nothing is opened or revealed.
  DesktopServices desktop{[](const std::filesystem::path&, DesktopServices::OpenAnswer answered) { answered(true); },
                          [](const std::filesystem::path&, DesktopServices::RevealAnswer answered) { answered(true); }};
  const ModelEnvironment live = makeLiveEnvironment(main, desktop);
  EXPECT_EQ(live.missingPort(), std::nullopt);
  EXPECT_GE(live.activeProcessorCount, 1);
  EXPECT_EQ(live.metadataWorkerLimit, std::nullopt);
  // 8,388,608 bytes is 8 MiB, the expected carver chunk size.
  EXPECT_EQ(live.carverOptions.chunkSize, 8'388'608);
  EXPECT_EQ(live.userDefaults->file(), folders / "XDG_CONFIG_HOME" / "thekestrune" / "defaults.json");
  {
    // freeSpace takes an open directory descriptor, so one is opened on the temporary folder and
    // closed right after the check.
    const int folderFD = ::open(folders.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_TRUE(live.freeSpace(folderFD).has_value());
    ::close(folderFD);
  }
  EXPECT_FALSE(live.nextGeneration) << "the process-wide generation source";
  // The preview store sits in the application's cache folder, beside the thumbnail cache
  // that locks that folder: the store locks its own root instead.
  EXPECT_TRUE(live.previewStore->isAvailable());
  // Building the store creates its active folder under the cache home.
  EXPECT_TRUE(std::filesystem::is_directory(folders / "XDG_CACHE_HOME" / "thekestrune" /
                                            "com.ambervale.thekestrune.previews" / "active"));
}

}  // namespace
}  // namespace kestrune
