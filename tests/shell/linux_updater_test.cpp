/*
 * Tests the Linux self-update engine end to end, under the real coordinator and work state. A feed
 * and its detached signature are served from memory, offers are answered through scripted prompts,
 * and archives are downloaded, checked against their signature, unpacked into a staged folder and
 * swapped in by repointing the `current` symlink. Each test builds an Engine fixture, arranges
 * routes or injected installer operations, calls start(), and then drives everything by pumping
 * the manual main executor or advancing its clock. The failure tests share expectCleanFailure,
 * which requires exactly one cycle end with the expected error and build 56 left as it was. Later
 * tests replace syncfs, renameat and the background runner to model hangs, failed swaps and a
 * restart that rereads the settings file.
 */
#include "shell/linux_updater.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/blocking_rule.hpp"
#include "shell/app_update_coordinator.hpp"
#include "support/gate.hpp"
#include "support/recording_diagnostics.hpp"
#include "support/temp_dir.hpp"
#include "update_test_support.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ArchiveEntry;
using C = AppUpdateCoordinator;

// The signature lives next to the feed at the same address plus ".sig". publishFeed serves both,
// and tests tamper with either route by these two keys.
const std::string kFeedURL = AppUpdatePolicy::feedURL();
const std::string kSignatureURL = AppUpdatePolicy::feedURL() + ".sig";

// Builds one release element whose version is "1.<build>.0", so build 58 yields "1.58.0" as the
// first test expects. The notes hold an escaped ampersand, which the parser must turn back into
// "&". `extra` is spliced into the release tag's attributes.
std::string releaseXML(const std::string& build, const std::string& url, std::uint64_t length,
                       const std::string& signature, const std::string& extra = "") {
  return "  <release build=\"" + build + "\" version=\"1." + build + ".0\"" + extra + ">\n    <notes>Build " + build +
         " fixes things &amp; more.</notes>\n    <archive url=\"" + url + "\" length=\"" + std::to_string(length) +
         "\" signature=\"" + signature + "\"/>\n  </release>\n";
}

// Wraps the given release elements in an appcast carrying the product and channel attributes the
// engine accepts. An empty vector yields a valid feed with no releases, which the scheduled-check
// test uses.
std::string feedXML(const std::vector<std::string>& releases) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<appcast product=\"the-kestrune\" channel=\"stable\">\n";
  for (const auto& r : releases) xml += r;
  return xml + "</appcast>\n";
}

