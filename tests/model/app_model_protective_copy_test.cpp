// The protective copy through the model: a FAT32 card made by independent tools, served by the
// fake opener as a card, copied into a package in a folder that a fake disk topology places on
// another disk; paused, continued, refused, cancelled, listed, scanned like the card, and
// exported as a raw image.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "catalog/card_condition_text.hpp"
#include "copy_fixtures.hpp"
#include "model/app_model.hpp"
#include "platform/posix_operations.hpp"
#include "recovery/destination_probe.hpp"
#include "recovery/recovery_writer.hpp"
#include "recovery/sync_folder_detection.hpp"
#include "scan_fixtures.hpp"
#include "scan_steps.hpp"
#include "support/gate.hpp"
#include "support/model/app_model_test_access.hpp"
#include "support/scripted_reader.hpp"
#include "support/validated_destination_access.hpp"

namespace kestrune {
namespace {

using Access = AppModelTestAccess;
using namespace testing;
namespace fs = std::filesystem;
using T = AppModel::CopyTerminal;

// Hashes a whole file's bytes with sha256, so the card image, a package payload and an exported
// image can be compared by value.
std::string hashOfFile(const fs::path& path) { return sha256(fileBytes(path)); }

// Reads the package's whole payload in one read from offset 0 and hashes it. It returns an empty
// string when the package can't be opened or the read fails, so callers compare hashes without
// first checking the reader.
std::string payloadHash(const fs::path& url) {
  const auto reader = packageReader(url);
  if (!reader) return {};
  // The length is cast because read takes a signed count. The whole payload is read at once, which
  // suits the small test cards.
  auto bytes = reader->read(0, static_cast<std::int64_t>(reader->length()));
  return bytes ? sha256(*bytes) : std::string();
}

// Directory order is unspecified, so names are sorted. Tests mostly use this to check that a
// folder stayed empty or holds exactly one package.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A reader that reports another length, for a card too big to exist.
class ResizedReader final : public BlockReader {
 public:
  // Every call except length() goes to the inner reader. Reads still return the real image's
  // bytes, while anything that sizes the card sees the claimed length, up to values near 2^64.
  ResizedReader(std::shared_ptr<BlockReader> inner, std::uint64_t length) : inner_(std::move(inner)), length_(length) {}
  std::uint64_t length() const override { return length_; }
  BlockReadResult<Bytes> read(std::uint64_t at, std::int64_t count) override { return inner_->read(at, count); }
  std::optional<int> fileDescriptor() const override { return inner_->fileDescriptor(); }
  std::int64_t readAlignment() const override { return inner_->readAlignment(); }

 private:
  std::shared_ptr<BlockReader> inner_;
  std::uint64_t length_;
};

// Tests match these tails with ends_with. The condition text in the middle of a notice can then
// vary without breaking them.
const std::string kFinishedTail = "Choose Scan for Photos to look for photos in the copy.";
const std::string kContinueTail = "Choose Continue Copy with the same card connected to finish it.";

// Each test builds a FAT32 card image with external tools and is skipped when they are missing.
// makeModel must run before model or disk is used. The fixture's helpers serve the card or a copy
// through the fake opener, wait for a run to end, and pick out the selected copy.
class ProtectiveCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    card = makeScanCard(cardFolder);
    if (!card.available) GTEST_SKIP() << "mkfs.fat, mtools or ImageMagick is missing";
    // Computed once. Every finished payload and every exported image in these tests must hash to
    // this value.
    imageHash = hashOfFile(card.image);
    // The tests hold reads at a latch; the engine must not give up on them meanwhile.
    env.environment.protectiveCopyTuning.readTimeout = 30.0;
    // Uses the shared resolver member. The free-space test later sets the card's size on this same
    // object.
    placeFoldersOnAnotherDisk(env, resolver);
  }

  // A fresh model per call, with the card image offered and its identity kept in disk. Looping
  // tests call this once per row so rows don't share state.
  void makeModel() {
    model = env.makeModel();
    disk = offerImage(env, *model, card);
  }

  // Serves the card with its reads held at the returned latch halfway through it.
  auto holdReadsHalfway() {
    const auto latch = Gate::make();
    // For example, a 64 MiB card holds at byte 32 MiB. Only the one-byte range starting at hold is
    // scripted to block, so the copy makes real progress before it stops at the latch.
    const std::uint64_t hold = card.size / 2;
    // The factory captures the image path, hold and latch by value, so each reader it builds does
    // not depend on the fixture's locals.
    env.opener->serve(disk.id, [image = card.image, hold, latch] {
      auto scripted = ScriptedReader::make(imageReader(image));
      scripted->onRange(hold, hold + 1, ScriptedReader::Block{latch});
      return std::shared_ptr<BlockReader>(scripted);
    });
    return latch;
  }

