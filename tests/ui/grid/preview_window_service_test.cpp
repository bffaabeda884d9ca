// The preview window over a real scan of a FAT32 card holding one 4000 × 3000 JPEG: the model
// makes the photo's private copy, and the picture comes from the real decode service program at
// no more than the window's pixel limit.

#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include <QLabel>
#include "decode_service_card.hpp"
#include "kit_fixture.hpp"
#include "model/scan_fixtures.hpp"
#include "model/scan_steps.hpp"
#include "screenshots.hpp"
#include "support/temp_dir.hpp"
#include "ui/base/model_bridge.hpp"

#include "ui/grid/preview_window.hpp"
#include "ui/grid/recovered_grid.hpp"

namespace kestrune {
namespace {

class PreviewWindowServiceTest : public testing::KitTest {};

TEST_F(PreviewWindowServiceTest, ALargePhotoIsPreviewedAtMostAtThePixelLimitAndNeverUpscaled) {
  if (testing::kDecodeServiceSanitized) GTEST_SKIP() << "the service does not run reliably under the sanitizer runtime";
  testing::DecodeServiceInstallation installation("preview-window");
  if (!installation.ready()) GTEST_SKIP() << "the decode service is not built in this build folder";
  ::signal(SIGPIPE, SIG_DFL);
  testing::TempDir dir;
  const auto made = testing::makeFixtureCard("large_photo_card.sh", dir);
  if (made == testing::FixtureCardOutcome::toolMissing) GTEST_SKIP() << "a fixture tool is missing";
  // A missing tool skips the test; any other outcome except a made card fails it and points at the
  // fixture script's log.
  ASSERT_EQ(made, testing::FixtureCardOutcome::made) << "see " << (dir / "script.log");
  const auto image = dir / "card.img";

  testing::ModelTestEnvironment env;
  // The client and thumbnailer are kept only for the teardown at the end of the test.
  const auto [client, thumbnailer] = testing::wireDecodeService(env, installation.service());
  const auto model = env.makeModel();
  ModelBridge bridge(*model);
  // The reader factory captures the image path by value, so every call opens its own reader on the
  // card file.
  testing::offerCard(env, *model, std::filesystem::file_size(image), [image] { return testing::imageReader(image); });

  model->startScan();
  // Both conditions are needed: the stage can already show results while scanning has not yet
  // stopped.
  ASSERT_TRUE(env.pumpUntil(
      [&] {
        QCoreApplication::processEvents();
        return model->stage() == AppModel::Stage::results && !model->isScanning();
      },
      std::chrono::minutes(2)));
  // The grid's list is published by the filter after the scan ends.
  env.pumpUntil(
      [&] {
        QCoreApplication::processEvents();
        return !model->displayedFilesCache().empty();
      },
      std::chrono::seconds(30));
  SharedRecoveredFile photo;
  // There is no break, so if the list held several JPEGs the last one would be kept.
  for (const auto& file : model->displayedFilesCache()) {
    if (file && file->ext == "jpg") photo = file;
  }
  ASSERT_TRUE(photo) << "files " << model->displayedFilesCache().size();

  for (const auto mode : {ThemeMode::light, ThemeMode::dark}) {
    // The theme property is set in every pass before that pass's host window and grid are built.
    qApp->setProperty(Theme::kModeProperty, mode == ThemeMode::dark ? "dark" : "light");
    testing::Host window(mode, 0);
    auto* grid = window.add(new RecoveredGrid(model, bridge, false));
    window.resize(640, 470);
    window.showActive();
    auto& preview = grid->previewWindow();
    // The copy may be refused while the scan's queue still holds the card: ask again, as the
    // idle update would.
    auto lastAsk = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    ASSERT_TRUE(env.pumpUntil(
        [&] {
          QCoreApplication::processEvents();
          if (preview.state() == PreviewWindow::State::image) return true;
          if (std::chrono::steady_clock::now() - lastAsk > std::chrono::milliseconds(300)) {
            preview.present({photo});
            lastAsk = std::chrono::steady_clock::now();
          }
          return false;
        },
        std::chrono::minutes(1)))
        << "state " << static_cast<int>(preview.state()) << " " << preview.messageText().toStdString();
    const std::int64_t limit = PreviewWindow::pixelLimit(&preview);
    const QSize size = preview.image().size();
    // The longer side must fit the limit, and the two bounds below rule out upscaling: with a
    // limit of 2048 the picture could be 2048 × 1536, a ratio of about 1.333.
    EXPECT_LE(std::max(size.width(), size.height()), limit);
    EXPECT_LE(size.width(), 4000);
    EXPECT_LE(size.height(), 3000);
    EXPECT_GT(size.width(), 0);
    // The picture keeps the photo's shape.
    EXPECT_NEAR(static_cast<double>(size.width()) / size.height(), 4.0 / 3.0, 0.02);
    const auto* shown = preview.findChild<QLabel*>(QStringLiteral("preview.image"));
    ASSERT_TRUE(shown);
    EXPECT_GT(shown->pixmap().width(), 300) << "fitted to the window as first shown";
    // The window is resized only after the checks, so the screenshot shows the preview at a second
    // size.
    preview.resize(720, 560);
    QCoreApplication::processEvents();
    testing::saveScreenshot(preview, QStringLiteral("preview-window-large-photo-%1").arg(testing::modeName(mode)));
    // Dismissing the preview here means the next theme pass starts with it closed.
    preview.dismiss();
  }
  // Teardown cancels pending thumbnails, leaves the results stage and waits up to 20 seconds for
  // that, then resets the client.
  thumbnailer->cancelAllPending();
  model->backToPicker();
  env.pumpUntil([&] { return model->stage() != AppModel::Stage::results; }, std::chrono::seconds(20));
  client->reset(UINT64_MAX);
}

}  // namespace
}  // namespace kestrune