// Reads the whole file as text. A missing file gives an empty string, because the stream simply
// fails.
std::string readText(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The engine under the real coordinator and work state, in a temporary home folder where build
// 56 is installed, with a feed and installers served from memory. Work handed to "the
// background" runs on the pumped main thread, so every step happens in a known order.
struct Engine {
  // Temporary folder that acts as the home root; the installation layout, the settings file and
  // build 56 all live under it.
  testing::TempDir home;
  // Signs the feed and every published archive, and its public key goes into the bundle settings,
  // so only its signatures verify.
  testing::TestKeyPair key;
  // A second key whose public half is never configured, used to produce signatures that must be
  // refused.
  testing::TestKeyPair otherKey;
  // Nothing posted here runs until the test calls pump(), runPending() or advance(), which is what
  // makes every step's order known.
  std::shared_ptr<ManualMainExecutor> main = std::make_shared<ManualMainExecutor>();
  std::shared_ptr<KestruneUpdateWorkState> work = KestruneUpdateWorkState::make(main);
  std::shared_ptr<testing::MemoryTransport> transport = std::make_shared<testing::MemoryTransport>();
  std::shared_ptr<testing::ScriptedPrompts> prompts = std::make_shared<testing::ScriptedPrompts>();
  // Sits between the engine and the coordinator as the engine's delegate, recording each call and
  // every cycle end before passing them on to its target.
  std::shared_ptr<testing::RecordingDelegate> recorder = std::make_shared<testing::RecordingDelegate>();
  std::shared_ptr<testing::RecordingDiagnostics> diagnostics = std::make_shared<testing::RecordingDiagnostics>();
  std::shared_ptr<KeyValueStore> settings;
  UpdateInstallationLayout layout;
  LinuxUpdater::Environment environment;
  std::shared_ptr<C> coordinator;
  std::shared_ptr<LinuxUpdater> engine;
  // Launcher paths handed to relaunch, in order; an empty vector means no relaunch was attempted.
  std::vector<fs::path> relaunched;
  int quits = 0;
  // What the first lifecycle hook reports to the work state; no test here sets it, so it stays
  // false.
  bool busy = false;
  // Returned to the coordinator when it asks whether the installation is managed by the system;
  // true stops the engine from being made.
  bool managedBySystem = false;
  // Wall-clock time the engine reads, kept apart from the executor's clock so tests can move each
  // on its own; the scheduled-check test moves both.
  std::chrono::system_clock::time_point wallNow = std::chrono::system_clock::time_point(std::chrono::hours(480000));

  Engine() {
    layout = {home / "lib" / "thekestrune", home / "bin", home / "share" / "applications"};
    // Installs build 56 as a small script at versions/56/bin, the shape the engine expects of an
    // installed build.
    fs::create_directories(layout.versions() / "56" / "bin");
    std::ofstream(layout.versions() / "56" / "bin" / "thekestrune") << "#!/bin/sh\necho build 56\n";
    // The link text is relative, which is why currentTarget() compares against the string
    // "versions/56" rather than an absolute path.
    fs::create_directory_symlink("versions/56", layout.current());
    settings = KeyValueStore::openWritingBehind(home / "defaults.json");
    // Automatic checks start off, so start() schedules no request and only explicit checks reach
    // the transport.
    settings->setBoolean(LinuxUpdater::kAutomaticChecksKey, false);
    work->setLifecycleHooks({[this] { return busy; }, [] { return true; }, [] {}});

    environment.main = main;
    // Background work runs in the order it was handed over, when the test pumps, but on a thread
    // of its own: the main thread may not block in the installer's durable writes.
    environment.runInBackground = [m = main](Task task) {
      // The task is joined inside the posted step, so pump() does not go on to the next task until
      // the background thread has finished.
      m->post([task = std::move(task)] { std::thread(task).join(); });
    };
    environment.transport = transport;
    environment.settings = settings;
    environment.prompts = prompts;
    environment.workState = work;
    environment.bundle = bundle();
    environment.layout = layout;
    // Offers must carry a build above this number, and a value that is not a number makes the
    // engine refuse to start.
    environment.runningBuild = "56";
    // Shows up in the user agent of each request and in the "up to date" prompt.
    environment.runningVersion = "1.3.0";
    // Succeeds by default; one test swaps in a relaunch that returns false.
    environment.relaunch = [this](const fs::path& launcher) {
      relaunched.push_back(launcher);
      return true;
    };
    environment.requestQuit = [this] { ++quits; };
    environment.now = [this] { return wallNow; };
    environment.diagnostics = diagnostics;
  }

  // Bundle settings: feed address, public key, a signed feed required, verification before
  // extraction, and a failure expiry of zero. Both the coordinator and the engine get a copy, so a
  // test can change the engine's copy alone.
  UpdateBundleSettings bundle() const {
    return {{std::string(AppUpdatePolicy::kFeedURLKey), kFeedURL},
            {std::string(AppUpdatePolicy::kPublicKeyKey), key.publicKeyBase64()},
            {std::string(AppUpdatePolicy::kRequireSignedFeedKey), true},
            {std::string(AppUpdatePolicy::kVerifyBeforeExtractionKey), true},
            {std::string(AppUpdatePolicy::kFailureExpiryKey), 0.0}};
  }

  // Tests change `environment` before calling this, since the engine is built from it only when
  // the coordinator calls makeUpdater.
  void start() {
    C::Environment c;
    c.main = main;
    // The coordinator runs on the executor's clock, while the engine's `now` reads wallNow.
    c.now = [this] { return main->clock().now(); };
    c.workState = work;
    c.bundle = bundle();
    c.installationIsManagedBySystem = [this] { return managedBySystem; };
    // The recorder is handed the coordinator's delegate as its target and is then given to the
    // engine as the engine's delegate, so each delegate call passes through it.
    c.makeUpdater = [this](std::weak_ptr<UpdaterDelegate> delegate) -> std::shared_ptr<Updater> {
      recorder->target = std::move(delegate);
      engine = LinuxUpdater::make(environment, recorder);
      return engine;
    };
    c.diagnostics = diagnostics;
    coordinator = C::make(std::move(c));
    coordinator->start();
    // Runs whatever start() posted, such as settings reads and any scheduling, before the test
    // goes on.
    pump();
  }

  void pump() {
    // Runs rounds until a round finds nothing pending, with a cap of 50 rounds so that a task
    // which keeps reposting cannot loop forever.
    for (int i = 0; i < 50 && main->runPending() > 0; ++i) {
    }
  }

  // Serves the feed, signed by `signer` (the build's key unless given), and its signature.
  void publishFeed(const std::string& xml, const testing::TestKeyPair* signer = nullptr) {
    // The signature covers these exact bytes, so any later change to the served body invalidates
    // it.
    const Bytes bytes = testing::bytesOf(xml);
    transport->routes[kFeedURL] = {200, std::nullopt, bytes};
    transport->routes[kSignatureURL] = {200, std::nullopt,
                                        testing::bytesOf((signer ? *signer : key).sign(bytes) + "\n")};
  }
  // Serves an installer for `build` at its policy address and returns its release entry.
  std::string publishInstaller(const std::string& build, const Bytes& archive) {
    // Dereferences the optional, relying on the policy having an installer address for every build
    // the tests use.
    const std::string url = *AppUpdatePolicy::installerURL(build);
    transport->routes[url] = {200, std::nullopt, archive};
    // The length and the signature come from the same bytes that are served, so a test that later
    // alters the route body creates a mismatch on purpose.
    return releaseXML(build, url, archive.size(), key.sign(archive));
  }

  void checkAndInstall() {
    coordinator->checkForUpdates();
    pump();
    // A fatal assertion here only leaves this helper; the calling test goes on and fails at its
    // own checks.
    ASSERT_TRUE(prompts->offerAnswer);
    prompts->offerAnswer(UpdateOfferAnswer::install);
    pump();
  }

  std::string currentTarget() const { return fs::read_symlink(layout.current()).string(); }
  // A build counts as present in any of its three forms: final, half unpacked (.partial) or staged
  // (.staged).
  bool anythingOf(const std::string& build) const {
    return fs::exists(layout.versions() / build) || fs::exists(layout.versions() / (build + ".partial")) ||
           fs::exists(layout.versions() / (build + ".staged"));
  }
};

TEST(LinuxUpdaterFeed, AValidFeedOffersTheNewestBuildAfterTheRunningOne) {
  Engine e;
  const Bytes archive = testing::installerArchive("58");
  // The releases are listed out of order (57, 58, 55), so the offer of 58 shows that the highest
  // build is chosen, not the first or the last.
  e.publishFeed(feedXML({e.publishInstaller("57", testing::installerArchive("57")), e.publishInstaller("58", archive),
                         e.publishInstaller("55", testing::installerArchive("55"))}));
  e.start();
  e.coordinator->checkForUpdates();
  e.pump();
  ASSERT_EQ(e.prompts->shown, (std::vector<std::string>{"offer 58"}));
  EXPECT_EQ(e.prompts->lastOffer->displayVersion, "1.58.0");
  EXPECT_EQ(e.prompts->lastOffer->releaseNotes, "Build 58 fixes things & more.");
  EXPECT_EQ(e.prompts->lastOffer->archiveLength, archive.size());
  // The signature first, then the feed; nothing else, and nothing about the machine.
  EXPECT_EQ(e.transport->requests, (std::vector<std::string>{kSignatureURL, kFeedURL}));
  for (const auto& agent : e.transport->userAgents) EXPECT_EQ(agent, "TheKestrune/1.3.0");
  // While the offer is still open, the check status stays "checking" and the session counts as in
  // progress.
  EXPECT_EQ(e.coordinator->status(), C::kCheckingStatus);
  EXPECT_TRUE(e.engine->sessionInProgress());
  EXPECT_FALSE(e.engine->canCheckForUpdates());
  // The recorded check date comes from the environment's wall clock, not from the executor clock.
  EXPECT_EQ(e.engine->lastUpdateCheckDate(), e.wallNow);

  // Remind me later ends the cycle with no error, and the request count of two shows that no
  // archive was fetched.
  e.prompts->offerAnswer(UpdateOfferAnswer::remindMeLater);
  e.pump();
  EXPECT_EQ(e.recorder->cycleEndCount(), 1);
  EXPECT_EQ(e.recorder->cycleEnds[0], std::nullopt);
  EXPECT_FALSE(e.engine->sessionInProgress());
  EXPECT_EQ(e.transport->requests.size(), 2U);  // nothing downloaded
}

TEST(LinuxUpdaterFeed, SkippingABuildHidesItFromLaterAutomaticChecksOnly) {
  Engine e;
  e.publishFeed(feedXML({e.publishInstaller("58", testing::installerArchive("58"))}));
  e.start();
  e.coordinator->checkForUpdates();
  e.pump();
  e.prompts->offerAnswer(UpdateOfferAnswer::skipThisVersion);
  e.pump();
  EXPECT_EQ(e.coordinator->status(), C::kSkippedStatus);
  // The skipped version is kept in the settings as the build string.
  EXPECT_EQ(e.settings->text(LinuxUpdater::kSkippedVersionKey), "58");

  // Called on the engine directly, bypassing the coordinator, to stand for a scheduled check.
  e.engine->checkForUpdatesInBackground();
  e.pump();
  EXPECT_EQ(e.prompts->shown.size(), 1U);
  EXPECT_EQ(e.coordinator->status(), C::kNoUpdateStatus);
  // The user's own check still offers it.
  e.coordinator->checkForUpdates();
  e.pump();
  EXPECT_EQ(e.prompts->shown.back(), "offer 58");
}

// `arrange` runs before start(). `answerInstall` is set for failures that only happen after the
// offer is accepted, and `expected` is compared by domain and code, with the description printed
// on a mismatch.
struct FailureCase {
  std::string name;
  std::function<void(Engine&)> arrange;
  bool answerInstall;
  UpdateError expected;
};

UpdateError updaterError(UpdaterErrorCode code) { return UpdateError::updater(code); }

// Every way a check or a download can fail: one cycle end with the expected error, nothing
// staged or installed, `current` and the installed build untouched.
void expectCleanFailure(const FailureCase& c) {
  // Tags every failing expectation with the case's name, since one test runs many cases.
  SCOPED_TRACE(c.name);
  Engine e;
  c.arrange(e);
  e.start();
  e.coordinator->checkForUpdates();
  e.pump();
  if (c.answerInstall) {
    ASSERT_TRUE(e.prompts->offerAnswer);
    e.prompts->offerAnswer(UpdateOfferAnswer::install);
    e.pump();
  }
  ASSERT_EQ(e.recorder->cycleEndCount(), 1);
  // A non-empty cycle end means the cycle finished with an error.
  ASSERT_TRUE(e.recorder->cycleEnds[0]);
  EXPECT_EQ(e.recorder->cycleEnds[0]->domain, c.expected.domain);
  EXPECT_EQ(e.recorder->cycleEnds[0]->code, c.expected.code) << e.recorder->cycleEnds[0]->description;
  EXPECT_FALSE(e.engine->sessionInProgress());
  EXPECT_FALSE(e.engine->preparedItem());
  EXPECT_EQ(e.currentTarget(), "versions/56");
  EXPECT_TRUE(fs::exists(e.layout.versions() / "56" / "bin" / "thekestrune"));
  EXPECT_FALSE(e.anythingOf("58"));
  // Whatever the failure, the installation reservation must have been released.
  EXPECT_FALSE(e.work->isInstallationReserved());
  EXPECT_TRUE(e.relaunched.empty());
  for (const auto& call : e.recorder->calls) EXPECT_NE(call, "updateExtracted 58");
  // The user asked, so the prompts say why nothing came of it.
  if (!c.expected.is(UpdaterErrorCode::noUpdateFound)) {
    EXPECT_EQ(e.prompts->shown.back(), "failed");
    EXPECT_EQ(e.coordinator->status(), C::kFailedToFinishStatus);
  }
}

TEST(LinuxUpdaterFeed, AFeedThatIsNotExactlyWhatTheKeySignedIsRefused) {
  const std::vector<FailureCase> cases = {
      {"one flipped byte in the feed",
       [](Engine& e) {
         e.publishFeed(feedXML({e.publishInstaller("58", testing::installerArchive("58"))}));
         // Flips the low bit of byte 120 after signing, while the signature route still carries
         // the signature of the original bytes.
         e.transport->routes[kFeedURL].body[120] ^= 0x01;
       },
       false, updaterError(UpdaterErrorCode::feedSignatureInvalid)},
      {"one flipped byte in the signature",
       [](Engine& e) {
         e.publishFeed(feedXML({e.publishInstaller("58", testing::installerArchive("58"))}));
         auto& sig = e.transport->routes[kSignatureURL].body;
         // Replaces the character at index 10 with 'A', or with 'B' if it already was 'A', so the
         // signature always changes.
         sig[10] = sig[10] == 'A' ? 'B' : 'A';
       },
       false, updaterError(UpdaterErrorCode::feedSignatureInvalid)},
      {"a feed signed by another key",
       [](Engine& e) {
         // Signed by otherKey, whose public key is not in the bundle.
         e.publishFeed(feedXML({e.publishInstaller("58", testing::installerArchive("58"))}), &e.otherKey);
       },
       false, updaterError(UpdaterErrorCode::feedSignatureInvalid)},
      {"no signature at all",
       [](Engine& e) {
         e.publishFeed(feedXML({e.publishInstaller("58", testing::installerArchive("58"))}));
         // A missing signature yields feedUnavailable rather than feedSignatureInvalid.
         e.transport->routes.erase(kSignatureURL);
       },
       false, updaterError(UpdaterErrorCode::feedUnavailable)},
      {"a signed feed with a document type declaration",
       [](Engine& e) {
         // A correctly signed feed is still refused when it carries a document type declaration
         // with an entity.
         e.publishFeed(
             "<?xml version=\"1.0\"?>\n<!DOCTYPE appcast [<!ENTITY x \"y\">]>\n<appcast product=\"the-kestrune\"/>");
       },
       false, updaterError(UpdaterErrorCode::feedMalformed)},
      {"a signed feed of another product",
       [](Engine& e) { e.publishFeed("<appcast product=\"another-app\"></appcast>"); }, false,
       updaterError(UpdaterErrorCode::feedMalformed)},
  };
  for (const auto& c : cases) expectCleanFailure(c);
}

TEST(LinuxUpdaterFeed, OnlyBuildsNewerThanTheRunningOneAreOffered) {
  Engine e;
  // A replayed older feed: the running build and older ones, validly signed.
  e.publishFeed(feedXML({e.publishInstaller("56", testing::installerArchive("56")),
                         e.publishInstaller("12", testing::installerArchive("12"))}));
  e.start();
  e.coordinator->checkForUpdates();
  e.pump();
  ASSERT_EQ(e.recorder->cycleEndCount(), 1);
  EXPECT_TRUE(e.recorder->cycleEnds[0]->is(UpdaterErrorCode::noUpdateFound));
  EXPECT_EQ(e.prompts->shown, (std::vector<std::string>{"up to date 1.3.0"}));
  EXPECT_EQ(e.coordinator->status(), C::kNoUpdateStatus);
  // Only the signature and the feed were fetched.
  EXPECT_EQ(e.transport->requests.size(), 2U);
}

TEST(LinuxUpdaterAddresses, AddressesThatAreNotHttpsOrNotTheInstallersAreRefusedBeforeAnyRequest) {
  const std::string plainFeed = "http://www.ambervale.com/app-updates/the-kestrune/stable/appcast.xml";
  const std::vector<FailureCase> cases = {
      {"a feed address over http", [&](Engine& e) { e.recorder->feedURLOverride = plainFeed; }, false,
       updaterError(UpdaterErrorCode::insecureAddress)},
      {"the feed redirected to http",
       [&](Engine& e) {
         // The signature is fetched first, so the redirect to http is placed on that route.
         e.transport->routes[kSignatureURL] = {302, plainFeed + ".sig", {}};
       },
       false, updaterError(UpdaterErrorCode::insecureAddress)},
      {"an archive that is not at its build's installer address",
       [](Engine& e) {
         const Bytes archive = testing::installerArchive("58");
         // The archive sits on another https host, reached by no policy route; the policy refuses
         // it with an error in its own domain before any download.
         e.transport->routes["https://cdn.example/58/installer.tar.xz"] = {200, std::nullopt, archive};
         e.publishFeed(feedXML(
             {releaseXML("58", "https://cdn.example/58/installer.tar.xz", archive.size(), e.key.sign(archive))}));
       },
       false, UpdateError{UpdateErrorDomain::updatePolicy, 1, ""}},
      {"the installer redirected to http",
       [](Engine& e) {
         e.publishFeed(feedXML({e.publishInstaller("58", testing::installerArchive("58"))}));
         // The installer's own address redirects to http, which only shows up once the download
         // starts, hence the install answer.
         e.transport->routes[*AppUpdatePolicy::installerURL("58")] = {
             301, "http://www.ambervale.com/58/installer.tar.xz", {}};
       },
       true, updaterError(UpdaterErrorCode::insecureAddress)},
  };
  for (const auto& c : cases) expectCleanFailure(c);

  // What was requested: never an http address, never the other archive.
  for (const auto& c : cases) {
    Engine e;
    c.arrange(e);
    e.start();
    e.coordinator->checkForUpdates();
    e.pump();
    if (c.answerInstall) {
      e.prompts->offerAnswer(UpdateOfferAnswer::install);
      e.pump();
    }
    for (const auto& url : e.transport->requests) {
      EXPECT_TRUE(url.starts_with("https://www.ambervale.com/")) << c.name << ": " << url;
    }
    if (c.name == "a feed address over http") {
      EXPECT_TRUE(e.transport->requests.empty());
    }
  }
}

TEST(LinuxUpdaterArchive, AnArchiveIsCheckedBeforeItIsUnpacked) {
  const std::vector<FailureCase> cases = {
      {"one flipped byte in the archive",
       [](Engine& e) {
         e.publishFeed(feedXML({e.publishInstaller("58", testing::installerArchive("58"))}));
         // Alters byte 200 of the served archive after it was signed.
         e.transport->routes[*AppUpdatePolicy::installerURL("58")].body[200] ^= 0x40;
       },
       true, updaterError(UpdaterErrorCode::archiveSignatureInvalid)},
      {"an archive signed by another key",
       [](Engine& e) {
         const Bytes archive = testing::installerArchive("58");
         const std::string url = *AppUpdatePolicy::installerURL("58");
         e.transport->routes[url] = {200, std::nullopt, archive};
         e.publishFeed(feedXML({releaseXML("58", url, archive.size(), e.otherKey.sign(archive))}));
       },
       true, updaterError(UpdaterErrorCode::archiveSignatureInvalid)},
      {"an archive shorter than announced",
       [](Engine& e) {
         e.publishFeed(feedXML({e.publishInstaller("58", testing::installerArchive("58"))}));
         // Truncated to 100 bytes, so the body ends before the announced length.
         e.transport->routes[*AppUpdatePolicy::installerURL("58")].body.resize(100);
       },
       true, updaterError(UpdaterErrorCode::archiveLengthMismatch)},
      {"an archive longer than announced",
       [](Engine& e) {
         e.publishFeed(feedXML({e.publishInstaller("58", testing::installerArchive("58"))}));
         // Resized to 1 MiB and padded with 0x55, while the release still announces the original
         // length.
         e.transport->routes[*AppUpdatePolicy::installerURL("58")].body.resize(1024 * 1024, 0x55);
       },
       true, updaterError(UpdaterErrorCode::archiveLengthMismatch)},
      {"a signed archive that holds no program",
       [](Engine& e) {
         // A well-formed and correctly signed archive with only a README is refused because no
         // program is found in it.
         e.publishFeed(
             feedXML({e.publishInstaller("58", testing::makeTarXz({{"README", ArchiveEntry::Kind::file, "x"}}))}));
       },
       true, updaterError(UpdaterErrorCode::extractionFailed)},
      {"a signed file that is not a tar.xz",
       [](Engine& e) { e.publishFeed(feedXML({e.publishInstaller("58", testing::bytesOf("not an archive at all"))})); },
       true, updaterError(UpdaterErrorCode::extractionFailed)},
  };
  for (const auto& c : cases) expectCleanFailure(c);
}

TEST(LinuxUpdaterArchive, AnOversizedArchiveIsStoppedAtItsAnnouncedLength) {
  Engine e;
  const Bytes archive = testing::installerArchive("58");
  const std::string url = *AppUpdatePolicy::installerURL("58");
  e.publishFeed(feedXML({e.publishInstaller("58", archive)}));
  Bytes oversized = archive;
  // Fifty transfer pieces beyond the announced length; with an archive of N bytes, at most N plus
  // one piece may be delivered, so the transfer must stop once it passes the length instead of
  // reading all of it.
  oversized.resize(archive.size() + 50 * testing::MemoryTransport::kPiece, 0x55);
  e.transport->routes[url].body = oversized;
  e.start();
  e.checkAndInstall();
  EXPECT_LE(e.transport->delivered[url], archive.size() + testing::MemoryTransport::kPiece);
  ASSERT_EQ(e.recorder->cycleEndCount(), 1);
  EXPECT_TRUE(e.recorder->cycleEnds[0]->is(UpdaterErrorCode::archiveLengthMismatch));
}

TEST(LinuxUpdaterArchive, AnEntryThatWouldLeaveItsFolderStopsTheUnpackingAndLeavesTheInstallationAlone) {
  // Every hostile archive also holds this valid program entry, so the refusal can only come from
  // the hostile entry.
  const auto program = ArchiveEntry{"bin/thekestrune", ArchiveEntry::Kind::file, "#!/bin/sh\n", 0755};
  struct Hostile {
    std::string name;
    std::vector<ArchiveEntry> entries;
  };
  // Each case is refused with unsafeArchiveEntry: names that climb out or are absolute, links that
  // point out or are absolute, a file written through a link that stays inside, and devices, FIFOs
  // and hard links by their kind alone.
  const std::vector<Hostile> hostile = {
      {"a name with ..", {program, {"../../escaped", ArchiveEntry::Kind::file, "x"}}},
      {"a name with .. inside", {program, {"bin/../../escaped", ArchiveEntry::Kind::file, "x"}}},
      {"an absolute name", {program, {"/tmp/kestrune-escaped", ArchiveEntry::Kind::file, "x"}}},
      {"a symbolic link pointing out", {program, {"lib", ArchiveEntry::Kind::symlink, "../../.."}}},
      {"a symbolic link to an absolute path", {program, {"etc", ArchiveEntry::Kind::symlink, "/etc"}}},
      {"a symbolic link climbing after a name", {program, {"bin/l", ArchiveEntry::Kind::symlink, "x/../../.."}}},
      {"a file written through a symbolic link",
       {program,
        {"share", ArchiveEntry::Kind::directory, "", 0755},
        {"docs", ArchiveEntry::Kind::symlink, "share"},
        {"docs/README", ArchiveEntry::Kind::file, "x"}}},
      {"a device node", {program, {"bin/null", ArchiveEntry::Kind::characterDevice, ""}}},
      {"a FIFO", {program, {"bin/pipe", ArchiveEntry::Kind::fifo, ""}}},
      {"a hard link", {program, {"bin/again", ArchiveEntry::Kind::hardlink, "bin/thekestrune"}}},
  };
  for (const auto& h : hostile) {
    // The lambda captures `h` by reference; this is fine because expectCleanFailure calls arrange
    // before the loop moves on.
    expectCleanFailure(
        {h.name, [&](Engine& e) { e.publishFeed(feedXML({e.publishInstaller("58", testing::makeTarXz(h.entries))})); },
         true, updaterError(UpdaterErrorCode::unsafeArchiveEntry)});
  }
  // The absolute-name case must not have written outside the installation.
  EXPECT_FALSE(fs::exists("/tmp/kestrune-escaped"));
}

TEST(LinuxUpdaterInstall, InstallAndRelaunchSwapsCurrentAndKeepsThePreviousBuild) {
  Engine e;
  e.publishFeed(feedXML({e.publishInstaller("58", testing::installerArchive("58"))}));
  e.start();
  e.checkAndInstall();
  // Offer, progress, the progress window closing, and then the ready prompt, before anything is
  // installed.
  EXPECT_EQ(e.prompts->shown, (std::vector<std::string>{"offer 58", "progress 58", "progress closed", "ready 58"}));
  EXPECT_FALSE(e.prompts->progress.empty());
  // The last progress report has both of its numbers equal.
  EXPECT_EQ(e.prompts->progress.back().first, e.prompts->progress.back().second);
  // After the download the build waits as a staged folder, and `current` does not move until the
  // ready answer.
  EXPECT_TRUE(fs::is_directory(e.layout.versions() / "58.staged"));
  EXPECT_EQ(e.currentTarget(), "versions/56");
  EXPECT_EQ(e.coordinator->installation().preparedBuild, "58");

  e.prompts->readyAnswer(ReadyToInstallAnswer::installAndRelaunch);
  e.pump();
  // The full delegate sequence for one cycle, ending in exactly one updateCycleFinished.
  EXPECT_EQ(e.recorder->calls,
            (std::vector<std::string>{"supplyFeedURL", "reviewOfferedUpdate 58", "userMadeUpdateChoice 1 stage 0",
                                      "updateWillDownload 58", "updateExtracted 58", "userMadeUpdateChoice 1 stage 2",
                                      "postponeRelaunch false", "updateCycleFinished"}));
  EXPECT_EQ(e.recorder->cycleEnds[0], std::nullopt);
  EXPECT_EQ(e.currentTarget(), "versions/58");
  // The temporary link used for the swap must be gone once `current` points at the new build.
  EXPECT_FALSE(fs::exists(e.layout.root / "current.new"));
  EXPECT_EQ(readText(e.layout.current() / "bin" / "thekestrune"), "#!/bin/sh\necho build 58\n");
  EXPECT_TRUE(fs::exists(e.layout.versions() / "56" / "bin" / "thekestrune"));  // kept for rolling back
  EXPECT_FALSE(fs::exists(e.layout.versions() / "58.staged"));
  // A symbolic link shipped inside the archive is kept as a link in the installed build.
  EXPECT_TRUE(fs::is_symlink(e.layout.current() / "lib" / "libkestrune.so.1"));
  // The launcher execs the binary through `current`, so its own path stays the same across builds.
  EXPECT_EQ(readText(e.layout.launcher()),
            "#!/bin/sh\n# Starts the installed build that 'current' names; written by The Kestrune's updater.\nexec '" +
                (e.layout.current() / "bin" / "thekestrune").string() + "' \"$@\"\n");
  EXPECT_EQ(fs::status(e.layout.launcher()).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  // The desktop entry launches the quoted launcher path.
  EXPECT_NE(readText(e.layout.desktopFile()).find("Exec=\"" + e.layout.launcher().string() + "\"\n"),
            std::string::npos);
  // The relaunch is given the launcher rather than a versioned binary, and the application asks to
  // quit once.
  EXPECT_EQ(e.relaunched, (std::vector<fs::path>{e.layout.launcher()}));
  EXPECT_EQ(e.quits, 1);
  EXPECT_FALSE(e.work->isInstallationReserved());
  EXPECT_FALSE(e.engine->preparedItem());
}

TEST(LinuxUpdaterInstall, ANewBuildThatCannotBeStartedIsReportedAndThisOneKeepsRunning) {
  Engine e;
  // The relaunch fails, so no quit may follow.
  e.environment.relaunch = [&e](const fs::path& launcher) {
    e.relaunched.push_back(launcher);
    return false;
  };
  e.publishFeed(feedXML({e.publishInstaller("58", testing::installerArchive("58"))}));
  e.start();
  e.checkAndInstall();
  e.prompts->readyAnswer(ReadyToInstallAnswer::installAndRelaunch);
  e.pump();
  // The swap has already happened by the time the relaunch fails.
  EXPECT_EQ(e.currentTarget(), "versions/58");
  EXPECT_EQ(e.relaunched.size(), 1U);
  EXPECT_EQ(e.quits, 0) << "quitting now would leave nothing running";
  ASSERT_FALSE(e.prompts->shown.empty());
  EXPECT_EQ(e.prompts->shown.back(), "failed");
  ASSERT_TRUE(e.prompts->failure);
  EXPECT_TRUE(e.prompts->failure->is(UpdaterErrorCode::relaunchFailed));
}

// Build 58 downloaded and prepared, its install left for the quit.
void prepareInstallOnQuit(Engine& e) {
  e.publishFeed(feedXML({e.publishInstaller("58", testing::installerArchive("58"))}));
  e.start();
  e.checkAndInstall();
  // Install on quit keeps the staged build and ends the cycle without swapping.
  e.prompts->readyAnswer(ReadyToInstallAnswer::installOnQuit);
  e.pump();
}

TEST(LinuxUpdaterInstall, InstallOnQuitWaitsForTheQuitAndTheReservation) {
  Engine e;
  prepareInstallOnQuit(e);
  // Dismissing the ready prompt leaves the build prepared for the quit.
  EXPECT_EQ(e.coordinator->status(), C::kDismissedReadyStatus);
  EXPECT_EQ(e.recorder->cycleEndCount(), 1);
  EXPECT_EQ(e.coordinator->installation().preparedBuild, "58");
  EXPECT_EQ(e.currentTarget(), "versions/56");

  // Terminating without the quit path's reservation installs nothing.
  e.engine->applicationWillTerminate();
  EXPECT_EQ(e.currentTarget(), "versions/56");
  // The quit path reserves the idle application; then termination installs, without relaunching.
  ASSERT_TRUE(e.work->reserveInstallationIfIdle());
  e.engine->applicationWillTerminate();
  EXPECT_EQ(e.currentTarget(), "versions/58");
  // The previous build stays next to the new one.
  EXPECT_TRUE(fs::exists(e.layout.versions() / "56"));
  EXPECT_TRUE(e.relaunched.empty());
  EXPECT_EQ(e.recorder->cycleEndCount(), 1);
}

// The quit's drain installs in the background: the main thread, which may not block in a sync
// of the file system, only hands the install over and hears back.
TEST(LinuxUpdaterInstall, InstallAtTerminationRunsOffTheMainThreadAndThenCompletes) {
  Engine e;
  prepareInstallOnQuit(e);
  ASSERT_EQ(e.coordinator->installation().preparedBuild, "58");

  // Counts calls to the completion handed to installAtTermination.
  int completions = 0;
  {
    // Marks the test thread as the main thread for the blocking rules for as long as the scope
    // lasts.
    const blocking_rule::MainThreadScope mainThread;
    e.engine->installAtTermination([&] { ++completions; });
    e.pump();
  }
  // With no reservation nothing is installed, yet the completion still runs once.
  EXPECT_EQ(completions, 1) << "nothing reserved: nothing installed, but the drain goes on";
  EXPECT_EQ(e.currentTarget(), "versions/56");

  ASSERT_TRUE(e.work->reserveInstallationIfIdle());
  {
    const blocking_rule::MainThreadScope mainThread;
    e.engine->installAtTermination([&] { ++completions; });
    // The completion is not called synchronously; it waits for the posted background install,
    // which runs in the pump below.
    EXPECT_EQ(completions, 1) << "the completion follows the install";
    e.pump();
  }
  EXPECT_EQ(completions, 2);
  EXPECT_EQ(e.currentTarget(), "versions/58");
  EXPECT_TRUE(e.relaunched.empty());
}

// A home file system that stops answering: the install at termination hangs in its sync. The quit
// goes on at the deadline, and the next start finds the staged build and installs it at its quit.
TEST(LinuxUpdaterInstall, AnInstallAtTerminationThatNeverEndsIsCutOffAndTheNextStartStillFindsTheBuild) {
  Engine e;
  // A gate that blocks the stuck sync until the test opens it.
  auto hang = testing::Gate::make();
  const auto stuck = std::make_shared<std::atomic<bool>>(false);
  // Syncs succeed while preparing; once stuck is set, a sync waits at the gate and then fails with
  // EIO.
  e.environment.installerOperations.syncfs = [hang, stuck](int) {
    if (!stuck->load()) return 0;
    hang->pass();
    errno = EIO;  // let go only as the test ends
    return -1;
  };
  std::thread worker;
  // Once stuck, the task gets its own thread that is not joined, leaving the main executor free to
  // fire the deadline.
  e.environment.runInBackground = [m = e.main, stuck, &worker](Task task) {
    if (stuck->load()) {
      worker = std::thread(std::move(task));
      return;
    }
    m->post([task = std::move(task)] { std::thread(task).join(); });
  };
  prepareInstallOnQuit(e);
  // The reservation is taken before the sync starts to hang, so only the termination install is
  // affected.
  ASSERT_TRUE(e.work->reserveInstallationIfIdle());
  stuck->store(true);

  int completions = 0;
  e.engine->installAtTermination([&] { ++completions; });
  // Waits until the worker is actually blocked inside syncfs.
  ASSERT_TRUE(hang->waitForWaiting(1));
  // One second short of the deadline nothing has completed; the final second releases the quit.
  e.main->advance(LinuxUpdater::kTerminationInstallDeadline - 1s);
  EXPECT_EQ(completions, 0);
  e.main->advance(1s);
  EXPECT_EQ(completions, 1) << "the quit goes on without the install";
  EXPECT_TRUE(e.engine->terminationInstallCutOff());
  e.engine->applicationWillTerminate();  // the exit path installs nothing on the main thread
  EXPECT_EQ(e.currentTarget(), "versions/56");
  // Opening the gate lets syncfs fail and the worker end; its late result must not call the
  // completion a second time.
  hang->open();
  worker.join();
  e.pump();
  EXPECT_EQ(completions, 1);

  // The process ends. The next start, with what the settings file kept: build 58 is still
  // staged, while a build left half unpacked and one staged but never recorded are not trusted.
  stuck->store(false);
  // Simulates a new process: every object is dropped and the settings are reopened from the same
  // file.
  e.coordinator.reset();
  e.engine.reset();
  e.settings.reset();
  e.environment.settings.reset();
  e.settings = KeyValueStore::openWritingBehind(e.home / "defaults.json");
  e.environment.settings = e.settings;
  e.work = KestruneUpdateWorkState::make(e.main);
  // The new work state's first hook reports false.
  e.work->setLifecycleHooks({[] { return false; }, [] { return true; }, [] {}});
  e.environment.workState = e.work;
  // Leftover folders the settings never recorded: one half unpacked and one staged. The next start
  // removes both.
  for (const std::string leftover : {"59.partial", "60.staged"}) {
    fs::create_directories(e.layout.versions() / leftover / "bin");
    std::ofstream(e.layout.versions() / leftover / "bin" / "thekestrune") << "#!/bin/sh\n";
  }
  e.start();
  // Build 58 is found again, as the prepared build recorded in the settings.
  EXPECT_EQ(e.coordinator->installation().preparedBuild, "58");
  EXPECT_FALSE(fs::exists(e.layout.versions() / "59.partial"));
  EXPECT_FALSE(fs::exists(e.layout.versions() / "60.staged"));

  ASSERT_TRUE(e.work->reserveInstallationIfIdle());
  e.engine->installAtTermination([&] { ++completions; });
  e.pump();
  // Two counts, the earlier cut-off completion plus this one, which installed.
  EXPECT_EQ(completions, 2);
  EXPECT_FALSE(e.engine->terminationInstallCutOff());
  EXPECT_EQ(e.currentTarget(), "versions/58");
  // Installing clears the prepared-build setting.
  EXPECT_FALSE(e.settings->text(LinuxUpdater::kPreparedBuildKey)) << "installed: nothing is left for a later start";
}

// A quit that comes while the idle gate's install is under way waits for it as for its own: to
// its end when it ends, and no longer than the deadline when it hangs.
TEST(LinuxUpdaterInstall, AQuitDuringAnInstallAlreadyUnderWayWaitsForItNoLongerThanTheDeadline) {
  // Runs the same quit twice, once with the install released before the deadline and once with it
  // left hanging.
  for (const bool hangs : {false, true}) {
    SCOPED_TRACE(hangs ? "the install hangs" : "the install ends");
    Engine e;
    auto hang = testing::Gate::make();
    const auto stuck = std::make_shared<std::atomic<bool>>(false);
    // The stuck sync waits at the gate and then succeeds, so the install can finish once the gate
    // opens.
    e.environment.installerOperations.syncfs = [hang, stuck](int) {
      if (!stuck->load()) return 0;
      hang->pass();
      return 0;
    };
    std::vector<std::thread> workers;
    e.environment.runInBackground = [m = e.main, stuck, &workers](Task task) {
      if (stuck->load()) {
        workers.emplace_back(std::move(task));
        return;
      }
      m->post([task = std::move(task)] { std::thread(task).join(); });
    };
    e.publishFeed(feedXML({e.publishInstaller("58", testing::installerArchive("58"))}));
    e.start();
    e.checkAndInstall();
    // Set after staging, so only the syncs of the swap block.
    stuck->store(true);
    // Starts the install on a worker thread, where it blocks in syncfs.
    e.prompts->readyAnswer(ReadyToInstallAnswer::installAndRelaunch);
    e.pump();
    ASSERT_TRUE(hang->waitForWaiting(1));

    int completions = 0;
    // The quit arrives while that install is still under way.
    e.engine->installAtTermination([&] { ++completions; });
    e.main->advance(LinuxUpdater::kTerminationInstallDeadline - 1s);
    EXPECT_EQ(completions, 0) << "the quit waits for the install under way";
    if (hangs) {
      e.main->advance(1s);
      EXPECT_EQ(completions, 1) << "the quit goes on without the install";
      EXPECT_TRUE(e.engine->terminationInstallCutOff());
      hang->open();
      for (auto& worker : workers) worker.join();
      e.pump();
    } else {
      hang->open();
      for (auto& worker : workers) worker.join();
      e.pump();
      EXPECT_EQ(completions, 1);
      EXPECT_FALSE(e.engine->terminationInstallCutOff());
      EXPECT_EQ(e.currentTarget(), "versions/58");
      // Passing the deadline after the install ended fires no second completion.
      e.main->advance(1s);
    }
    EXPECT_EQ(completions, 1);
  }
}

TEST(LinuxUpdaterInstall, APreparedBuildIsPresentedAgainByTheNextManualCheck) {
  Engine e;
  e.publishFeed(feedXML({e.publishInstaller("58", testing::installerArchive("58"))}));
  e.start();
  e.checkAndInstall();
  e.prompts->readyAnswer(ReadyToInstallAnswer::installOnQuit);
  e.pump();
  // The re-presentation must not reach the network again.
  const auto requests = e.transport->requests.size();
  e.coordinator->checkForUpdates();
  e.pump();
  EXPECT_EQ(e.prompts->shown.back(), "ready 58");
  EXPECT_EQ(e.transport->requests.size(), requests);
  // Gone from the disk meanwhile: the cycle ends with the code that drops the prepared build.
  e.prompts->readyAnswer(ReadyToInstallAnswer::installOnQuit);
  e.pump();
  // Deletes the staged folder behind the engine's back.
  fs::remove_all(e.layout.versions() / "58.staged");
  e.coordinator->checkForUpdates();
  e.pump();
  EXPECT_TRUE(e.recorder->cycleEnds.back()->is(UpdaterErrorCode::preparedUpdateUnavailable));
  EXPECT_FALSE(e.coordinator->installation().preparedBuild);
}

TEST(LinuxUpdaterInstall, AFailedSwapLeavesCurrentOnThePreviousBuild) {
  Engine e;
  // Only the rename whose target is `current` fails; every other rename goes through the real
  // renameat.
  e.environment.installerOperations.renameat = [](int from, const char* a, int to, const char* b) {
    if (std::string_view(b) == "current") {
      errno = EIO;
      return -1;
    }
    return ::renameat(from, a, to, b);
  };
  e.publishFeed(feedXML({e.publishInstaller("58", testing::installerArchive("58"))}));
  e.start();
  e.checkAndInstall();
  e.prompts->readyAnswer(ReadyToInstallAnswer::installAndRelaunch);
  e.pump();
  ASSERT_EQ(e.recorder->cycleEndCount(), 1);
  EXPECT_TRUE(e.recorder->cycleEnds[0]->is(UpdaterErrorCode::installationFailed));
  EXPECT_EQ(e.currentTarget(), "versions/56");
  // The temporary link is cleaned up even though the swap failed.
  EXPECT_FALSE(fs::exists(e.layout.root / "current.new"));
  EXPECT_TRUE(e.relaunched.empty());
  EXPECT_EQ(e.coordinator->status(), C::kFailedToFinishStatus);
  EXPECT_FALSE(e.work->isInstallationReserved());
}

TEST(LinuxUpdaterInstall, AnAutomaticDownloadInstallsOnlyOnceTheApplicationIsIdle) {
  Engine e;
  // With automatic downloads on, a background check downloads and stages without asking.
  e.settings->setBoolean(LinuxUpdater::kAutomaticDownloadsKey, true);
  e.publishFeed(feedXML({e.publishInstaller("58", testing::installerArchive("58"))}));
  e.start();
  const auto token = e.work->beginWork();  // a recovery runs
  e.engine->checkForUpdatesInBackground();
  e.pump();
  EXPECT_TRUE(e.prompts->shown.empty());  // nothing asked
  EXPECT_EQ(e.coordinator->status(), C::kInstallOnQuitStatus);
  EXPECT_TRUE(e.work->isWaitingToInstall());
  EXPECT_TRUE(e.engine->sessionInProgress());
  // Unlike the offer stage, a new check is allowed while the update waits for idle.
  EXPECT_TRUE(e.engine->canCheckForUpdates());
  EXPECT_EQ(e.currentTarget(), "versions/56");
  // Time passing does not install while the work token is held.
  e.main->advance(3s);
  EXPECT_EQ(e.currentTarget(), "versions/56");
  // A manual check brings the waiting update forward, once however often it is asked.
  e.coordinator->checkForUpdates();
  e.coordinator->checkForUpdates();
  e.pump();
  EXPECT_EQ(e.prompts->shown, (std::vector<std::string>{"ready 58"}));
  e.prompts->readyAnswer = nullptr;  // closed: it stays prepared, still waiting for idle
  e.pump();
  EXPECT_EQ(e.coordinator->status(), C::kDismissedReadyStatus);
  EXPECT_EQ(e.recorder->cycleEndCount(), 1);
  // Dismissing stops the wait for idle, so ending the work below installs nothing until the quit.
  EXPECT_FALSE(e.work->isWaitingToInstall());
  // Installed at quit then.
  e.work->endWork(*token);
  e.pump();
  EXPECT_EQ(e.currentTarget(), "versions/56");
  ASSERT_TRUE(e.work->reserveInstallationIfIdle());
  e.engine->applicationWillTerminate();
  EXPECT_EQ(e.currentTarget(), "versions/58");
}

TEST(LinuxUpdaterInstall, AnAutomaticDownloadWaitingForIdleCanBeInstalledAtOnceFromItsPrompt) {
  Engine e;
  e.settings->setBoolean(LinuxUpdater::kAutomaticDownloadsKey, true);
  e.publishFeed(feedXML({e.publishInstaller("58", testing::installerArchive("58"))}));
  e.start();
  const auto token = e.work->beginWork();
  e.engine->checkForUpdatesInBackground();
  e.pump();
  e.coordinator->checkForUpdates();
  e.pump();
  // Install and relaunch is postponed while the work token keeps the application busy.
  e.prompts->readyAnswer(ReadyToInstallAnswer::installAndRelaunch);
  e.pump();
  EXPECT_EQ(e.coordinator->status(), C::kRelaunchPostponedStatus);
  EXPECT_EQ(e.currentTarget(), "versions/56");

  // Ending the work lets the postponed install run, relaunch once and quit once.
  e.work->endWork(*token);
  e.pump();
  EXPECT_EQ(e.currentTarget(), "versions/58");
  EXPECT_EQ(e.recorder->cycleEndCount(), 1);
  EXPECT_EQ(e.relaunched.size(), 1U);
  EXPECT_EQ(e.quits, 1);
  EXPECT_FALSE(e.work->isInstallationReserved());
}

TEST(LinuxUpdaterInstall, CancellingTheDownloadEndsTheCycleWithoutAnError) {
  Engine e;
  e.publishFeed(feedXML({e.publishInstaller("58", testing::installerArchive("58"))}));
  e.start();
  e.coordinator->checkForUpdates();
  e.pump();
  e.prompts->offerAnswer(UpdateOfferAnswer::install);
  // The cancel callback exists as soon as install is answered, before the transfer was pumped.
  ASSERT_TRUE(e.prompts->cancelDownload);
  e.prompts->cancelDownload();  // before the transfer ran
  e.pump();
  ASSERT_EQ(e.recorder->cycleEndCount(), 1);
  EXPECT_EQ(e.recorder->cycleEnds[0], std::nullopt);
  EXPECT_EQ(e.coordinator->status(), C::kDownloadCancelledStatus);
  EXPECT_FALSE(e.anythingOf("58"));
  EXPECT_FALSE(e.engine->preparedItem());
}

TEST(LinuxUpdaterCycles, APromptDroppedWithoutAnAnswerStillEndsTheCycleOnce) {
  Engine e;
  e.publishFeed(feedXML({e.publishInstaller("58", testing::installerArchive("58"))}));
  e.start();
  e.coordinator->checkForUpdates();
  e.pump();
  e.prompts->offerAnswer = nullptr;  // the window went away without answering
  // Dropping the callback alone ends the cycle, with no error.
  e.pump();
  ASSERT_EQ(e.recorder->cycleEndCount(), 1);
  EXPECT_EQ(e.recorder->cycleEnds[0], std::nullopt);
  EXPECT_FALSE(e.engine->sessionInProgress());
}

TEST(LinuxUpdaterCycles, ScheduledChecksRunDailyWhenSwitchedOn) {
  Engine e;
  // A feed with no releases, enough to count the requests of a check.
  e.publishFeed(feedXML({}));
  e.settings->setBoolean(LinuxUpdater::kAutomaticChecksKey, true);
  // The last check was 23 hours ago by the wall clock.
  e.settings->setDate(LinuxUpdater::kLastCheckDateKey, e.wallNow - 23h);
  e.start();
  // No request yet, since only 23 hours have passed by the wall clock.
  e.main->advance(31s);
  EXPECT_TRUE(e.transport->requests.empty());
  // The wall clock reaches 24 hours and the executor clock advances by the same hour; the check
  // then fetches signature and feed.
  e.wallNow += 1h;
  e.main->advance(1h);
  EXPECT_EQ(e.transport->requests.size(), 2U);
  EXPECT_EQ(e.engine->lastUpdateCheckDate(), e.wallNow);
  EXPECT_TRUE(e.diagnostics->contains(DiagnosticEvent::updateCheckRequested));

  // After switching off, two days of wall time bring no further request.
  e.engine->setAutomaticallyChecksForUpdates(false);
  e.wallNow += 48h;
  e.main->advance(2h);
  EXPECT_EQ(e.transport->requests.size(), 2U);
  e.pump();
  // The coordinator learns of the change once the pump delivers it.
  EXPECT_FALSE(e.coordinator->automaticChecks());
}

TEST(LinuxUpdaterStart, ASystemWideInstallationTurnsSelfUpdateOff) {
  testing::TempDir folder;
  const fs::path program = folder.write("bin/thekestrune", testing::bytesOf("#!/bin/sh\n"));
  // A program owned by the current user is not system-wide, one owned by another user is, and a
  // missing file counts as system-wide.
  EXPECT_FALSE(isSystemWideInstallation(program, ::getuid()));
  EXPECT_TRUE(isSystemWideInstallation(program, ::getuid() + 1));
  EXPECT_TRUE(isSystemWideInstallation(folder / "missing", ::getuid()));
  // This test program is the build folder's own, which belongs to whoever built it.
  EXPECT_FALSE(runningProgramIsInstalledSystemWide());

  Engine e;
  // Uses the file that counted as owned by another user to mark the installation as managed.
  e.managedBySystem = isSystemWideInstallation(program, ::getuid() + 1);
  e.start();
  EXPECT_FALSE(e.coordinator->isConfigured());
  EXPECT_EQ(e.coordinator->status(), C::kManagedBySystemStatus);
  // The coordinator never asked for an engine.
  EXPECT_FALSE(e.engine);
}

TEST(LinuxUpdaterStart, AnEngineWithoutItsKeyOrBuildDoesNotStart) {
  const std::vector<std::pair<std::string, std::function<void(Engine&)>>> cases = {
      {"no key", [](Engine& e) { e.environment.bundle.erase(std::string(AppUpdatePolicy::kPublicKeyKey)); }},
      {"a running build that is not a number", [](Engine& e) { e.environment.runningBuild = "56a"; }},
      {"no installation folders", [](Engine& e) { e.environment.layout.reset(); }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    Engine e;
    change(e);
    e.start();
    EXPECT_FALSE(e.coordinator->isConfigured());
    EXPECT_EQ(e.coordinator->status(), C::kStartFailedStatus);
  }
}

}  // namespace
}  // namespace kestrune