  // The run is over and its outcome shown (or dropped).
  bool copyEnded() {
    // A zero timeout makes copyDrained a poll inside pumpUntil. The comma expression pumps once
    // more only after the wait succeeded, so a posted outcome is applied before the test reads it,
    // and the result is still true.
    return env.pumpUntil([&] {
      return !model->isCopying() && Access::copyDrained(*model, std::chrono::milliseconds(0));
    }) && (env.pump(), true);
  }

  std::optional<RemovableDisk> selectedCopy() const {
    // A selected card has no fileSource. Only a selected file source counts as a copy here, and
    // anything else gives nullopt.
    auto selected = model->selectedDisk();
    if (!selected || !selected->fileSource) return std::nullopt;
    return selected;
  }

  // A finished copy of the card in `out`, listed and selected.
  fs::path finishedCopy() {
    // EXPECT is used rather than ASSERT because this helper returns a value. On failure it returns
    // an empty path, and callers stop on that with ASSERT_FALSE(url.empty()).
    model->startProtectiveCopy(out.path());
    EXPECT_TRUE(copyEnded());
    const auto copy = selectedCopy();
    EXPECT_TRUE(copy.has_value()) << model->errorMessage().value_or("");
    return copy ? copy->fileSource->url : fs::path();
  }

  // The fake opener serves the selected copy through its package reader.
  void servePackage(const RemovableDisk& copy) {
    // A finished copy is a disk id of its own. Scans and exports open it through the fake opener,
    // so the opener must be taught to build its reader from the package's url.
    env.opener->serve(copy.id, [url = copy.fileSource->url] { return packageReader(url); });
  }

  TempDir cardFolder;
  TempDir out;
  ScanCard card;
  std::string imageHash;
  ModelTestEnvironment env;
  std::shared_ptr<MirroringIdentityResolver> resolver = std::make_shared<MirroringIdentityResolver>();
  std::shared_ptr<AppModel> model;
  RemovableDisk disk;
};

TEST_F(ProtectiveCopy, AFreshCopyIsFinishedListedSelectedAndScansLikeTheCard) {
  makeModel();
  EXPECT_TRUE(model->canMakeProtectiveCopy());
  model->startProtectiveCopy(out.path());
  // The stage turns to copying at once, before the opener has granted permission to read.
  EXPECT_EQ(model->stage(), AppModel::Stage::copying);
  EXPECT_EQ(model->copyStatusMessage(), "Waiting for permission to read the card…");
  ASSERT_TRUE(copyEnded());

  EXPECT_EQ(model->stage(), AppModel::Stage::picker);
  EXPECT_EQ(model->errorMessage(), std::nullopt);
  ASSERT_TRUE(model->pickerNotice().has_value());
  EXPECT_TRUE(model->pickerNotice()->starts_with("The protective copy is finished. ")) << *model->pickerNotice();
  EXPECT_TRUE(model->pickerNotice()->ends_with(kFinishedTail)) << *model->pickerNotice();
  EXPECT_FALSE(model->copyEngineRunning());
  EXPECT_FALSE(model->copyProgress().has_value());

  const auto copy = selectedCopy();
  ASSERT_TRUE(copy.has_value());
  ASSERT_TRUE(std::holds_alternative<FileSourceDescriptor::ProtectiveCopy>(copy->fileSource->kind));
  EXPECT_TRUE(copy->fileSource->copyIsFinished);
  // The package url is a resolved path, so the temporary folder is canonicalised before the
  // comparison.
  EXPECT_EQ(copy->fileSource->url.parent_path(), fs::canonical(out.path()));
  const std::string name = copy->fileSource->url.filename().string();
  // The package name starts with the card's name followed by -copy-, and ends with the package
  // extension.
  EXPECT_TRUE(name.starts_with("EOS_DIGITAL-copy-") && name.ends_with(".kestrunecopy")) << name;
  EXPECT_EQ(payloadHash(copy->fileSource->url), imageHash);
  EXPECT_TRUE(model->continueCopyCards().empty()) << "a finished copy is not continued";
  EXPECT_FALSE(model->canMakeProtectiveCopy()) << "a copy is not copied again";

  // The copy is scanned like the card and gives the same photos at the same places.
  servePackage(*copy);
  model->startScan();
  ASSERT_TRUE(env.pumpUntil([&] { return model->stage() == AppModel::Stage::results && !model->isScanning(); }))
      << model->statusMessage();
  const auto files = model->files().toVector();
  ASSERT_EQ(files.size(), card.photos.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i]->originalName, card.photos[i].name);
    // Equal device offsets show that the package keeps each byte at the card's own position.
    EXPECT_EQ(files[i]->deviceOffset, card.photos[i].offset);
  }
  ASSERT_TRUE(model->currentSourceMap().has_value());
  EXPECT_EQ(model->currentSourceMap()->totalBytes, card.size);
}

