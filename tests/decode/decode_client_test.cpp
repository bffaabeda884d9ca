// The client against a scripted service in this process.

#include "decode/decode_client.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "fake_decode_service.hpp"
#include "reply_mappings.hpp"
#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

using testing::eventually;
using testing::FakeDecodeService;
using testing::RecordingDiagnostics;

constexpr std::uint64_t kDeviceLength = 1 << 20;

using testing::replyMappings;

// Builds a process supervisor whose system queries are all answered by the lambdas below instead
// of the operating system, so supervision in these tests depends only on what the scripted service
// does.
std::shared_ptr<DecodeTimeoutSupervisor> fastSupervisor() {
  // Function-local static: made on the first call and reused by every later supervisor, so the
  // scheduled work of all clients in this test binary runs on this one queue.
  static auto queue = std::make_shared<ConcurrentQueue>("test-supervision");
  DecodeTimeoutSupervisor::Operations operations;
  // Any pid maps to the same service identity, so whichever process is looked up is taken for the
  // expected program.
  operations.identityLookup = [](pid_t pid) -> std::optional<DecodeServiceProcessIdentity> {
    return DecodeServiceProcessIdentity{pid, "/service", 1, 1, 0, 100, 0};
  };
  operations.executableFile = [](const std::string&) { return std::optional<DecodeExecutableFile>({1, 1}); };
  operations.confirmExit = [](const DecodeServiceProcessIdentity&, double) { return false; };
  // Turns the delay in seconds (a double) into the queue's Duration, e.g. 0.05 becomes 50 ms
  // counted in Duration's unit, and defers the work on the shared queue instead of running it
  // inline.
  operations.schedule = [](double delay, std::function<void()> work) {
    queue->asyncAfter(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(delay)), std::move(work));
  };
  operations.ownProcessIdentifier = [] { return pid_t{1}; };
  // Each call makes a new supervisor, but all of them share the one queue above.
  return std::make_shared<DecodeTimeoutSupervisor>(0.01, "/service", 0, operations, 0.05, 0.01);
}

// Each test gets a fresh temporary directory, card image, read-only descriptor, scripted service
// and diagnostics recorder, plus a client built on them in SetUp; tests needing another reply
// limit or configuration replace client_ before their first request.
class DecodeClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One byte value throughout: only the image's length and how it is opened are checked, never
    // its contents.
    Bytes bytes(kDeviceLength, 0x5a);
    path_ = dir_.write("card.img", bytes);
    // Read-only on purpose: the prepare test shows that a read-write descriptor is refused.
    device_ = UniqueFd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    // Held requests time out whatever the limit; the others must be answered within it, so it
    // leaves a loaded machine or a sanitizer's build room to answer them.
    client_ = makeClient(1.0);
  }

  // Every client made here shares the fixture's service and recorder, so connection and diagnostic
  // counts are read from the same objects whichever client is current.
  std::shared_ptr<DecodeClient> makeClient(double timeout) {
    DecodeClient::Configuration configuration;
    configuration.timeout = timeout;
    configuration.connectionFactory = service_->factory();
    configuration.processSupervisor = fastSupervisor();
    return DecodeClient::make(diagnostics_, configuration);
  }

  // The scripted service behind a client that gives it up after `connections` lost in a row.
  DecodeClient::Configuration givingUpAfter(std::int64_t connections) const {
    // Ten seconds is far longer than any scripted answer takes, so in these tests requests end
    // through lost connections or refused hand-offs rather than through the reply limit.
    DecodeClient::Configuration configuration;
    configuration.timeout = 10.0;
    configuration.connectionFactory = service_->factory();
    configuration.processSupervisor = fastSupervisor();
    configuration.connectionsBeforeGivingUp = connections;
    return configuration;
  }
  // Alignment 512 and the full image length are accepted values, so callers vary only the
  // generation.
  bool prepare(std::uint64_t generation) { return client_->prepare(device_.get(), 512, kDeviceLength, generation); }

  // Always asks for the range at offset 0 with length 100 as "jpg"; the default of 4 pixels lies
  // between the values 0 and 4097 that the refusal test shows being refused.
  DecodeClient::ThumbnailOutcome thumbnail(std::uint64_t generation, std::int64_t maxPixel = 4) {
    return client_->decodeThumbnailRequest(DecodeRange{0, 100, std::nullopt}, "jpg", maxPixel, generation);
  }
  DecodeClient::MetadataOutcome metadata(std::uint64_t generation) {
    return client_->readMetadataRequest(DecodeRange{0, 100, std::nullopt}, "jpg", generation);
  }

  // Declared first so it is destroyed last, after the descriptor and the client that use the file
  // inside it.
  testing::TempDir dir_;
  std::filesystem::path path_;
  UniqueFd device_;
  // Built when the fixture is constructed, before SetUp runs, so makeClient can hand their factory
  // and recorder to the client.
  std::shared_ptr<FakeDecodeService> service_ = std::make_shared<FakeDecodeService>();
  std::shared_ptr<RecordingDiagnostics> diagnostics_ = std::make_shared<RecordingDiagnostics>();
  std::shared_ptr<DecodeClient> client_;
};

