#pragma once
// Steps the scan tests of the model share: offering a card to the model and reading what the
// scan left behind in the model and the diagnostics.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "model/app_model.hpp"
#include "model_test_files.hpp"
#include "scan_fixtures.hpp"
#include "support/gate.hpp"
#include "support/model/app_model_test_access.hpp"
#include "support/model/model_test_environment.hpp"
#include "support/scripted_reader.hpp"

namespace kestrune::testing {

inline const std::string kScanComplete = "Scan complete. This catalog is saved for reopening.";

using ReaderFactory = std::function<std::shared_ptr<BlockReader>()>;

// The card in the list, selected; the opener serves it from `makeReader`.
inline RemovableDisk offerCard(ModelTestEnvironment& env, AppModel& model, RemovableDisk disk,
                               ReaderFactory makeReader) {
  env.opener->serve(disk.id, std::move(makeReader));
  AppModelTestAccess::setDisks(model, {disk});
  model.setSelectedDiskID(disk.id);
  return disk;
}

inline RemovableDisk offerCard(ModelTestEnvironment& env, AppModel& model, std::uint64_t size,
                               ReaderFactory makeReader) {
  return offerCard(env, model, testCard("sdb", size), std::move(makeReader));
}

// Readers of the card's image as it is.
inline ReaderFactory imageReaders(const ScanCard& card) {
  return [image = card.image] { return imageReader(image); };
}

inline RemovableDisk offerImage(ModelTestEnvironment& env, AppModel& model, const ScanCard& card) {
  return offerCard(env, model, card.size, imageReaders(card));
}

using CardOffer = std::function<RemovableDisk(ModelTestEnvironment&, AppModel&, RemovableDisk, ReaderFactory)>;

struct ModelOnCard {
  std::shared_ptr<AppModel> model;
  RemovableDisk disk;
};

// A fresh model of the environment with the card's image offered to it as it is, through `offer`
// (offerCard when empty).
inline ModelOnCard modelOnImage(ModelTestEnvironment& env, const ScanCard& card, const CardOffer& offer = {}) {
  auto model = env.makeModel();
  const RemovableDisk disk = testCard("sdb", card.size);
  return {model,
          offer ? offer(env, *model, disk, imageReaders(card)) : offerCard(env, *model, disk, imageReaders(card))};
}

struct HeldScan {
  std::shared_ptr<AppModel> model;
  RemovableDisk disk;
  std::shared_ptr<Gate> latch;
  std::uint64_t second = 0;  // where the second photo starts
};

// A fresh model whose carver reads chunks of 1 MiB, so that a hold stays in the chunk holding
// one photo, with the (spread) card offered through `offer` (offerCard when empty) and its reads
// held at the first byte of the second photo until `latch` opens.
inline HeldScan heldAtSecondPhoto(ModelTestEnvironment& env, const ScanCard& card, const CardOffer& offer = {}) {
  env.environment.carverOptions.chunkSize = 1 << 20;
  HeldScan held{env.makeModel(), {}, Gate::make(), card.photos[1].offset};
  ReaderFactory reader = [image = card.image, at = held.second, latch = held.latch] {
    auto scripted = ScriptedReader::make(imageReader(image));
    scripted->onRange(at, at + 1, ScriptedReader::Block{latch});
    return scripted;
  };
  const RemovableDisk disk = testCard("sdb", card.size);
  held.disk =
      offer ? offer(env, *held.model, disk, std::move(reader)) : offerCard(env, *held.model, disk, std::move(reader));
  return held;
}

// Lets go of a held scan's model, opens its latch and runs the main thread until the scan's own
// threads have let go of the model too. A read still held at a test's end, or what it posts back
// to a main thread nobody runs any more, keeps the model alive past the test: a leak to the
// address sanitizer, and a scan worker still running while the process exits.
inline bool releaseHeldScan(ModelTestEnvironment& env, HeldScan& held) {
  const std::weak_ptr<AppModel> model = held.model;
  held.model.reset();
  held.latch->open();
  return env.pumpUntil([&] { return model.expired(); }, std::chrono::minutes(2));
}

// The scan is over, the results shown with this status.
inline bool scanEnded(const AppModel& model, const std::string& status) {
  return model.stage() == AppModel::Stage::results && !model.isScanning() && model.statusMessage() == status;
}

// The camera metadata sweep that follows a scan is over and its session save written, so that
// the test reads the saved session alone.
inline bool metadataSweepSettled(ModelTestEnvironment& env, AppModel& model) {
  if (!env.pumpUntil([&] { return AppModelTestAccess::activeMetadataSweep(model) == nullptr; })) return false;
  AppModelTestAccess::queues(model).meta.sync([] {});
  env.pump();
  return true;
}

inline std::optional<DiagnosticRecord> lastRecord(const ModelTestEnvironment& env, DiagnosticEvent event) {
  const auto records = env.diagnostics->records();
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (it->event == event) return *it;
  }
  return std::nullopt;
}

// The card's session as it is saved now, read directly from the store. Read on a thread of its
// own, as the application reads saved sessions: a test may look from inside a main-thread task
// (a quit's completion), where the store's durable writes may not run.
inline std::optional<Session> savedSession(const ModelTestEnvironment& env, const RemovableDisk& disk) {
  std::optional<Session> session;
  std::thread reader([&] {
    const auto loaded = env.environment.sessions->load(disk.sessionIdentity());
    if (loaded.loaded()) session = *loaded.loaded();
  });
  reader.join();
  return session;
}

// The card's session as an earlier scan left it: fingerprinted, checkpointed at 4096.
inline Session earlierSession(const RemovableDisk& disk) {
  Session older;
  older.identity = disk.sessionIdentity();
  older.mediaUUID = disk.mediaUUID;
  older.sizeBytes = disk.sizeBytes;
  older.fingerprint = std::string(64, 'a');
  older.lastScannedOffset = 4096;
  return older;
}

// Everything queued on the meta queue so far has run, and what it posted has been published.
inline void drainMeta(ModelTestEnvironment& env, AppModel& model) {
  auto reached = std::make_shared<std::atomic<bool>>(false);
  AppModelTestAccess::queues(model).meta.async([reached] { reached->store(true); });
  ASSERT_TRUE(env.pumpUntil([&] { return reached->load(); }));
  env.pump();
}

inline std::vector<std::int64_t> fileIndices(const AppModel& model) {
  std::vector<std::int64_t> out;
  for (const auto& file : model.files()) out.push_back(file->index);
  return out;
}

}  // namespace kestrune::testing
