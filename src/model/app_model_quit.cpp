// Putting the work down before the application ends. Every piece of media work is stopped in the
// way that keeps it resumable (a scan keeps a checkpoint, a protective copy pauses, a recovery
// that has not written yet ends cancelled), the scan's checkpoint is saved, and the quit waits
// until the queues that write saved sessions, recovered files and reports, and the protective
// copy, have let go. The wait is bounded: a service stuck on a failing card must never make the
// application impossible to quit, and every file they write is published by rename, so work cut
// off at the deadline leaves the previous file whole.

#include "model/app_model.hpp"

namespace kestrune {

namespace {

// Runs the tasks a dispatch group hands it on the main thread.
class MainThreadQueue final : public DispatchQueue {
 public:
  explicit MainThreadQueue(std::shared_ptr<MainExecutor> main) : main_(std::move(main)) {}
  const std::string& label() const override { return label_; }
  void async(Task task) override { main_->post(std::move(task)); }
  void asyncAfter(Duration delay, Task task) override { main_->postAfter(delay, std::move(task)); }

 private:
  const std::shared_ptr<MainExecutor> main_;
  const std::string label_ = "main";
};

// Main thread only. The completion runs once: after the last drain, or at the deadline.
struct TerminationDrain {
  std::function<void()> completion;
  int outstanding = 0;

  void finish() {
    if (!completion) return;
    auto call = std::move(completion);
    completion = nullptr;
    call();
  }
};

}  // namespace

void AppModel::prepareForTermination(std::function<void()> completion) {
  requireMainThread();
  // From here no media work, storage maintenance or lookup starts, and only the save below is
  // written.
  terminationPreparationStarted_ = true;
  if (thumbnailProgressTimer_) thumbnailProgressTimer_->cancel();
  thumbnailProgressTimer_.reset();

  // No lease is granted for the session any more, and every validity test of running work fails.
  const MediaGeneration generation = currentGeneration_;
  mediaIO_->invalidate(generation);
  if (scanRunner_) scanRunner_->cancel();
  // The copy ends paused, so that it can be continued; a cancel already asked for stays.
  pauseProtectiveCopyForTermination();
  cancelImageExportRun();
  // Not yet writing: cancelled at once. Writing: asked to stop. Over: left alone.
  tearDownRecoveryGate();
  cancelSweep();
  environment_.thumbnailer->stopBackgroundSweep();

  // Where carving had got to, never below where this generation's carving began.
  if (isScanning_ && currentDisk_) {
    lastScannedOffset_ = checkpointWithFloor(lastScannedOffset_, generation, currentDisk_->sizeBytes);
  }
  // A failed save is not reported: the quit goes on once the meta queue has drained.
  saveSession(true, nullptr);

  const std::shared_ptr<MainExecutor> main = bridge_->main();
  auto drain = std::make_shared<TerminationDrain>();
  drain->completion = std::move(completion);
  drain->outstanding = 3;
  // Runs on the main thread; the completion follows one more turn of the main thread later.
  const auto left = [drain, main] {
    if (--drain->outstanding == 0) main->post([drain] { drain->finish(); });
  };
  // Serial queues: an item queued now runs after everything queued before it, the checkpoint
  // write among it. The items hold nothing of the model, so they drain also if it goes away.
  queues_->meta.async([main, left] { main->post(left); });
  queues_->recover.async([main, left] { main->post(left); });
  copyDrain_->notify(std::make_shared<MainThreadQueue>(main), left);
  main->postAfter(kTerminationDrainDeadline, [drain, weak = weak_from_this()] {
    if (!drain->completion) return;
    if (const auto self = weak.lock()) self->terminationDrainTimedOut_ = true;
    drain->finish();
  });
}

}  // namespace kestrune
