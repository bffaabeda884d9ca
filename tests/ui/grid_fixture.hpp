/*
 * Builds a photo grid for tests from the real model and a real thumbnailer, with fakes at the
 * edges. GridHarness wires the parts together: GridDecode's operation feeds the thumbnailer, the
 * thumbnailer goes into the model's environment, and GridMedia is the card the thumbnailer is
 * configured against. Decodes run only when pumpThumbnails drains the manual work queue and then
 * the main-thread queue. gridFileID and gridPhoto tie a photo's number to its id and device
 * offset, so a recorded decode names the file it was for.
 */
#pragma once
// The photo grid under test: the real model with fakes at its edges, and a real thumbnailer over
// a fake decode whose workers run only when pumped, bound to a card whose availability the
// test controls.

#include <QCoreApplication>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "model/app_model.hpp"
#include "platform/dispatch.hpp"
#include "support/manual_queue.hpp"
#include "support/model/app_model_test_access.hpp"
#include "support/model/model_test_environment.hpp"
#include "thumbnails/thumbnailer.hpp"
#include "ui/base/model_bridge.hpp"

namespace kestrune::testing {

// A card on which only MediaGeneration{1} is current, so configuring the thumbnailer with any
// other generation makes its pictures belong to an ended card.
class GridMedia final : public ThumbnailMediaAccess {
 public:
  bool isCurrent(MediaGeneration generation) override { return generation == MediaGeneration{1}; }
  // A lease is granted only while granting_ is set and only for generation 1; it points at marker_
  // and its deleter does nothing, so releasing it frees nothing.
  Lease acquireShared(MediaGeneration generation) override {
    if (!granting_ || generation != MediaGeneration{1}) return nullptr;
    return Lease(&marker_, [](void*) {});
  }
  void setGranting(bool granting) { granting_ = granting; }

 private:
  // Atomic because worker threads read it while the test thread changes it.
  std::atomic<bool> granting_{true};
  int marker_ = 0;
};

// A photo's thumbnail is a 96 × 64 picture in a colour of its own; the file's number is its
// device offset, so a decode names its file.
class GridDecode {
 public:
  // The range's offset is taken as the file's number, which gridPhoto makes equal to n. Each call
  // is recorded under the mutex. A pending failure count is spent one at a time, and such a call
  // completes with no bitmap.
  Thumbnailer::DecodeOperation operation() {
    return [this](const DecodeRange& range, std::string_view, std::int64_t, std::uint64_t) {
      const auto n = static_cast<std::int64_t>(range.offset);
      {
        std::lock_guard guard(mutex_);
        calls_.push_back(n);
        if (auto found = failures_.find(n); found != failures_.end() && found->second > 0) {
          --found->second;
          return DecodeClient::ThumbnailOutcome::completed(std::nullopt, std::nullopt);
        }
      }
      return DecodeClient::ThumbnailOutcome::completed(bitmap(n), std::nullopt);
    };
  }
  // Builds a 96 × 64 BGRA picture with a row stride of w * 4 = 384 bytes. The hue is n * 47 mod
  // 360; for n = 9 that is 423 mod 360 = 63. The highest value is 140 + 63 + 20 = 223, so it stays
  // within a byte.
  static DecodeClient::Bitmap bitmap(std::int64_t n) {
    constexpr int w = 96;
    constexpr int h = 64;
    Bytes pixels(static_cast<std::size_t>(w * h * 4));
    const int hue = static_cast<int>((n * 47) % 360);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const QColor c = QColor::fromHsv(hue, 120 + x, 140 + y + (x % 24 < 12 ? 20 : 0));
        const auto at = static_cast<std::size_t>((y * w + x) * 4);
        pixels[at] = static_cast<std::uint8_t>(c.blue());
        pixels[at + 1] = static_cast<std::uint8_t>(c.green());
        pixels[at + 2] = static_cast<std::uint8_t>(c.red());
        pixels[at + 3] = 255;
      }
    }
    return DecodeClient::Bitmap{std::move(pixels), w, h, w * 4};
  }
  void failTimes(std::int64_t n, int times) {
    std::lock_guard guard(mutex_);
    failures_[n] = times;
  }
  std::vector<std::int64_t> calls() const {
    std::lock_guard guard(mutex_);
    return calls_;
  }
  void clearCalls() {
    std::lock_guard guard(mutex_);
    calls_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::int64_t> calls_;
  std::map<std::int64_t, int> failures_;
};

// n is written big-endian into the last four bytes, so n = 7 leaves bytes 12 to 14 zero and sets
// byte 15 to 7.
inline Uuid gridFileID(std::int64_t n) {
  Uuid id;
  id.bytes[0] = 0x6D;
  id.bytes[12] = static_cast<std::uint8_t>(n >> 24);
  id.bytes[13] = static_cast<std::uint8_t>(n >> 16);
  id.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  id.bytes[15] = static_cast<std::uint8_t>(n);
  return id;
}

inline SharedRecoveredFile gridPhoto(std::int64_t n, std::string ext = "jpg") {
  RecoveredFile file;
  file.id = gridFileID(n);
  file.index = n;
  file.ext = std::move(ext);
  file.label = "JPEG";
  file.deviceOffset = static_cast<std::uint64_t>(n);
  // Each photo gets a size of its own: n = 5 gives 1,205,000.
  file.size = 1'200'000 + static_cast<std::uint64_t>(n) * 1000;
  return std::make_shared<const RecoveredFile>(std::move(file));
}

// The range is half-open, so gridPhotos(2, 3) yields photo 2 alone.
inline std::vector<SharedRecoveredFile> gridPhotos(std::int64_t from, std::int64_t to) {
  std::vector<SharedRecoveredFile> files;
  for (std::int64_t n = from; n < to; ++n) files.push_back(gridPhoto(n));
  return files;
}

struct GridHarness {
  // The thumbnailer must be set in the environment before makeModel, so that the model is built
  // over it. It is then configured for generation 1, the only generation GridMedia accepts.
  GridHarness() {
    Thumbnailer::Configuration configuration;
    configuration.mainExecutor = env.main;
    configuration.diskCache = std::shared_ptr<ThumbnailDiskCache>();
    configuration.maxWorkers = 2;
    configuration.workQueue = work;
    thumbnailer = Thumbnailer::make(decode.operation(), std::move(configuration));
    env.environment.thumbnailer = thumbnailer;
    model = env.makeModel();
    thumbnailer->configure(media, MediaGeneration{1});
    bridge = std::make_unique<ModelBridge>(*model);
  }
  // Cancels decodes still queued so that none outlives the harness.
  ~GridHarness() { thumbnailer->cancelAllPending(); }

  // Runs the thumbnail workers, then what they posted to the main thread.
  void pumpThumbnails() {
    // Up to four rounds, so that work posted by the main-thread callbacks of one round also runs
    // in the next.
    for (int i = 0; i < 4; ++i) {
      work->runAll();
      env.pump();
    }
  }
  // One turn of the window toolkit's event loop.
  static void turn() { QCoreApplication::processEvents(); }

  ModelTestEnvironment env;
  std::shared_ptr<ManualQueue> work = std::make_shared<ManualQueue>("test.grid-thumbnails");
  std::shared_ptr<GridMedia> media = std::make_shared<GridMedia>();
  GridDecode decode;
  std::shared_ptr<Thumbnailer> thumbnailer;
  std::shared_ptr<AppModel> model;
  std::unique_ptr<ModelBridge> bridge;
};

}  // namespace kestrune::testing
