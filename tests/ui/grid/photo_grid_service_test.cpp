// The photo grid over a real scan of a FAT32 card made by independent tools, with its thumbnails
// rendered by the real decode service program: what the user sees after a scan.

#include <QTest>

#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "decode_service_card.hpp"
#include "kit_fixture.hpp"
#include "model/scan_fixtures.hpp"
#include "model/scan_steps.hpp"
#include "screenshots.hpp"
#include "support/temp_dir.hpp"
#include "ui/base/model_bridge.hpp"
#include "ui/grid/recovered_grid.hpp"
#include "ui/kit/veltra_button.hpp"
#include "ui/results/results_view.hpp"

namespace kestrune {
namespace {

class PhotoGridServiceTest : public testing::KitTest {};

TEST_F(PhotoGridServiceTest, AScannedCardShowsItsPhotosWithThumbnailsFromTheDecodeService) {
  if (testing::kDecodeServiceSanitized) GTEST_SKIP() << "the service does not run reliably under the sanitizer runtime";
  testing::DecodeServiceInstallation installation("photo-grid");
  if (!installation.ready()) GTEST_SKIP() << "the decode service is not built in this build folder";
  ::signal(SIGPIPE, SIG_DFL);
  testing::TempDir dir;
  const auto made = testing::makeFixtureCard("photo_card.sh", dir);
  if (made == testing::FixtureCardOutcome::toolMissing) GTEST_SKIP() << "a fixture tool is missing";
  ASSERT_EQ(made, testing::FixtureCardOutcome::made) << "see " << (dir / "script.log");
  const auto image = dir / "card.img";

  testing::ModelTestEnvironment env;
  const auto [client, thumbnailer] = testing::wireDecodeService(env, installation.service());
  const auto model = env.makeModel();
  ModelBridge bridge(*model);
  testing::offerCard(env, *model, std::filesystem::file_size(image), [image] { return testing::imageReader(image); });

  for (const auto mode : {ThemeMode::light, ThemeMode::dark}) {
    testing::Host window(mode, 0);
    auto* grid = window.add(new RecoveredGrid(model, bridge, false));
    window.resize(640, 470);
    window.showActive();
    if (mode == ThemeMode::light) {
      model->startScan();
      ASSERT_TRUE(env.pumpUntil(
          [&] {
            QCoreApplication::processEvents();
            return model->stage() == AppModel::Stage::results && !model->isScanning();
          },
          std::chrono::minutes(2)));
    }
    // The scan's end retries the tiles refused while it held the card; a tile the service could
    // not answer stays marked and asks again when retried later (here every 200 ms, as
    // rebinding it by scrolling would).
    auto lastRetry = std::chrono::steady_clock::now();
    const auto& view = *grid->controller().collectionView();
    ASSERT_TRUE(env.pumpUntil(
        [&] {
          QCoreApplication::processEvents();
          if (std::chrono::steady_clock::now() - lastRetry > std::chrono::milliseconds(200)) {
            grid->controller().retryVisibleThumbnails();
            lastRetry = std::chrono::steady_clock::now();
          }
          const auto tiles = view.visibleTiles();
          return !tiles.empty() && std::all_of(tiles.begin(), tiles.end(),
                                               [](const auto& entry) { return entry.second->hasRenderedImage(); });
        },
        std::chrono::minutes(1)))
        << "files " << grid->controller().files().size() << ", mode " << testing::modeName(mode) << [&] {
             std::string states;
             for (const auto& [row, tile] : view.visibleTiles()) {
               states += fmt::format(" {}:{}{}{}", row, tile->hasRenderedImage() ? 'i' : '-',
                                     tile->needsThumbnailRetry() ? 'r' : '-', tile->hasPendingRequest() ? 'p' : '-');
             }
             return states;
           }();
    for (const auto& [row, tile] : view.visibleTiles()) {
      // 128 points asked for, rendered at two pixels a point and never larger.
      EXPECT_LE(std::max(tile->image().width(), tile->image().height()), 256) << row;
    }
    QCoreApplication::processEvents();
    testing::saveScreenshot(window, QStringLiteral("photo-grid-scanned-card-%1").arg(testing::modeName(mode)));
  }
  thumbnailer->cancelAllPending();
  model->backToPicker();
  env.pumpUntil([&] { return model->stage() != AppModel::Stage::results; }, std::chrono::seconds(20));
  client->reset(UINT64_MAX);
}

TEST_F(PhotoGridServiceTest, ADecoderThatExitsAtStartIsSaidOnceOnTheResultsScreen) {
  ::signal(SIGPIPE, SIG_DFL);
  testing::TempDir dir;
  const auto made = testing::makeFixtureCard("photo_card.sh", dir);
  if (made == testing::FixtureCardOutcome::toolMissing) GTEST_SKIP() << "a fixture tool is missing";
  ASSERT_EQ(made, testing::FixtureCardOutcome::made) << "see " << (dir / "script.log");
  const auto image = dir / "card.img";
  const QString kUnavailable =
      QStringLiteral("Previews and camera details are unavailable: the photo decoder could not start.");

  for (const auto mode : {ThemeMode::light, ThemeMode::dark}) {
    SCOPED_TRACE(testing::modeName(mode));
    testing::ModelTestEnvironment env;
    // A "service" that exits as soon as it starts, given up after its first start: while a
    // failed start holds the card the sweep's requests are refused, so how many starts a small
    // card's sweep makes depends on timing.
    const auto [client, thumbnailer] = testing::wireDecodeService(env, "/bin/true", 1);
    const auto model = env.makeModel();
    ModelBridge bridge(*model);
    testing::offerCard(env, *model, std::filesystem::file_size(image), [image] { return testing::imageReader(image); });
    testing::Host window(mode, 0);
    auto* view = window.add(new ResultsView(bridge, ResultsView::Services{env.main, nullptr}));
    window.resize(1120, 720);
    window.showActive();

    model->startScan();
    // The results' progress sampling notices the decoder given up and says so in the strip.
    ASSERT_TRUE(env.pumpUntil(
        [&] {
          QCoreApplication::processEvents();
          env.advance(std::chrono::milliseconds(500));
          return model->stage() == AppModel::Stage::results && !model->isScanning() &&
                 view->noticeText() == kUnavailable;
        },
        std::chrono::minutes(2)))
        << "notice: " << view->noticeText().toStdString();
    EXPECT_TRUE(client->serviceUnavailable());
    QCoreApplication::processEvents();
    ASSERT_TRUE(view->noticeDismissButton()->isVisible());
    testing::saveScreenshot(window, QStringLiteral("results-decoder-unavailable-%1").arg(testing::modeName(mode)));

    // Dismissed, it does not come back while the decoder stays given up.
    QTest::mouseClick(view->noticeDismissButton(), Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_TRUE(view->noticeText().isEmpty());
    for (int i = 0; i < 6; ++i) {
      env.advance(std::chrono::milliseconds(500));
      env.pump();
      QCoreApplication::processEvents();
    }
    EXPECT_TRUE(view->noticeText().isEmpty());
    EXPECT_TRUE(client->serviceUnavailable());

    thumbnailer->cancelAllPending();
    model->backToPicker();
    env.pumpUntil([&] { return model->stage() != AppModel::Stage::results; }, std::chrono::seconds(20));
    client->reset(UINT64_MAX);
  }
}

}  // namespace
}  // namespace kestrune