TEST_F(DecodeClientTest, PrepareRefusesBadArgumentsAndIgnoresOlderGenerations) {
  struct Case {
    std::int64_t alignment;
    std::uint64_t length;
    std::uint64_t generation;
    bool accepted;
  };
  // Generations climb case by case, so no case is ignored for being older than the one before;
  // generation 0 is the exception and is still recorded as a refusal.
  const Case cases[] = {
      {0, kDeviceLength, 1, false},
      {3, kDeviceLength, 2, false},
      {2'097'152, kDeviceLength, 3, false},
      {512, 0, 4, false},
      {512, std::uint64_t{1} << 63, 5, false},
      {512, kDeviceLength, 0, false},
      {1, kDeviceLength, 6, true},
      {1'048'576, kDeviceLength, 7, true},
  };
  for (const auto& c : cases) {
    // Each refusal must add exactly one descriptor rejection to the recorder and each acceptance
    // none.
    const auto rejectedBefore =
        diagnostics_->count(DiagnosticEvent::xpcClientRejected, DiagnosticFailureKind::descriptor);
    EXPECT_EQ(client_->prepare(device_.get(), c.alignment, c.length, c.generation), c.accepted)
        << c.alignment << " " << c.length << " " << c.generation;
    EXPECT_EQ(diagnostics_->count(DiagnosticEvent::xpcClientRejected, DiagnosticFailureKind::descriptor),
              rejectedBefore + (c.accepted ? 0 : 1));
  }
  // A refused generation is left reset: no request reaches the service.
  EXPECT_FALSE(client_->prepare(device_.get(), 3, kDeviceLength, 8));
  // Generation 8 was refused, so this request gets no bitmap and no connection is ever made.
  EXPECT_FALSE(thumbnail(8).bitmap);
  EXPECT_EQ(service_->connectionsMade(), 0);

  UniqueFd readWrite(::open(path_.c_str(), O_RDWR | O_CLOEXEC));
  // A read-write descriptor is refused even with a valid alignment, length and newer generation.
  EXPECT_FALSE(client_->prepare(readWrite.get(), 512, kDeviceLength, 9));

  // After generation 10 is accepted, the older 9 is ignored by both prepare and reset without a
  // record, and 10 itself may be prepared again.
  ASSERT_TRUE(prepare(10));
  const auto recorded = diagnostics_->records().size();
  EXPECT_FALSE(prepare(9));  // older: ignored, nothing recorded
  client_->reset(9);
  EXPECT_EQ(diagnostics_->records().size(), recorded);
  EXPECT_TRUE(prepare(10));  // the same generation again is accepted
}