TEST_F(ProtectiveCopy, APausedCopyContinuesOnlyWithTheSameCard) {
  makeModel();
  const auto latch = holdReadsHalfway();
  // Another card of the same size and the same volume identifier, with other contents.
  const fs::path otherImage = cardFolder / "other.img";
  {
    Bytes bytes = fileBytes(card.image);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(~byte);
    std::ofstream(otherImage, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // The same size means the size check passes. Only the content comparison can refuse this card.
  const RemovableDisk other = testCard("sdc", card.size);
  env.opener->serve(other.id, [otherImage] { return imageReader(otherImage); });
  Access::setDisks(*model, {disk, other});
  // The original card stays selected, so the copy is taken from it and not from sdc.
  model->setSelectedDiskID(disk.id);

  model->startProtectiveCopy(out.path());
  // The engine has copied the first half and waits at the latch: the pause comes after real work.
  ASSERT_TRUE(env.pumpUntil([&] {
    return model->copyEngineRunning() && latch->waitForWaiting(1, std::chrono::milliseconds(1));
  })) << model->copyStatusMessage();
  EXPECT_EQ(model->copyStatusMessage(), "Copying the card…");
  model->pauseProtectiveCopy();
  EXPECT_TRUE(model->copyPauseRequested());
  EXPECT_EQ(model->copyStatusMessage(), "Pausing the copy at a safe point…");
  // Opening the latch lets the blocked read return, so the engine can reach its stopping point and
  // honour the pause.
  latch->open();
  ASSERT_TRUE(copyEnded());

  ASSERT_TRUE(model->pickerNotice().has_value());
  EXPECT_TRUE(model->pickerNotice()->starts_with("The protective copy is paused. ")) << *model->pickerNotice();
  EXPECT_TRUE(model->pickerNotice()->ends_with(kContinueTail));
  auto copy = selectedCopy();
  ASSERT_TRUE(copy.has_value());
  EXPECT_FALSE(copy->fileSource->copyIsFinished);
  std::vector<std::string> offered;
  for (const auto& c : model->continueCopyCards()) offered.push_back(c.id);
  // Both connected cards are offered. Contents are checked only once a continue actually runs.
  EXPECT_EQ(offered, (std::vector<std::string>{"sdb", "sdc"})) << "every connected card is offered";
  EXPECT_TRUE(model->canContinueProtectiveCopy());

  // sdc passes the size check but fails the content check. The copy stays selected and the paused
  // notice is cleared.
  model->continueProtectiveCopy("sdc");
  EXPECT_EQ(model->copyStatusMessage(), "Waiting for permission to read the card…");
  ASSERT_TRUE(copyEnded());
  EXPECT_EQ(model->errorMessage(), "This card's contents do not match the copy, so the copy was not continued.");
  EXPECT_EQ(model->pickerNotice(), std::nullopt);
  EXPECT_EQ(model->selectedDisk()->id, copy->id);

  // An id that matches no connected card starts nothing.
  model->continueProtectiveCopy("sdx");  // not connected
  EXPECT_FALSE(model->isCopying());

  // The card is served again without the latch, so this continue can run to the end.
  env.opener->serve(disk.id, imageReaders(card));
  model->continueProtectiveCopy("sdb");
  ASSERT_TRUE(copyEnded());
  ASSERT_TRUE(model->pickerNotice().has_value()) << model->errorMessage().value_or("");
  EXPECT_TRUE(model->pickerNotice()->ends_with(kFinishedTail));
  EXPECT_EQ(model->errorMessage(), std::nullopt);
  copy = selectedCopy();
  ASSERT_TRUE(copy.has_value());
  EXPECT_TRUE(copy->fileSource->copyIsFinished);
  EXPECT_EQ(payloadHash(copy->fileSource->url), imageHash);
  // Only one file source remains, so continuing did not list the package a second time.
  EXPECT_EQ(model->fileSources().size(), 1U) << "the continued copy replaced its own entry";
}

TEST_F(ProtectiveCopy, ACancelReplacesAPauseAndKeepsThePackageForContinuing) {
  makeModel();
  const auto latch = holdReadsHalfway();
  model->startProtectiveCopy(out.path());
  ASSERT_TRUE(env.pumpUntil(
      [&] { return model->copyEngineRunning() && latch->waitForWaiting(1, std::chrono::milliseconds(1)); }));
  model->pauseProtectiveCopy();
  // A cancel after a pause replaces it in the copy control.
  model->cancelProtectiveCopy();
  EXPECT_EQ(Access::copyControl(*model)->stop(), AppModel::CopyControl::StopKind::cancel);
  EXPECT_EQ(model->copyStatusMessage(), "Stopping the copy at a safe point…");
  // A pause after a cancel doesn't downgrade the cancel back to a pause.
  model->pauseProtectiveCopy();  // a pending cancel stays
  EXPECT_EQ(Access::copyControl(*model)->stop(), AppModel::CopyControl::StopKind::cancel);
  // Neither request ends the run by itself. The stage stays copying until the engine stops.
  EXPECT_EQ(model->stage(), AppModel::Stage::copying) << "the engine stops at its own safe point";
  latch->open();
  ASSERT_TRUE(copyEnded());

  ASSERT_TRUE(model->pickerNotice().has_value());
  // A cancelled run keeps its package and offers to continue, but its notice differs from a
  // pause's.
  EXPECT_TRUE(model->pickerNotice()->starts_with("The copy was stopped. Everything copied so far is kept. "));
  EXPECT_TRUE(model->pickerNotice()->ends_with(kContinueTail));
  const auto copy = selectedCopy();
  ASSERT_TRUE(copy.has_value());
  EXPECT_FALSE(copy->fileSource->copyIsFinished);
}

TEST_F(ProtectiveCopy, BeforeTheEnginePauseIsIgnoredAndGoingBackLeavesAtOnceWithoutATrace) {
  makeModel();
  const auto consent = Gate::make();
  // The opener blocks at this gate before granting access, the way a permission prompt would.
  env.opener->holdAt(consent);
  model->startProtectiveCopy(out.path());
  ASSERT_TRUE(env.pumpUntil([&] { return consent->waitForWaiting(1, std::chrono::milliseconds(1)); }));

  // Before the engine runs, a pause is dropped: no stop is recorded and the status text stays the
  // same.
  model->pauseProtectiveCopy();
  EXPECT_FALSE(model->copyPauseRequested());
  EXPECT_EQ(Access::copyControl(*model)->stop(), std::nullopt);
  EXPECT_EQ(model->copyStatusMessage(), "Waiting for permission to read the card…");

  // The generation is captured so the test can check that backToPicker ended it.
  const MediaGeneration generation = model->currentGeneration();
  model->backToPicker();  // asks the copy to cancel, nothing else
  EXPECT_EQ(model->stage(), AppModel::Stage::picker);
  EXPECT_FALSE(model->isCopying());
  EXPECT_FALSE(model->mediaIO()->isCurrent(generation));
  EXPECT_EQ(model->pickerNotice(), std::nullopt);
  EXPECT_EQ(model->errorMessage(), std::nullopt);

  // Once consent is given, the late run belongs to an ended generation. It leaves no notice, no
  // error, no listed source and no package file.
  consent->open();
  ASSERT_TRUE(copyEnded());
  EXPECT_EQ(model->pickerNotice(), std::nullopt);
  EXPECT_EQ(model->errorMessage(), std::nullopt);
  EXPECT_TRUE(model->fileSources().empty());
  EXPECT_TRUE(entries(out.path()).empty()) << "no package was made";
}

TEST_F(ProtectiveCopy, TooLittleFreeSpaceRefusesBeforeAnythingIsMadeAndTheNeedSaturates) {
  struct Case {
    const char* name;
    std::uint64_t cardLength;  // as the opener proves it
    std::uint64_t free;
    std::uint64_t needed;
  };
  const Case cases[] = {
      {"card plus 16 MiB", 0, 0, 0},  // filled in below from the card
      {"a card near 2^64", std::numeric_limits<std::uint64_t>::max() - 5, std::numeric_limits<std::uint64_t>::max() - 1,
       std::numeric_limits<std::uint64_t>::max()},
  };
  for (Case row : cases) {
    SCOPED_TRACE(row.name);
    if (row.cardLength == 0) {
      row.cardLength = card.size;
      row.needed = card.size + 16'777'216;
      row.free = row.needed - 1;
    }
    // The free-space hook ignores its int argument and reports the row's value for any folder.
    env.environment.freeSpace = [free = row.free](int) { return std::optional<std::uint64_t>(free); };
    makeModel();
    // The card's reader claims the row's length while reading the real image.
    env.opener->serve(disk.id, [image = card.image, length = row.cardLength] {
      return std::shared_ptr<BlockReader>(std::make_shared<ResizedReader>(imageReader(image), length));
    });
    // The resolver is given the same length, so both places that report the card's size agree on
    // the row's value.
    resolver->setSize(disk.id, row.cardLength);
    model->startProtectiveCopy(out.path());
    ASSERT_TRUE(copyEnded());
    // The expected error is built here so its description text can be compared word for word.
    const AppModel::ProtectiveCopyFlowError error(AppModel::ProtectiveCopyFlowError::NotEnoughSpace{row.needed});
    EXPECT_TRUE(error.description().starts_with("There is not enough free space in that folder. This needs "));
    EXPECT_EQ(model->errorMessage(), "The protective copy was not started. " + error.description());
    EXPECT_TRUE(entries(out.path()).empty());
    EXPECT_TRUE(model->fileSources().empty());
  }
}

// Each ending of a run as the user sees it.
TEST_F(ProtectiveCopy, EveryOutcomeShowsItsNoticeOrError) {
  // One package to list, made directly in the folder.
  auto resolved = DestinationIdentityResolver(std::make_shared<LiveDestinationDirectoryOpener>(), env.topology,
                                              testing::everyFolderOnDisk("sdy"))
                      .resolve(out.path());
  // The folder resolves to disk sdy, which lets a package be created there directly without
  // running a copy.
  ASSERT_TRUE(resolved.has_value());
  const auto destination = ValidatedRecoveryDestinationTestAccess::make(std::move(*resolved));
  ProtectiveCopyManifest manifest;
  manifest.copyID = Uuid::random();
  manifest.createdAt = std::chrono::system_clock::now();
  manifest.sourceMediaName = "Card";
  manifest.sourceSizeBytes = 1 << 20;
  auto created = ProtectiveCopyPackage::create(destination, "Card-copy-20260101-0000.kestrunecopy", manifest);
  ASSERT_TRUE(created.has_value());
  const auto package = *created;
  // A freshly created package's map gives the summary, and its condition text fills the expected
  // notices below.
  const ProtectiveCopyConditionSummary summary = package->currentMap().summary();
  const std::string condition = CardConditionText::describe(summary);
  const ProtectiveCopyError stalled(ProtectiveCopyError::SourceStalled{});
  const ProtectiveCopyError writeFailed(ProtectiveCopyError::WriteFailed{"No space left on device"});
  const AppModel::CopyRunError space(
      AppModel::ProtectiveCopyFlowError(AppModel::ProtectiveCopyFlowError::NotEnoughSpace{1000}));
  using Stop = AppModel::CopyControl::StopKind;

  struct Row {
    const char* name;
    T terminal;
    std::optional<Stop> stop;
    std::optional<std::string> notice;
    std::optional<std::string> error;
  };
  // There is one row per terminal kind, with pause and cancel kept apart by the stop kind. In each
  // row either a notice or an error is expected, or neither for an abandoned run.
  const Row rows[] = {
      {"consent refused", T{T::FailedBeforeCopy{SourceOpenError(BlockReaderError::authorizationCancelled())}},
       std::nullopt, std::nullopt, "Administrator permission was not granted."},
      {"failed before copying", T{T::FailedBeforeCopy{space}}, std::nullopt, std::nullopt,
       "The protective copy was not started. " + space.description()},
      {"resume refused", T{T::ResumeRefused{ProtectiveCopyEngine::ResumeCheck::sizeMismatch}}, std::nullopt,
       std::nullopt, "This card is not the same size as the card that was copied, so the copy was not continued."},
      {"completed", T{T::Finished{ProtectiveCopyEngine::Completed{summary}, package}}, std::nullopt,
       "The protective copy is finished. " + condition + " " + kFinishedTail, std::nullopt},
      {"stopped by cancel", T{T::Finished{ProtectiveCopyEngine::Paused{summary}, package}}, Stop::cancel,
       "The copy was stopped. Everything copied so far is kept. " + condition + " " + kContinueTail, std::nullopt},
      {"paused", T{T::Finished{ProtectiveCopyEngine::Paused{summary}, package}}, Stop::pause,
       "The protective copy is paused. " + condition + " " + kContinueTail, std::nullopt},
      {"card stopped answering", T{T::StoppedKeepingPackage{stalled, package}}, std::nullopt,
       "Everything copied so far is saved. " + stalled.description(), std::nullopt},
      {"engine failed", T{T::FailedWithPackage{writeFailed, package}}, std::nullopt, std::nullopt,
       "The copy stopped, and it may be incomplete. " + writeFailed.description()},
      {"abandoned", T{T::Abandoned{}}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    makeModel();
    // Puts the model in the state of a live run: a generation, the copying stage, running flags, a
    // stop kind, an active token, and an old notice and error. Every row must replace or clear all
    // of these.
    const auto generation = Access::beginMediaGeneration(*model);
    ASSERT_TRUE(generation.has_value());
    Access::setStage(*model, AppModel::Stage::copying);
    Access::setIsCopying(*model, true);
    Access::setCopyEngineRunning(*model, true);
    Access::copyControl(*model)->setStop(row.stop);
    const auto token = std::make_shared<const AppModel::CopyOperationToken>();
    Access::activeCopyOperation(*model) = token;
    Access::setPickerNotice(*model, "an older notice");
    Access::setErrorMessage(*model, "an older error");

    // The terminal is applied with the current generation and token, so it counts as the outcome
    // of the active run.
    Access::applyCopyTerminal(*model, row.terminal, *generation, token);
    EXPECT_EQ(model->pickerNotice(), row.notice);
    EXPECT_EQ(model->errorMessage(), row.error);
    EXPECT_EQ(model->stage(), AppModel::Stage::picker);
    EXPECT_FALSE(model->isCopying());
    EXPECT_FALSE(model->copyEngineRunning());
    EXPECT_EQ(Access::copyControl(*model)->stop(), std::nullopt);
    EXPECT_EQ(Access::activeCopyOperation(*model), nullptr);
    EXPECT_FALSE(model->mediaIO()->isCurrent(*generation));
    // Only terminals that carry a package list it, and that package becomes the selection. The
    // other rows list nothing.
    const bool listed = row.terminal.package() != nullptr;
    EXPECT_EQ(model->fileSources().size(), listed ? 1U : 0U);
    if (listed) {
      EXPECT_EQ(model->selectedDisk()->id, model->fileSources().front().id);
    }
  }
}

TEST_F(ProtectiveCopy, AnOutcomeNoLongerCurrentOnlyListsItsPackageUnselected) {
  auto resolved = DestinationIdentityResolver(std::make_shared<LiveDestinationDirectoryOpener>(), env.topology,
                                              testing::everyFolderOnDisk("sdy"))
                      .resolve(out.path());
  ASSERT_TRUE(resolved.has_value());
  ProtectiveCopyManifest manifest;
  manifest.copyID = Uuid::random();
  manifest.sourceMediaName = "Card";
  manifest.sourceSizeBytes = 1 << 20;
  auto package = ProtectiveCopyPackage::create(ValidatedRecoveryDestinationTestAccess::make(std::move(*resolved)),
                                               "Card-copy-20260101-0000.kestrunecopy", manifest);
  ASSERT_TRUE(package.has_value());
  // The outcome of a finished run, applied below while its run is no longer current.
  const T finished{T::Finished{ProtectiveCopyEngine::Completed{}, *package}};

  enum class Staleness { withdrawnToken, endedGeneration, quitting };
  for (const Staleness staleness : {Staleness::withdrawnToken, Staleness::endedGeneration, Staleness::quitting}) {
    SCOPED_TRACE(static_cast<int>(staleness));
    makeModel();
    const auto generation = Access::beginMediaGeneration(*model);
    ASSERT_TRUE(generation.has_value());
    Access::setIsCopying(*model, true);
    const auto token = std::make_shared<const AppModel::CopyOperationToken>();
    Access::activeCopyOperation(*model) = token;
    switch (staleness) {
      case Staleness::withdrawnToken:
        // The run's token is withdrawn while the generation is still current.
        Access::activeCopyOperation(*model) = nullptr;
        break;
      case Staleness::endedGeneration:
        // The session was ended and a newer one is on screen.
        ASSERT_TRUE(Access::beginMediaGeneration(*model).has_value());
        Access::setStage(*model, AppModel::Stage::scanning);
        break;
      case Staleness::quitting:
        // With termination preparation started, the outcome must not change the stage or the
        // notices.
        Access::terminationPreparationStarted(*model) = true;
        Access::setStage(*model, AppModel::Stage::copying);
        break;
    }
    Access::setPickerNotice(*model, "the current notice");
    // The generation and token passed are the ones captured before the staleness was set up.
    Access::applyCopyTerminal(*model, finished, *generation, token);
    EXPECT_EQ(model->pickerNotice(), "the current notice");
    EXPECT_EQ(model->errorMessage(), std::nullopt);
    // The card stays selected in every case. A stale outcome never selects its package.
    EXPECT_EQ(model->selectedDisk()->id, disk.id) << "nothing selected";
    // The package is listed unless the app is quitting.
    EXPECT_EQ(model->fileSources().size(), staleness == Staleness::quitting ? 0U : 1U);
    if (staleness == Staleness::endedGeneration) {
      EXPECT_EQ(model->stage(), AppModel::Stage::scanning);
      EXPECT_FALSE(model->isCopying()) << "the run is over";
    }
    if (staleness == Staleness::quitting) {
      EXPECT_EQ(model->stage(), AppModel::Stage::copying);
      EXPECT_FALSE(model->isCopying());
    }
  }
}

TEST_F(ProtectiveCopy, QuittingPausesARunningCopyWithoutAWord) {
  makeModel();
  const auto latch = holdReadsHalfway();
  model->startProtectiveCopy(out.path());
  ASSERT_TRUE(env.pumpUntil(
      [&] { return model->copyEngineRunning() && latch->waitForWaiting(1, std::chrono::milliseconds(1)); }));
  // Marks termination as started before asking for the pause, as quitting would.
  Access::terminationPreparationStarted(*model) = true;
  Access::pauseProtectiveCopyForTermination(*model);
  EXPECT_EQ(Access::copyControl(*model)->stop(), AppModel::CopyControl::StopKind::pause);
  latch->open();
  ASSERT_TRUE(copyEnded());
  // While quitting, the stage is left unchanged and no notice is shown.
  EXPECT_EQ(model->stage(), AppModel::Stage::copying) << "the stage stays as quitting left it";
  EXPECT_EQ(model->pickerNotice(), std::nullopt);
  EXPECT_FALSE(model->isCopying());
  // The paused package remains in the folder as its only entry.
  EXPECT_EQ(entries(out.path()).size(), 1U) << "the package stays on disk";
}

TEST_F(ProtectiveCopy, ExportingTwiceTakesTheNextNameAndACancelLeavesNoFile) {
  makeModel();
  // A card can't be exported. Only a copy is an export source.
  EXPECT_EQ(model->rawImageExportSource(), std::nullopt) << "a card is not exported";
  const fs::path url = finishedCopy();
  ASSERT_FALSE(url.empty());
  const auto copy = *selectedCopy();
  servePackage(copy);
  ASSERT_TRUE(model->canExportRawImage());
  // The panel's safety opens the copy where it checks a folder, never on the main thread.
  const int opensBefore = env.opener->openCalls();
  // Getting the safety object does not open the copy. Only its folder check does.
  const auto safety = model->rawImageExportFolderSafety();
  ASSERT_TRUE(safety.has_value());
  EXPECT_EQ(env.opener->openCalls(), opensBefore) << "the copy was opened on the main thread";
  TempDir checked;
  const DestinationIdentityResolver panelResolver(std::make_shared<LiveDestinationDirectoryOpener>(), env.topology,
                                                  testing::everyFolderOnDisk("sdy"));
  // The check runs on its own thread, with a resolver that places the chosen folder on disk sdy.
  std::thread panel([&] { EXPECT_TRUE(safety->canCreateDirectory(checked.path(), panelResolver)); });
  panel.join();
  EXPECT_GT(env.opener->openCalls(), opensBefore) << "the check itself opens the copy";

  TempDir images;
  const std::string stem = url.stem().string();
  // A second export into the same folder keeps the first file and takes the name with a -2 suffix.
  for (const std::string& expected : {stem + ".img", stem + "-2.img"}) {
    model->exportRawImage(images.path());
    EXPECT_TRUE(model->isExportingImage());
    EXPECT_FALSE(model->canExportRawImage());
    ASSERT_TRUE(env.pumpUntil([&] { return !model->isExportingImage(); }));
    EXPECT_EQ(model->pickerNotice(), "Saved the raw image as " + expected + ".") << model->errorMessage().value_or("");
    // A finished export reports its fraction as exactly 1.0.
    EXPECT_EQ(model->imageExportFraction(), 1.0);
    EXPECT_EQ(hashOfFile(images / expected), imageHash);
  }

  // A cancel while the image is being written removes what was written.
  auto token = std::make_shared<std::shared_ptr<AppModel::CancellationToken>>();
  auto tokenLock = std::make_shared<std::mutex>();
  env.environment.freeSpace = [token, tokenLock](int) {
    std::lock_guard lock(*tokenLock);
    if (*token) (*token)->cancel();
    return std::optional<std::uint64_t>();
  };
  makeModel();
  model->setSelectedDiskID(std::nullopt);
  // The new model lists the copy as both a file source and a disk, so it can be selected for
  // export without copying again.
  Access::setFileSources(*model, {copy});
  Access::setDisks(*model, {disk, copy});
  model->setSelectedDiskID(copy.id);
  TempDir cancelled;
  model->exportRawImage(cancelled.path());
  {
    std::lock_guard lock(*tokenLock);
    *token = model->imageExportCancellation();
  }
  ASSERT_TRUE(env.pumpUntil([&] { return !model->isExportingImage(); }));
  EXPECT_EQ(model->pickerNotice(), "The image export was cancelled. Nothing was saved.");
  // A cancelled export removes what it had written and leaves the folder empty.
  EXPECT_TRUE(entries(cancelled.path()).empty());
}

TEST_F(ProtectiveCopy, ACopyWhoseNameCleansToNothingExportsUnderTheFallbackName) {
  makeModel();
  const fs::path url = finishedCopy();
  ASSERT_FALSE(url.empty());
  // The renamed stem is one that name cleaning reduces to nothing, so the export must fall back to
  // a fixed name.
  const fs::path renamed = out / "\xC3\xA9\xC3\xA9.kestrunecopy";  // "éé"
  fs::rename(url, renamed);
  // Opening the renamed package is awaited until it is selected under its new url.
  model->openImageOrCopy(renamed);
  ASSERT_TRUE(env.pumpUntil([&] {
    const auto selected = selectedCopy();
    return selected && selected->fileSource->url == renamed;
  })) << model->pickerNotice().value_or("");
  servePackage(*selectedCopy());

  TempDir images;
  model->exportRawImage(images.path());
  ASSERT_TRUE(env.pumpUntil([&] { return !model->isExportingImage(); }));
  EXPECT_EQ(model->pickerNotice(), "Saved the raw image as Protective-copy.img.") << model->errorMessage().value_or("");
  EXPECT_EQ(hashOfFile(images / "Protective-copy.img"), imageHash);
}

TEST_F(ProtectiveCopy, AnExportFolderOnTheSourcesDiskIsRefused) {
  makeModel();
  const fs::path url = finishedCopy();
  ASSERT_FALSE(url.empty());
  servePackage(*selectedCopy());
  // The fake opener places a copy on disk sdz: put the folders there too.
  DiskTopologyRecord whole{.deviceIdentifier = "sdz",
                           .isWholeDisk = true,
                           .parentWholeDiskIdentifier = "sdz",
                           .backing = DiskTopologyRecord::Backing::physical};
  DiskTopologyRecord partition{.deviceIdentifier = "sdy1",
                               .isWholeDisk = false,
                               .parentWholeDiskIdentifier = "sdz",
                               .backing = DiskTopologyRecord::Backing::physical};
  for (const char* name : {"sdz", "/dev/sdz"}) env.topology->setRecord(name, whole);
  for (const char* name : {"sdy1", "/dev/sdy1"}) env.topology->setRecord(name, partition);

  const auto safety = model->rawImageExportFolderSafety();
  ASSERT_TRUE(safety.has_value());
  TempDir images;
  const DestinationIdentityResolver panelResolver(std::make_shared<LiveDestinationDirectoryOpener>(), env.topology,
                                                  testing::everyFolderOnDisk("sdy"));
  // The folder panel's check refuses the folder before any export starts.
  EXPECT_FALSE(safety->canCreateDirectory(images.path(), panelResolver)) << "the panel refuses it at the picker too";
  // The export itself refuses the folder as well, with the same rule, and writes nothing.
  model->exportRawImage(images.path());
  ASSERT_TRUE(env.pumpUntil([&] { return !model->isExportingImage(); }));
  EXPECT_EQ(model->errorMessage(),
            "The raw image could not be saved. "
            "Choose a destination on a different physical disk from the card being recovered.");
  EXPECT_TRUE(entries(images.path()).empty());
}

TEST_F(ProtectiveCopy, FromTheResultsOfTheCopyTheExportIsShownThereAndGoingBackDropsIt) {
  // The export may be held where it asks for free space, after the folder was validated.
  auto hold = std::make_shared<std::shared_ptr<Gate>>();
  auto holdLock = std::make_shared<std::mutex>();
  // The hook passes through the gate only when one is set. The first export below runs without
  // waiting.
  env.environment.freeSpace = [hold, holdLock](int) {
    std::shared_ptr<Gate> gate;
    {
      std::lock_guard lock(*holdLock);
      gate = *hold;
    }
    if (gate) gate->pass();
    return std::optional<std::uint64_t>();
  };
  makeModel();
  const fs::path url = finishedCopy();
  ASSERT_FALSE(url.empty());
  servePackage(*selectedCopy());
  model->startScan();
  ASSERT_TRUE(env.pumpUntil([&] { return model->stage() == AppModel::Stage::results && !model->isScanning(); }));
  // From the results, the export source is the copy that was scanned.
  ASSERT_TRUE(model->rawImageExportSource().has_value());
  EXPECT_EQ(model->rawImageExportSource()->id, model->selectedDisk()->id);
  EXPECT_TRUE(model->rawImageExportFolderSafety().has_value());

  TempDir images;
  model->exportRawImage(images.path());
  ASSERT_TRUE(env.pumpUntil([&] { return !model->isExportingImage(); }));
  // The outcome is shown in the results' message, not as the picker's notice.
  EXPECT_EQ(model->imageExportMessage(), "Saved the raw image as " + url.stem().string() + ".img.");
  EXPECT_FALSE(model->imageExportIsError());
  EXPECT_EQ(model->pickerNotice(), std::nullopt) << "the picker's notice is not the results' message";
  EXPECT_EQ(hashOfFile(images / (url.stem().string() + ".img")), imageHash);

  // The gate is set only now, so the second export stops at its free-space step after its folder
  // was validated.
  const auto gate = Gate::make();
  {
    std::lock_guard lock(*holdLock);
    *hold = gate;
  }
  TempDir second;
  model->exportRawImage(second.path());
  // Going back happens while the export is held inside the run.
  ASSERT_TRUE(env.pumpUntil([&] { return gate->waitForWaiting(1, std::chrono::milliseconds(1)); }));
  model->backToPicker();
  // Going back clears the results' export message at once.
  EXPECT_EQ(model->imageExportMessage(), std::nullopt);
  gate->open();
  ASSERT_TRUE(env.pumpUntil([&] { return !model->isExportingImage(); }));
  // The held export finishes in an ended session. Its outcome is dropped and the folder holds no
  // image.
  EXPECT_EQ(model->imageExportMessage(), std::nullopt) << "the outcome of an ended session is dropped";
  EXPECT_EQ(model->pickerNotice(), std::nullopt);
  EXPECT_EQ(model->errorMessage(), std::nullopt);
  EXPECT_TRUE(entries(second.path()).empty());
}

}  // namespace
}  // namespace kestrune
