/*
 * Tests the scanning and protective-copy screens at three levels. The pure text helpers for
 * percent, found count, copied amounts and fraction are checked directly. The screens are driven
 * by setting model state through the test access, with pause and cancel calls counted. One flow
 * runs a real live scan of a file-backed image, where HoldingReader and a fake clock hold the
 * carve, so that the scanning screen shows a found photo before Return pauses the scan and the
 * model reaches results.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <fcntl.h>

#include <chrono>
#include <fstream>
#include <mutex>

#include "kit_fixture.hpp"
#include "platform/clock.hpp"
#include "scan/live_scan_runner.hpp"
#include "screenshots.hpp"
#include "shared/descriptor_reader.hpp"
#include "support/gate.hpp"
#include "support/model/app_model_test_access.hpp"
#include "support/model/model_test_environment.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_jpeg.hpp"
#include "ui/base/model_bridge.hpp"
#include "ui/kit/progress_stage_card.hpp"
#include "ui/kit/spread_texts.hpp"
#include "ui/kit/themed_label.hpp"
#include "ui/kit/veltra_button.hpp"
#include "ui/kit/veltra_progress_bar.hpp"
#include "ui/sources/disk_picker_view.hpp"
#include "ui/sources/protective_copy_view.hpp"
#include "ui/sources/scanning_view.hpp"

namespace kestrune {
namespace {

using Access = AppModelTestAccess;
using Progress = ProtectiveCopyEngine::Progress;

// Holds the carve at its third chunk until the gate opens, after moving the scan's clock on
// past the batch interval while reading the second, so that the photo of the first chunk is
// published while the scan still runs.
class HoldingReader final : public BlockReader {
 public:
  // Also set as the carver's chunk size in SetUp, so the reader's offsets line up with the carve's
  // chunks.
  static constexpr std::int64_t kChunk = 256 * 1024;
  HoldingReader(std::shared_ptr<BlockReader> inner, std::shared_ptr<FakeClock> clock,
                std::shared_ptr<testing::Gate> gate)
      : inner_(std::move(inner)), clock_(std::move(clock)), gate_(std::move(gate)) {}
  std::uint64_t length() const override { return inner_->length(); }
  BlockReadResult<Bytes> read(std::uint64_t at, std::int64_t count) override {
    // Carve-sized reads only: the fingerprint reads larger ones, the listing smaller ones.
    if (count >= 64 * 1024 && count <= 2 * kChunk && at >= static_cast<std::uint64_t>(kChunk)) {
      {
        // The lock and `advanced_` make the clock move only once, by 200 ms, even if qualifying
        // reads come from several threads. With kChunk = 262144, the read at 262144 moves the
        // clock on, and the read at 524288 waits at the gate.
        std::lock_guard lock(mutex_);
        if (!advanced_) clock_->advance(std::chrono::milliseconds(200));
        advanced_ = true;
      }
      // Reads at or past 2 × kChunk = 524288, from the third chunk on, wait until the gate opens.
      if (at >= static_cast<std::uint64_t>(2 * kChunk)) gate_->pass();
    }
    return inner_->read(at, count);
  }
  // Passes the inner descriptor through, so the file behind the reader stays reachable.
  std::optional<int> fileDescriptor() const override { return inner_->fileDescriptor(); }
  std::int64_t readAlignment() const override { return inner_->readAlignment(); }

 private:
  const std::shared_ptr<BlockReader> inner_;
  const std::shared_ptr<FakeClock> clock_;
  const std::shared_ptr<testing::Gate> gate_;
  std::mutex mutex_;
  bool advanced_ = false;
};

class ProgressScreensTest : public testing::KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    env.environment.carverOptions.chunkSize = HoldingReader::kChunk;
    // Captures the fake clock, the filesystem lister and the carver options by value. The chunk
    // size set just above is therefore part of every scan runner this model makes.
    env.environment.makeScanRunner = [clock = clock, list = env.environment.scanFilesystem,
                                      options = env.environment.carverOptions](std::shared_ptr<BlockReader> reader,
                                                                               std::function<bool()> valid) {
      return LiveScanRunner::make(std::move(reader), std::move(valid), LiveScanRunner::Parts{options, list, clock});
    };
    model = env.makeModel();
    bridge = std::make_unique<ModelBridge>(*model);
  }
  void TearDown() override {
    // Opening the gate first frees a carve read held in a test, before the model goes away.
    gate->open();
    host.reset();
    bridge.reset();
    model.reset();
    KitTest::TearDown();
  }
  template <class View>
  View& show(View* view, ThemeMode mode = ThemeMode::light) {
    host = std::make_unique<testing::Host>(mode, 0);
    host->add(view);
    host->resize(1120, 668);
    host->showActive();
    settle();
    return *view;
  }
  // Unlike the flow tests, settling here does not pump the model's environment; tests call
  // env.pump themselves.
  void settle() {
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
  }

  testing::ModelTestEnvironment env;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<testing::Gate> gate = std::make_shared<testing::Gate>();
  std::shared_ptr<AppModel> model;
  std::unique_ptr<ModelBridge> bridge;
  std::unique_ptr<testing::Host> host;
};

TEST(ScanningTexts, PercentAndFound) {
  EXPECT_EQ(scanningPercentText(0), "0% of card scanned");
  // 0.999 shows as 99%, not 100%, so 100% appears only at a fraction of 1.
  EXPECT_EQ(scanningPercentText(0.999), "99% of card scanned");
  EXPECT_EQ(scanningPercentText(1), "100% of card scanned");
  EXPECT_EQ(scanningFoundText(0), "0 photos found");
  EXPECT_EQ(scanningFoundText(1), "1 photo found");
  EXPECT_EQ(scanningFoundText(2), "2 photos found");
}

TEST(CopyTexts, AmountsAndFraction) {
  // Readable and unreadable bytes both count as done: (0 + 1,000,000) / 1,000,000 = 1.0. A total
  // of zero, or no progress at all, gives no fraction.
  const Progress progress{.readableBytes = 0, .unreadableBytes = 1'000'000, .totalBytes = 1'000'000, .pass = 2};
  EXPECT_EQ(copyCopiedText(progress), "0 bytes of 1 MB copied");
  EXPECT_EQ(copyUnreadText(progress), std::optional<std::string>("1 MB did not read"));
  EXPECT_EQ(copyFraction(progress), std::optional<double>(1.0)) << "tried bytes count as done";
  EXPECT_EQ(copyUnreadText(Progress{.readableBytes = 5, .totalBytes = 10}), std::nullopt);
  EXPECT_EQ(copyFraction(Progress{.readableBytes = 5, .totalBytes = 0}), std::nullopt);
  EXPECT_EQ(copyFraction(std::nullopt), std::nullopt);
  // Even when readable plus unreadable bytes pass the total, the fraction stays at 1.0.
  EXPECT_EQ(copyFraction(Progress{.readableBytes = UINT64_MAX, .unreadableBytes = 5, .totalBytes = 10}),
            std::optional<double>(1.0));
}

TEST_F(ProgressScreensTest, ScanForPhotosReachesScanningAndPauseShowsResults) {
  // Four chunks of zeros, 1 MiB in all, with one tiny JPEG at offset 4096 in the first chunk.
  Bytes image(4 * HoldingReader::kChunk, 0);
  const Bytes jpeg = testing::tinyJpeg(1);
  std::copy(jpeg.begin(), jpeg.end(), image.begin() + 4096);
  const auto size = image.size();
  // A file-backed source, as the decode service is handed the source's descriptor.
  const testing::TempDir folder;
  const auto path = folder / "card.img";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }
  // Each open makes a new read-only descriptor for the image file and wraps it in a HoldingReader
  // that shares the fixture's clock and gate.
  env.opener->serve("sdb", [path, size, clock = clock, gate = gate] {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return std::make_shared<HoldingReader>(std::make_shared<DescriptorReader>(fd, size, true, 1), clock, gate);
  });
  RemovableDisk card = testing::testCard("sdb", size);
  // The card is placed in the model's disk list directly and then selected.
  Access::setDisks(*model, {card});
  model->setSelectedDiskID("sdb");
  env.pump();

  auto* picker = new DiskPickerView(*bridge);
  show(picker);
  QTest::mouseClick(picker->findChild<VeltraButton*>("workflow.picker.scan"), Qt::LeftButton);
  ASSERT_TRUE(env.pumpUntil([&] { return model->stage() == AppModel::Stage::scanning; }));

  auto* scanning = new ScanningView(*bridge);
  show(scanning);
  EXPECT_EQ(scanning->findChild<QWidget*>("workflow.scanning"), scanning->card());
  // The photo is published while the scan still runs because the clock passed the batch interval
  // during the second chunk, while the third chunk is held.
  ASSERT_TRUE(env.pumpUntil([&] { return !model->files().empty(); }))
      << model->statusMessage() << model->errorMessage().value_or("");
  settle();
  EXPECT_EQ(scanning->findChild<ThemedLabel*>("workflow.scanning.found")->text(), "1 photo found");
  EXPECT_TRUE(scanning->findChild<ThemedLabel*>("workflow.scanning.percent")->text().endsWith("% of card scanned"));
  EXPECT_EQ(scanning->card()->statusLabel()->text(), QString::fromStdString(model->statusMessage()));
  ASSERT_TRUE(scanning->pauseButton()->isEnabled());
  testing::saveScreenshot(*host, "scanning-light");
  {
    testing::Host dark(ThemeMode::dark, 0);
    ScanningView darkView(*bridge);
    dark.add(&darkView);
    dark.resize(1120, 668);
    dark.show();
    settle();
    testing::saveScreenshot(dark, "scanning-dark");
  }
  host->showActive();

  // Return pauses the scan. The gate opens only afterwards, so the held carve can go on and reach
  // a point where it can stop.
  QTest::keyClick(host.get(), Qt::Key_Return);
  gate->open();
  ASSERT_TRUE(env.pumpUntil([&] { return model->stage() == AppModel::Stage::results; })) << model->statusMessage();
  EXPECT_EQ(model->files().size(), 1u);
}

TEST_F(ProgressScreensTest, ScanningScreenFollowsTheModel) {
  auto* scanning = new ScanningView(*bridge);
  show(scanning);
  // The values before any model change: no progress and a disabled Pause.
  EXPECT_EQ(scanning->card()->statusLabel()->text(), "Preparing to scan the card…");
  EXPECT_EQ(scanning->findChild<ThemedLabel*>("workflow.scanning.percent")->text(), "0% of card scanned");
  EXPECT_EQ(scanning->findChild<ThemedLabel*>("workflow.scanning.found")->text(), "0 photos found");
  EXPECT_EQ(scanning->progressBar()->value(), std::optional<double>(0.0));
  EXPECT_FALSE(scanning->pauseButton()->isEnabled());
  EXPECT_TRUE(scanning->cancelButton()->isEnabled());
  Access::setStatusMessage(*model, "Reading the card's directory…");
  Access::setTotalBytes(*model, 1000);
  // 999 of 1000 bytes is 99.9%, which shows as 99%.
  Access::setBytesScanned(*model, 999);
  EXPECT_EQ(scanning->card()->statusLabel()->text(), "Reading the card's directory…");
  EXPECT_EQ(scanning->findChild<ThemedLabel*>("workflow.scanning.percent")->text(), "99% of card scanned");
  // Narrow: the two texts stack.
  EXPECT_FALSE(scanning->progressTexts()->isStacked());
  // At 120 px wide, the percent and found texts no longer fit side by side and stack.
  scanning->progressTexts()->resize(120, 60);
  EXPECT_TRUE(scanning->progressTexts()->isStacked());
}

TEST_F(ProgressScreensTest, CopyingScreenShowsPassAndConditionAndItsButtonsFollowTheModel) {
  int pauses = 0;
  int cancels = 0;
  // Counting lambdas take the place of the model's pause and cancel calls.
  PickerModelCalls calls;
  calls.pauseProtectiveCopy = [&] { ++pauses; };
  calls.cancelProtectiveCopy = [&] { ++cancels; };
  auto* copying = new ProtectiveCopyView(*bridge, calls);
  show(copying);
  EXPECT_EQ(copying->card()->statusLabel()->text(), "Preparing the protective copy…");
  EXPECT_EQ(copying->progressBar()->value(), std::nullopt) << "indeterminate before any progress";
  EXPECT_FALSE(copying->amounts()->isVisible());
  EXPECT_FALSE(copying->pauseButton()->isEnabled());
  EXPECT_TRUE(copying->cancelButton()->isEnabled());

  Access::setCopyStatusMessage(*model, "Copying the card…");
  Access::setCopyEngineRunning(*model, true);
  Access::setCopyProgress(
      *model, Progress{.readableBytes = 30'000'000, .unreadableBytes = 4096, .totalBytes = 64'000'000, .pass = 2});
  settle();
  EXPECT_EQ(copying->card()->statusLabel()->text(), "Copying the card…");
  // 30,000,000 bytes show as 30 MB and 4096 as 4 KB; pass 2 shows the second-pass note.
  EXPECT_EQ(copying->findChild<ThemedLabel*>("workflow.copy.copied")->text(), "30 MB of 64 MB copied");
  EXPECT_EQ(copying->findChild<ThemedLabel*>("workflow.copy.unread")->text(), "4 KB did not read");
  EXPECT_TRUE(copying->secondPassNote()->isVisible());
  ASSERT_TRUE(copying->progressBar()->value().has_value());
  // (30,000,000 + 4,096) / 64,000,000 ≈ 0.46881, counting the unreadable bytes as done.
  EXPECT_NEAR(*copying->progressBar()->value(), 30'004'096.0 / 64'000'000.0, 1e-9);
  EXPECT_TRUE(copying->pauseButton()->isEnabled());
  testing::saveScreenshot(*host, "copying-light");
  {
    testing::Host dark(ThemeMode::dark, 0);
    ProtectiveCopyView darkView(*bridge, calls);
    dark.add(&darkView);
    dark.resize(1120, 668);
    dark.show();
    settle();
    testing::saveScreenshot(dark, "copying-dark");
  }
  host->showActive();

  // Return presses Pause once. After the model reports a pause request, Pause is disabled, and
  // Return no longer reaches it.
  QTest::keyClick(host.get(), Qt::Key_Return);
  EXPECT_EQ(pauses, 1);
  Access::setCopyPauseRequested(*model, true);
  Access::setCopyStatusMessage(*model, "Pausing the copy at a safe point…");
  EXPECT_FALSE(copying->pauseButton()->isEnabled());
  QTest::keyClick(host.get(), Qt::Key_Return);
  EXPECT_EQ(pauses, 1) << "Return does nothing while Pause is disabled";
  QTest::mouseClick(copying->cancelButton(), Qt::LeftButton);
  EXPECT_EQ(cancels, 1);

  // First pass with nothing unread: no unread text, no note.
  Access::setCopyProgress(*model, Progress{.readableBytes = 10, .totalBytes = 100, .pass = 1});
  // With pass 1 and no unreadable bytes, the unread text and the note are both hidden.
  settle();
  EXPECT_FALSE(copying->findChild<ThemedLabel*>("workflow.copy.unread")->isVisible());
  EXPECT_FALSE(copying->secondPassNote()->isVisible());
}

TEST_F(ProgressScreensTest, CopyingScreenWithoutTheModelsCopyControlsKeepsThemDisabled) {
  // No calls are given, so neither button has an action, and both stay disabled even while the
  // engine runs.
  auto* copying = new ProtectiveCopyView(*bridge);
  show(copying);
  Access::setCopyEngineRunning(*model, true);
  EXPECT_FALSE(copying->pauseButton()->isEnabled());
  EXPECT_FALSE(copying->cancelButton()->isEnabled());
}

}  // namespace
}  // namespace kestrune