// Holds the first request inside the device hand-off so that a second request arrives while set-up
// is still running; both must then use the one connection and the one hand-off.
TEST_F(DecodeClientTest, ConcurrentFirstRequestsShareOneConnectionAndOneHandOff) {
  service_->thumbnail = {2, 1, 8, 0.0, false, Bytes{1, 2, 3, 4, 5, 6, 7, 8}};
  ASSERT_TRUE(prepare(1));
  service_->holdSetDevice = true;
  auto first = std::async(std::launch::async, [&] { return thumbnail(1); });
  // Starts the second request only once the first has reached the held hand-off.
  ASSERT_TRUE(eventually([&] { return service_->setDeviceCalls() == 1; }));
  auto second = std::async(std::launch::async, [&] { return thumbnail(1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));  // lets the second reach the set-up lock
  service_->holdSetDevice = false;
  service_->releaseHeld();
  // The hand-off may outlast the reply limit of this client only if the machine stalls; both
  // outcomes must then be empty rather than wrong.
  for (auto* future : {&first, &second}) {
    auto outcome = future->get();
    if (outcome.bitmap) {
      EXPECT_EQ(outcome.bitmap->pixels, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    }
  }
  EXPECT_EQ(service_->connectionsMade(), 1);
  EXPECT_EQ(service_->setDeviceCalls(), 1);
  // At most one success is recorded, since a stalled machine may make the held hand-off outlast
  // the one-second reply limit.
  EXPECT_LE(diagnostics_->count(DiagnosticEvent::xpcDeviceHandoffSucceeded), 1u);
  EXPECT_EQ(diagnostics_->count(DiagnosticEvent::xpcConnectionCreated), 1u);
}

TEST_F(DecodeClientTest, ValidRepliesAreCopiedOutAndTheEmptyReplyIsQuiet) {
  // A ten-second limit keeps the first connection open for all three requests, which the
  // connection count at the end checks.
  client_ = makeClient(10.0);
  ASSERT_TRUE(prepare(1));
  Bytes pixels(2 * 3 * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i);
  // The scripted thumbnail is 2 pixels wide and 3 high with 8 bytes per row (4 bytes × 2 pixels),
  // so 3 rows × 8 = 24 bytes, matching the buffer above.
  service_->thumbnail = {2, 3, 8, 253'402'300'799.0, true, pixels};
  auto outcome = thumbnail(1, 3);
  ASSERT_TRUE(outcome.bitmap);
  EXPECT_EQ(outcome.bitmap->pixels, pixels);
  EXPECT_EQ(outcome.bitmap->bytesPerRow, 8);
  ASSERT_TRUE(outcome.date);
  EXPECT_EQ(outcome.date->time_since_epoch().count(), 253'402'300'799.0);
  EXPECT_TRUE(outcome.serviceDrain->isTerminal());

  // A default-built reply stands for "no thumbnail": the outcome is empty and, per the test name,
  // nothing is recorded as a failure.
  service_->thumbnail = {};  // the service had no thumbnail
  outcome = thumbnail(1);
  EXPECT_FALSE(outcome.bitmap);
  EXPECT_FALSE(outcome.date);

  const std::string text = "CameraSN1";
  // Model length 0 and serial length 3 over "CameraSN1" give an empty model and the serial "Cam";
  // the date is one second past the thumbnail's date above, which the expectation below treats as
  // invalid.
  service_->metadata = {0, 3, 253'402'300'800.0, true, 2, Bytes(text.begin(), text.end())};
  auto meta = metadata(1);
  EXPECT_EQ(meta.model, std::string());
  EXPECT_EQ(meta.serial, "Cam");
  EXPECT_FALSE(meta.date);  // one second past the last valid date
  EXPECT_EQ(meta.integrity, 2);

  // All three requests used the connection made by the first one.
  EXPECT_EQ(service_->connectionsMade(), 1);
  EXPECT_EQ(diagnostics_->count(DiagnosticEvent::xpcThumbnailFailed), 0u);
  EXPECT_EQ(diagnostics_->count(DiagnosticEvent::xpcMetadataFailed), 0u);
}

TEST_F(DecodeClientTest, RefusalsReachNoServiceAndCarryATerminalDrain) {
  ASSERT_TRUE(prepare(1));
  // Starts 10 bytes before the end of the image, so a length of 100 runs 90 bytes past it.
  const DecodeRange beyondDevice{kDeviceLength - 10, 100, std::nullopt};
  std::vector<DecodeClient::ThumbnailOutcome> outcomes;
  // The first four are refused before any connection: sizes 0 and 4097, the extension "j.pg", and
  // generation 2, which was never prepared.
  outcomes.push_back(thumbnail(1, 0));
  outcomes.push_back(thumbnail(1, 4097));
  outcomes.push_back(client_->decodeThumbnailRequest(DecodeRange{0, 100, std::nullopt}, "j.pg", 4, 1));
  outcomes.push_back(thumbnail(2));  // not the prepared generation
  EXPECT_EQ(service_->connectionsMade(), 0);
  // Checked after the connection count, so this refusal is made by a client already prepared for
  // generation 1; the zero request count below shows that it still reaches no service.
  outcomes.push_back(client_->decodeThumbnailRequest(beyondDevice, "jpg", 4, 1));  // refused once ready
  for (const auto& outcome : outcomes) {
    EXPECT_FALSE(outcome.bitmap);
    EXPECT_TRUE(outcome.serviceDrain->isTerminal());
  }
  EXPECT_EQ(service_->requestCalls(), 0);
}

TEST_F(DecodeClientTest, MalformedRepliesAreRecordedOnceAndRetireTheConnection) {
  // Ten seconds, so that each case ends through its malformed reply and never through the reply
  // limit.
  client_ = makeClient(10.0);
  struct Case {
    const char* name;
    std::function<void()> script;
    bool isThumbnail;
  };
  const std::string serial = std::string("AB") + '\0' + "CD";
  const Case cases[] = {
      {"bytes per row 4w+4", [&] { service_->thumbnail = {2, 2, 12, 0.0, false, Bytes(24)}; }, true},
      {"model length 600", [&] { service_->metadata = {600, -1, 0.0, false, 2, Bytes(600, 'a')}; }, false},
      {"NUL in serial", [&] { service_->metadata = {-1, 5, 0.0, false, 1, Bytes(serial.begin(), serial.end())}; },
       false},
      {"integrity 3", [&] { service_->metadata = {-1, -1, 0.0, false, 3, {}}; }, false},
  };
  ASSERT_TRUE(prepare(1));
  int connections = 0;
  for (const auto& c : cases) {
    c.script();
    const auto event = c.isThumbnail ? DiagnosticEvent::xpcThumbnailFailed : DiagnosticEvent::xpcMetadataFailed;
    const auto before = diagnostics_->count(event, DiagnosticFailureKind::malformedReply);
    if (c.isThumbnail) {
      auto outcome = thumbnail(1);
      EXPECT_FALSE(outcome.bitmap) << c.name;
    } else {
      auto outcome = metadata(1);
      EXPECT_FALSE(outcome.model) << c.name;
      EXPECT_FALSE(outcome.serial) << c.name;
      EXPECT_EQ(outcome.integrity, -1) << c.name;
    }
    // Each malformed reply retires its connection, so every case needs one more connection than
    // the case before it.
    ++connections;
    EXPECT_EQ(diagnostics_->count(event, DiagnosticFailureKind::malformedReply), before + 1) << c.name;
    EXPECT_EQ(service_->connectionsMade(), connections) << c.name;
    EXPECT_TRUE(eventually([&] { return service_->connection(connections - 1)->isInvalidated(); })) << c.name;
    // A malformed reply closes the connection but must leave no generation blocked.
    EXPECT_TRUE(client_->bookkeeping().blockedGenerations.empty()) << c.name;
  }
  // The next request connects again at once and hands the device over again.
  service_->metadata = {};
  (void)metadata(1);
  EXPECT_EQ(service_->connectionsMade(), connections + 1);
  // Each new connection hands the device over again, so hand-offs keep pace with connections.
  EXPECT_EQ(service_->setDeviceCalls(), connections + 1);
}

TEST_F(DecodeClientTest, HungRequestBlocksItsGenerationUntilTheServiceExitIsConfirmed) {
  ASSERT_TRUE(prepare(1));
  (void)metadata(1);  // connected and handed over
  // Counts mappings of exactly 40,960 bytes; a 100 × 100 thumbnail at 4 bytes a pixel needs
  // 40,000, rounded up to ten 4,096-byte pages.
  const int mappingsBefore = replyMappings(40'960);
  // The held request outlasts the fixture's one-second limit and is recorded as a timeout.
  service_->holdRequests = true;
  auto outcome = thumbnail(1, 100);  // 40,000 bytes: ten pages, a size no other request maps
  EXPECT_FALSE(outcome.bitmap);
  EXPECT_FALSE(outcome.serviceDrain->isTerminal());
  bool actionRan = false;
  // Guards the flag, since the drain action may run on another thread than the test.
  std::mutex actionMutex;
  outcome.serviceDrain->whenServiceTerminal([&] {
    std::lock_guard lock(actionMutex);
    actionRan = true;
  });
  EXPECT_EQ(diagnostics_->count(DiagnosticEvent::xpcThumbnailFailed, DiagnosticFailureKind::timeout), 1u);
  // Ours and the scripted service's: the service may still write into it.
  EXPECT_EQ(replyMappings(40'960), mappingsBefore + 2);

  const auto blocked = client_->bookkeeping();
  EXPECT_EQ(blocked.blockedGenerations, (std::set<std::uint64_t>{1}));
  EXPECT_EQ(blocked.supervisions, 1u);
  // Generation 1 stays blocked while the hung request is supervised, so this request stops in the
  // client: the request count stays at 2, the metadata call and the held thumbnail.
  EXPECT_FALSE(thumbnail(1).bitmap);  // refused without reaching the service
  EXPECT_EQ(service_->connectionsMade(), 1);
  EXPECT_EQ(service_->requestCalls(), 2);

  // The service ends itself (its watchdog); the supervision confirms the exit.
  service_->discardHeld();
  service_->connection(0)->exitProcess();
  ASSERT_TRUE(outcome.serviceDrain->wait(std::chrono::seconds(10)));
  {
    std::lock_guard lock(actionMutex);
    EXPECT_TRUE(actionRan);
  }
  // Both reply mappings are released once the exit is confirmed.
  EXPECT_EQ(replyMappings(40'960), mappingsBefore);
  EXPECT_TRUE(eventually([&] { return service_->connection(0)->isInvalidated(); }));
  EXPECT_TRUE(client_->bookkeeping().blockedGenerations.empty());
  EXPECT_EQ(client_->bookkeeping().supervisions, 0u);
  EXPECT_GE(diagnostics_->count(DiagnosticEvent::xpcConnectionInterrupted), 1u);

  // The next request makes a new connection and hands the device over again.
  service_->holdRequests = false;
  service_->metadata = {-1, -1, 0.0, false, 0, {}};
  EXPECT_EQ(metadata(1).integrity, 0);
  EXPECT_EQ(service_->connectionsMade(), 2);
  EXPECT_EQ(service_->setDeviceCalls(), 2);
}

TEST_F(DecodeClientTest, NewerGenerationConnectsAtOnceWhileAnOlderOneIsBlocked) {
  // The client keeps the fixture's one-second limit, so the held request times out and blocks
  // generation 1.
  ASSERT_TRUE(prepare(1));
  service_->holdRequests = true;
  auto hung = metadata(1);
  EXPECT_FALSE(hung.serviceDrain->isTerminal());
  EXPECT_EQ(client_->bookkeeping().blockedGenerations, (std::set<std::uint64_t>{1}));

  // Generation 2 does not wait for 1's block and gets a second connection at once.
  ASSERT_TRUE(prepare(2));
  service_->holdRequests = false;
  service_->metadata = {-1, -1, 0.0, false, 1, {}};
  EXPECT_EQ(metadata(2).integrity, 1);
  EXPECT_EQ(service_->connectionsMade(), 2);

  // A late reply is the other way the block ends.
  service_->releaseHeld();
  ASSERT_TRUE(hung.serviceDrain->wait(std::chrono::seconds(10)));
  EXPECT_TRUE(eventually([&] { return client_->bookkeeping().blockedGenerations.empty(); }));
  EXPECT_TRUE(eventually([&] { return service_->connection(0)->isInvalidated(); }));
  EXPECT_FALSE(service_->connection(1)->isInvalidated());
}

TEST_F(DecodeClientTest, ResetDuringARequestKeepsTheConnectionOpenUntilTheLateReply) {
  // Ten seconds, so the held request is still waiting when reset runs and is not ended by a
  // timeout.
  client_ = makeClient(10.0);
  ASSERT_TRUE(prepare(1));
  (void)metadata(1);
  service_->holdRequests = true;
  service_->metadata = {-1, -1, 0.0, false, 2, {}};
  auto waiting = std::async(std::launch::async, [&] { return metadata(1); });
  ASSERT_TRUE(eventually([&] { return service_->heldCalls() == 1; }));

  // Reset moves the busy connection into retirement rather than closing it, leaving no generation
  // blocked.
  client_->reset(1);
  const auto retired = client_->bookkeeping();
  EXPECT_FALSE(retired.hasConnection);
  EXPECT_EQ(retired.retiringConnections, 1u);
  EXPECT_TRUE(retired.blockedGenerations.empty());
  EXPECT_FALSE(service_->connection(0)->isInvalidated());

  service_->releaseHeld();
  auto outcome = waiting.get();
  // The service answers with integrity 2, but generation 1 was reset, so the client returns the
  // empty -1.
  EXPECT_EQ(outcome.integrity, -1);  // the answer belongs to a generation that is gone
  ASSERT_TRUE(outcome.serviceDrain->wait(std::chrono::seconds(10)));
  EXPECT_TRUE(eventually([&] { return service_->connection(0)->isInvalidated(); }));
  EXPECT_EQ(client_->bookkeeping().retiringConnections, 0u);
  EXPECT_EQ(client_->bookkeeping().activitiesInFlight, 0u);
}

TEST_F(DecodeClientTest, InterruptionOfAnIdleConnectionReconnectsAndHandsOverAgain) {
  ASSERT_TRUE(prepare(1));
  (void)metadata(1);
  // Interrupts an idle connection: with nothing in flight, the client drops it, and the next
  // request reconnects and hands the device over again.
  service_->connection(0)->interrupt();
  EXPECT_TRUE(eventually([&] { return service_->connection(0)->isInvalidated(); }));
  EXPECT_EQ(diagnostics_->count(DiagnosticEvent::xpcConnectionInterrupted), 1u);
  (void)metadata(1);
  EXPECT_EQ(service_->connectionsMade(), 2);
  EXPECT_EQ(service_->setDeviceCalls(), 2);
  // The invalidation of a connection already forgotten logs nothing.
  EXPECT_EQ(diagnostics_->count(DiagnosticEvent::xpcConnectionInvalidated), 0u);
}

// A connection's handlers must not keep the client, nor anything keep a dropped connection:
// otherwise every dropped connection would stay in memory for the life of the application.
TEST_F(DecodeClientTest, DroppedConnectionsAndTheClientItselfAreReleased) {
  ASSERT_TRUE(prepare(1));
  (void)metadata(1);
  // Weak references only, so holding them does not keep either connection alive.
  std::weak_ptr<DecodeConnection> dropped = service_->connection(0);
  service_->connection(0)->interrupt();
  ASSERT_TRUE(eventually([&] { return service_->connection(0)->isInvalidated(); }));
  (void)metadata(1);
  ASSERT_EQ(service_->connectionsMade(), 2);
  std::weak_ptr<DecodeConnection> current = service_->connection(1);

  // The scripted service drops its own references, leaving the current connection held only by the
  // client.
  service_->forgetConnections();
  EXPECT_TRUE(eventually([&] { return dropped.expired(); }));
  EXPECT_FALSE(current.expired());  // still the client's

  std::weak_ptr<DecodeClient> client = client_;
  client_.reset();
  // Dropping the client must release it and, with it, the last reference to the current
  // connection.
  EXPECT_TRUE(eventually([&] { return client.expired() && current.expired(); }));
}

TEST_F(DecodeClientTest, InterruptionWithRequestsInFlightWaitsForTheVerifiedExit) {
  // Ten seconds, so the two held requests end through the interruption, not through the reply
  // limit.
  client_ = makeClient(10.0);
  ASSERT_TRUE(prepare(1));
  (void)metadata(1);
  service_->holdRequests = true;
  auto first = std::async(std::launch::async, [&] { return metadata(1); });
  auto second = std::async(std::launch::async, [&] { return thumbnail(1); });
  ASSERT_TRUE(eventually([&] { return service_->heldCalls() == 2; }));
  service_->connection(0)->interrupt();  // the service's socket closed; the process lives on
  auto a = first.get();
  auto b = second.get();
  EXPECT_FALSE(a.serviceDrain->isTerminal());
  EXPECT_FALSE(b.serviceDrain->isTerminal());
  // The interrupted process may still be running, so generation 1 stays blocked and the connection
  // open until the exit is verified.
  EXPECT_EQ(client_->bookkeeping().blockedGenerations, (std::set<std::uint64_t>{1}));
  EXPECT_TRUE(eventually([&] { return client_->bookkeeping().supervisions == 1; }));
  EXPECT_FALSE(service_->connection(0)->isInvalidated());

  // Once the process exits, supervision confirms it and ends both drains, closes the connection
  // and lifts the block.
  service_->connection(0)->exitProcess();
  ASSERT_TRUE(a.serviceDrain->wait(std::chrono::seconds(10)));
  ASSERT_TRUE(b.serviceDrain->wait(std::chrono::seconds(10)));
  EXPECT_TRUE(eventually([&] { return service_->connection(0)->isInvalidated(); }));
  EXPECT_TRUE(client_->bookkeeping().blockedGenerations.empty());
}

TEST_F(DecodeClientTest, RefusedHandOffLeavesTheDeviceForTheNextConnection) {
  ASSERT_TRUE(prepare(1));
  // Each refused hand-off costs one connection and sends no request; the device stays prepared, so
  // accepting it again later lets metadata through.
  service_->acceptDevice = false;
  EXPECT_FALSE(thumbnail(1).bitmap);
  EXPECT_FALSE(thumbnail(1).bitmap);
  EXPECT_EQ(diagnostics_->count(DiagnosticEvent::xpcDeviceHandoffFailed, DiagnosticFailureKind::unavailable), 2u);
  EXPECT_EQ(service_->connectionsMade(), 2);
  EXPECT_EQ(service_->requestCalls(), 0);
  EXPECT_TRUE(client_->bookkeeping().blockedGenerations.empty());
  service_->acceptDevice = true;
  service_->metadata = {-1, -1, 0.0, false, 2, {}};
  EXPECT_EQ(metadata(1).integrity, 2);
}

TEST_F(DecodeClientTest, NeverRequirementGivesADeadConnectionWhoseDrainsEndAtOnce) {
  DecodeClient::Configuration configuration;
  configuration.timeout = 10.0;
  int made = 0;
  // Weak references, so the check at the end can see whether the client has let every connection
  // go.
  std::vector<std::weak_ptr<LiveDecodeConnection>> connections;
  configuration.connectionFactory = [&made, &connections] {
    ++made;
    LiveDecodeConnection::Options options;
    // Per the test name, this requirement leaves the connection dead, so each hand-off fails as an
    // interruption and each drain is already terminal.
    options.requirement = "never";
    auto connection = LiveDecodeConnection::open(options);
    connections.push_back(connection);
    return std::static_pointer_cast<DecodeConnection>(connection);
  };
  configuration.processSupervisor = fastSupervisor();
  client_ = DecodeClient::make(diagnostics_, configuration);
  ASSERT_TRUE(prepare(1));
  for (int i = 0; i < 2; ++i) {
    auto outcome = metadata(1);
    EXPECT_EQ(outcome.integrity, -1);
    EXPECT_TRUE(outcome.serviceDrain->isTerminal());
    // Polled, since in-flight activities may end slightly after the outcome is returned.
    EXPECT_TRUE(eventually([&] { return client_->bookkeeping().activitiesInFlight == 0; }));
    EXPECT_TRUE(client_->bookkeeping().blockedGenerations.empty());
  }
  EXPECT_EQ(made, 2);
  EXPECT_EQ(diagnostics_->count(DiagnosticEvent::xpcDeviceHandoffFailed, DiagnosticFailureKind::interruption), 2u);

  std::weak_ptr<DecodeClient> client = client_;
  client_.reset();
  EXPECT_TRUE(eventually(
      [&] { return client.expired() && std::ranges::all_of(connections, [](const auto& c) { return c.expired(); }); }));
}

// A clock the tests move by hand.
struct ManualClock {
  // Shared and atomic, so copies of the clock and the lambda handed to a client read the same
  // count, and the count outlives this struct for as long as the client keeps the lambda.
  std::shared_ptr<std::atomic<std::int64_t>> milliseconds = std::make_shared<std::atomic<std::int64_t>>(0);
  std::function<std::chrono::steady_clock::time_point()> function() const {
    // Maps the counted milliseconds straight to a steady_clock time point; only differences
    // between readings matter.
    return [ms = milliseconds] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms->load())); };
  }
  // Runs only on the test thread; the client reads the count through the lambda.
  void advance(std::int64_t by) const { *milliseconds += by; }
};

TEST_F(DecodeClientTest, AServiceThatExitsAtStartIsGivenUpAndTriedAgainAfterGrowingPauses) {
  // The program exits at once: every connection ends before the device is handed over.
  DecodeClient::Configuration configuration;
  configuration.timeout = 10.0;
  configuration.processSupervisor = fastSupervisor();
  // With these settings the pauses run 1,000, 2,000 and then 3,000 ms, as the steps below trace.
  configuration.firstRetryDelay = std::chrono::milliseconds(1000);
  configuration.longestRetryDelay = std::chrono::milliseconds(3000);
  ManualClock clock;
  configuration.now = clock.function();
  std::atomic<int> made = 0;
  // Each connection launches a program that exits at once, so every start fails before the
  // hand-off.
  configuration.connectionFactory = [&made]() -> std::shared_ptr<DecodeConnection> {
    ++made;
    LiveDecodeConnection::Options options;
    options.programPath = "/bin/true";
    options.expectedServicePath = "/bin/true";
    options.requirement = LiveDecodeConnection::defaultRequirement();
    return LiveDecodeConnection::open(options);
  };
  client_ = DecodeClient::make(diagnostics_, configuration);
  ASSERT_TRUE(prepare(1));

  // Requests go on until the expected start has failed (a failed start may block its card for
  // a moment while the exit of its process is confirmed), and then some more, which start nothing.
  const auto requestUntil = [&](int connections) {
    // Keeps asking until the expected number of starts has happened and the unavailable flag
    // matches: it is set only from the third lost connection on.
    EXPECT_TRUE(eventually([&] {
      (void)thumbnail(1);
      return made.load() >= connections && client_->serviceUnavailable() == (connections >= 3);
    }));
    // Ten more pairs of requests must start nothing, since the clock does not move while the test
    // waits here.
    for (int i = 0; i < 10; ++i) {
      EXPECT_FALSE(thumbnail(1).bitmap);
      EXPECT_EQ(metadata(1).integrity, -1);
    }
    EXPECT_EQ(made.load(), connections) << "after " << clock.milliseconds->load() << " ms";
  };
  requestUntil(3);
  EXPECT_TRUE(client_->serviceUnavailable());

  // Each pause allows one more start; each failed start doubles the next pause, up to the cap.
  struct Step {
    std::int64_t advance;
    int connections;
  };
  // Pauses after the third failure: 999 ms starts nothing, 1 more (1,000 in all) starts the
  // fourth; 1,999 + 1 = 2,000 starts the fifth; 2,999 + 1 = 3,000 starts the sixth and the
  // seventh, since 4,000 is held to the 3,000 cap.
  const Step steps[] = {{999, 3}, {1, 4}, {1999, 4}, {1, 5}, {2999, 5}, {1, 6}, {2999, 6}, {1, 7}};
  for (const Step& step : steps) {
    clock.advance(step.advance);
    requestUntil(step.connections);
    EXPECT_TRUE(client_->serviceUnavailable());
  }
  // A new card does not start the loop again.
  ASSERT_TRUE(prepare(2));
  EXPECT_FALSE(thumbnail(2).bitmap);
  EXPECT_EQ(made.load(), 7);
}

TEST_F(DecodeClientTest, AnAnswerEndsTheGivingUp) {
  // Two lost connections in a row make the service unavailable; a third request then starts
  // nothing.
  DecodeClient::Configuration configuration = givingUpAfter(2);
  configuration.firstRetryDelay = std::chrono::milliseconds(1000);
  ManualClock clock;
  configuration.now = clock.function();
  client_ = DecodeClient::make(diagnostics_, configuration);
  ASSERT_TRUE(prepare(1));

  service_->acceptDevice = false;
  EXPECT_EQ(metadata(1).integrity, -1);
  EXPECT_FALSE(client_->serviceUnavailable());
  EXPECT_EQ(metadata(1).integrity, -1);
  EXPECT_TRUE(client_->serviceUnavailable());
  EXPECT_EQ(metadata(1).integrity, -1);
  EXPECT_EQ(service_->connectionsMade(), 2);

  service_->acceptDevice = true;
  service_->metadata = {-1, -1, 0.0, false, 2, {}};
  // One full first pause lets exactly one more start, and this one is answered.
  clock.advance(1000);
  EXPECT_EQ(metadata(1).integrity, 2);
  // An answer clears the unavailable state, so requests go on without pauses.
  EXPECT_FALSE(client_->serviceUnavailable());
  EXPECT_EQ(service_->connectionsMade(), 3);
}

TEST_F(DecodeClientTest, AConnectionThatDropsOnItsOwnCountsAsLostEvenWithNothingInFlight) {
  DecodeClient::Configuration configuration = givingUpAfter(2);
  client_ = DecodeClient::make(diagnostics_, configuration);
  ASSERT_TRUE(prepare(1));
  service_->metadata = {-1, -1, 0.0, false, 2, {}};
  EXPECT_EQ(metadata(1).integrity, 2);

  // The service dies between requests, then the next one refuses the card: two in a row.
  service_->connection(0)->exitProcess();
  service_->connection(0)->interrupt();
  // Waits until the client has dropped the connection before counting it as the first loss.
  ASSERT_TRUE(eventually([&] { return !client_->bookkeeping().hasConnection; }));
  EXPECT_FALSE(client_->serviceUnavailable());
  service_->acceptDevice = false;
  // The refused hand-off on the new connection is the second loss in a row.
  EXPECT_EQ(metadata(1).integrity, -1);
  EXPECT_TRUE(client_->serviceUnavailable());
}

TEST_F(DecodeClientTest, ACrashWithRequestsInFlightCountsAsOneLostConnection) {
  DecodeClient::Configuration configuration = givingUpAfter(2);
  client_ = DecodeClient::make(diagnostics_, configuration);
  ASSERT_TRUE(prepare(1));
  (void)metadata(1);
  service_->holdRequests = true;
  std::vector<std::future<DecodeClient::MetadataOutcome>> inFlight;
  // Three held requests on one connection; their shared crash must count as one lost connection,
  // not three.
  for (int i = 0; i < 3; ++i) inFlight.push_back(std::async(std::launch::async, [&] { return metadata(1); }));
  ASSERT_TRUE(eventually([&] { return service_->heldCalls() == 3; }));
  service_->connection(0)->exitProcess();
  service_->connection(0)->interrupt();
  for (auto& outcome : inFlight) EXPECT_EQ(outcome.get().integrity, -1);
  // One loss is below the threshold of two, so the service is still available.
  EXPECT_FALSE(client_->serviceUnavailable());
  service_->holdRequests = false;
  service_->metadata = {-1, -1, 0.0, false, 2, {}};
  // Retried, since the card may stay blocked for a moment while the exit of the crashed process is
  // confirmed.
  EXPECT_TRUE(eventually([&] { return metadata(1).integrity == 2; }));
}

}  // namespace
}  // namespace kestrune
