// The client against the real service program, started as the application starts it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "decode/decode_client.hpp"
#include "fake_decode_service.hpp"
#include "reply_mappings.hpp"
#include "support/decode_installation.hpp"
#include "support/temp_dir.hpp"

#if defined(KESTRUNE_DECODE_PATH) && defined(KESTRUNE_DECODE_TEST_PATH)

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::RecordingDiagnostics;

// Probe codes sent over the channel to the test build: the first makes it hold the call until its
// watchdog ends the process, the second is answered once the service has started and confined
// itself.
constexpr std::uint32_t kStallProbe = 4;
constexpr std::uint32_t kLandlockAbiProbe = 5;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Under address or thread sanitizers the tests skip, as the service's libraries or its filter do
// not allow that runtime.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The service accepts only the application installed beside it: hard links put this test
// program there as "thekestrune", next to the service under test.
class Installation : public testing::DecodeInstallation {
 public:
  // Pairs the service path with the name decode-client for DecodeInstallation; when the hard links
  // cannot be made, ready() is false and the tests skip.
  explicit Installation(const char* service) : DecodeInstallation(service, "decode-client") {}
};

using testing::replyMappings;

// Sends every thumbnail request to the test build as its stalling probe, so that the service
// holds the request until its watchdog ends the process with status 124.
class StallingConnection final : public DecodeConnection {
 public:
  // Forwards every call to the live connection, except that the proxy it hands out replaces
  // thumbnail decoding.
  explicit StallingConnection(std::shared_ptr<LiveDecodeConnection> inner) : inner_(std::move(inner)) {}
  void setInterruptionHandler(InterruptionHandler handler) override {
    inner_->setInterruptionHandler(std::move(handler));
  }
  void setInvalidationHandler(InvalidationHandler handler) override {
    inner_->setInvalidationHandler(std::move(handler));
  }
  void resume() override { inner_->resume(); }
  std::shared_ptr<DecodeServiceProtocol> remoteProxy(ErrorHandler errorHandler) override {
    // The wrapper gets the live channel so thumbnail calls become stall probes; the same error
    // handler reaches both the live proxy and the wrapper.
    return std::make_shared<Proxy>(inner_->remoteProxy(errorHandler), inner_->channel(), errorHandler);
  }
  void invalidate() override { inner_->invalidate(); }
  pid_t processIdentifier() const override { return inner_->processIdentifier(); }
  bool waitForServiceExit(double timeoutSeconds) override { return inner_->waitForServiceExit(timeoutSeconds); }

 private:
  class Proxy final : public DecodeServiceProtocol {
   public:
    Proxy(std::shared_ptr<DecodeServiceProtocol> inner, std::shared_ptr<DecodeChannelClient> channel,
          ErrorHandler error)
        : inner_(std::move(inner)), channel_(std::move(channel)), error_(std::move(error)) {}
    void setDevice(UniqueFd device, std::int64_t alignment, std::uint64_t length, std::uint64_t generation,
                   SetDeviceReply reply) override {
      inner_->setDevice(std::move(device), alignment, length, generation, std::move(reply));
    }
    // Ignores every argument and never calls the reply: it only sends the stall probe, and a probe
    // error or a missing channel goes to the error handler, so the client's timeout and the
    // service's watchdog decide how the request ends.
    void decodeThumbnail(std::uint64_t, std::int64_t, std::int64_t, std::string, std::int64_t, Bytes, UniqueFd,
                         std::int64_t, DecodeThumbnailReply) override {
      if (!channel_) return error_();
      auto error = error_;
      channel_->probe(
          kStallProbe, [](std::int64_t) {}, [error](const DecodeChannelError&) { error(); });
    }
    void readMetadata(std::uint64_t generation, std::int64_t offset, std::int64_t size, std::string ext, Bytes extents,
                      UniqueFd memory, std::int64_t capacity, ReadMetadataReply reply) override {
      inner_->readMetadata(generation, offset, size, std::move(ext), std::move(extents), std::move(memory), capacity,
                           std::move(reply));
    }

   private:
    std::shared_ptr<DecodeServiceProtocol> inner_;
    std::shared_ptr<DecodeChannelClient> channel_;
    ErrorHandler error_;
  };
  std::shared_ptr<LiveDecodeConnection> inner_;
};

class DecodeClientServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A send to a vanished service must fail, not end this process.
    ::signal(SIGPIPE, SIG_DFL);
    // The card is a 64 KiB file of 0x11 bytes, opened read-only so prepare can hand its descriptor
    // to the service.
    Bytes bytes(1 << 16, 0x11);
    path_ = dir_.write("card.img", bytes);
    device_ = UniqueFd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  }

  // Builds a client whose connection factory counts every service it starts in spawned_, so a test
  // can tell reuse from a fresh spawn. With stalling set, the factory waits up to 20 seconds for
  // the start probe's answer or error before wrapping the connection.
  std::shared_ptr<DecodeClient> makeClient(const Installation& installation, double timeout, bool stalling) {
    DecodeClient::Configuration configuration;
    configuration.timeout = timeout;
    const std::string service = installation.service();
    configuration.connectionFactory = [this, service, stalling]() -> std::shared_ptr<DecodeConnection> {
      ++spawned_;
      LiveDecodeConnection::Options options;
      options.programPath = service;
      options.expectedServicePath = service;
      options.requirement = LiveDecodeConnection::defaultRequirement();
      auto live = LiveDecodeConnection::open(options);
      if (stalling) {
        // The test build answers a probe once it has started and confined itself, so that the
        // short reply limit below measures only the calls under test.
        if (auto channel = live->channel()) {
          std::promise<void> started;
          channel->probe(
              kLandlockAbiProbe, [&](std::int64_t) { started.set_value(); },
              [&](const DecodeChannelError&) { started.set_value(); });
          started.get_future().wait_for(std::chrono::seconds(20));
        }
        return std::make_shared<StallingConnection>(live);
      }
      return live;
    };
    configuration.processSupervisor = DecodeTimeoutSupervisor::production(0.05, service);
    return DecodeClient::make(diagnostics_, configuration);
  }

  testing::TempDir dir_;
  fs::path path_;
  UniqueFd device_;
  // Atomic because the factory may run on the request threads of the concurrent test.
  std::atomic<int> spawned_{0};
  std::shared_ptr<RecordingDiagnostics> diagnostics_ = std::make_shared<RecordingDiagnostics>();
};

TEST_F(DecodeClientServiceTest, ConcurrentFirstRequestsSpawnOneServiceAndHandOverOnce) {
  // The service's decoding libraries are not built for the sanitizer; it may end early there.
  if (kSanitized) GTEST_SKIP() << "the service does not run reliably under the sanitizer runtime";
  Installation installation(KESTRUNE_DECODE_PATH);
  if (!installation.ready()) GTEST_SKIP() << "no hard links in the build folder";
  auto client = makeClient(installation, 15.0, false);
  ASSERT_TRUE(client->prepare(device_.get(), 512, 1 << 16, 1));
  // Two threads ask for metadata on generation 1 at once; both must share one spawned service and
  // one device handoff.
  auto first = std::async(std::launch::async, [&] {
    return client->readMetadataRequest(DecodeRange{0, 100, std::nullopt}, "jpg", 1);
  });
  auto second = std::async(std::launch::async, [&] {
    return client->readMetadataRequest(DecodeRange{100, 100, std::nullopt}, "jpg", 1);
  });
  for (auto* future : {&first, &second}) {
    auto outcome = future->get();
    // Each outcome's serviceDrain must finish within 20 seconds before the counters are read.
    ASSERT_TRUE(outcome.serviceDrain->wait(std::chrono::seconds(20)));
  }
  EXPECT_EQ(spawned_.load(), 1);
  EXPECT_EQ(diagnostics_->count(DiagnosticEvent::xpcDeviceHandoffSucceeded), 1u);
  EXPECT_EQ(diagnostics_->count(DiagnosticEvent::xpcDeviceHandoffFailed), 0u);
  for (const auto& record : diagnostics_->records()) {
    EXPECT_NE(record.event, DiagnosticEvent::xpcMetadataFailed)
        << (record.failure ? text(*record.failure) : std::string_view("none"));
  }
  client->reset(2);
}

TEST_F(DecodeClientServiceTest, HungServiceBlocksItsGenerationUntilItsWatchdogExitIsConfirmed) {
  if (kSanitized) GTEST_SKIP() << "the test build's filter forbids calls of the sanitizer runtime";
  Installation installation(KESTRUNE_DECODE_TEST_PATH);
  if (!installation.ready()) GTEST_SKIP() << "no hard links in the build folder";
  // Shorter than the test build's 0.3 s stall watchdog.
  auto client = makeClient(installation, 0.1, true);
  ASSERT_TRUE(client->prepare(device_.get(), 512, 1 << 16, 1));
  // Counts mappings of 12,288 bytes, three 4 KiB pages, before the hung request adds one.
  const int mappingsBefore = replyMappings(12'288);

  // 10,000 bytes: three pages, a size no other request maps.
  auto outcome = client->decodeThumbnailRequest(DecodeRange{0, 100, std::nullopt}, "jpg", 50, 1);
  // The client's 0.1 s timeout ends the request with no bitmap and records one timeout failure,
  // while the service keeps stalling.
  EXPECT_FALSE(outcome.bitmap);
  EXPECT_EQ(spawned_.load(), 1);
  EXPECT_EQ(diagnostics_->count(DiagnosticEvent::xpcDeviceHandoffSucceeded), 1u);
  EXPECT_EQ(diagnostics_->count(DiagnosticEvent::xpcThumbnailFailed, DiagnosticFailureKind::timeout), 1u);

  // Until the process is confirmed gone, the request's memory stays mapped and its generation
  // gets no new service. (The confirmation cannot come before the service's 0.3 s watchdog.)
  if (!outcome.serviceDrain->isTerminal()) {
    // While the process may still be alive the reply mapping stays, and a request for the same
    // generation ends at once without a second spawn.
    EXPECT_EQ(replyMappings(12'288), mappingsBefore + 1);
    auto refused = client->readMetadataRequest(DecodeRange{0, 100, std::nullopt}, "jpg", 1);
    EXPECT_TRUE(refused.serviceDrain->isTerminal());
    EXPECT_EQ(spawned_.load(), 1);
  }

  ASSERT_TRUE(outcome.serviceDrain->wait(std::chrono::seconds(20)));
  // Once the drain completes the mapping is released, no activity remains, generation 1 is
  // unblocked and the interruption has been recorded.
  EXPECT_EQ(replyMappings(12'288), mappingsBefore);
  EXPECT_TRUE(eventually([&] { return client->bookkeeping().activitiesInFlight == 0; }));
  EXPECT_TRUE(client->bookkeeping().blockedGenerations.empty());
  EXPECT_EQ(spawned_.load(), 1);
  EXPECT_GE(diagnostics_->count(DiagnosticEvent::xpcConnectionInterrupted), 1u);

  // The next request starts a new service and hands the card over again.
  auto next = client->readMetadataRequest(DecodeRange{0, 100, std::nullopt}, "jpg", 1);
  EXPECT_TRUE(next.serviceDrain->wait(std::chrono::seconds(20)));
  // A second spawn and a second handoff show the next request started a fresh service for
  // generation 1.
  EXPECT_EQ(spawned_.load(), 2);
  EXPECT_EQ(diagnostics_->count(DiagnosticEvent::xpcDeviceHandoffSucceeded), 2u);
  EXPECT_EQ(diagnostics_->count(DiagnosticEvent::xpcMetadataFailed), 0u);
  client->reset(2);
}

TEST_F(DecodeClientServiceTest, NewerGenerationConnectsWhileAHungServiceBlocksTheOlderOne) {
  if (kSanitized) GTEST_SKIP() << "the test build's filter forbids calls of the sanitizer runtime";
  Installation installation(KESTRUNE_DECODE_TEST_PATH);
  if (!installation.ready()) GTEST_SKIP() << "no hard links in the build folder";
  auto client = makeClient(installation, 0.1, true);
  ASSERT_TRUE(client->prepare(device_.get(), 512, 1 << 16, 1));
  // Stalls generation 1; preparing generation 2 while it hangs must still let a new service start.
  auto hung = client->decodeThumbnailRequest(DecodeRange{0, 100, std::nullopt}, "jpg", 16, 1);
  ASSERT_TRUE(client->prepare(device_.get(), 512, 1 << 16, 2));
  auto fresh = client->readMetadataRequest(DecodeRange{0, 100, std::nullopt}, "jpg", 2);
  EXPECT_TRUE(fresh.serviceDrain->wait(std::chrono::seconds(20)));
  // Two spawns: generation 2 got its own service although generation 1 is still blocked.
  EXPECT_EQ(spawned_.load(), 2);
  EXPECT_TRUE(hung.serviceDrain->wait(std::chrono::seconds(20)));
  // Generation 1 leaves the blocked list only after the hung request has drained.
  EXPECT_TRUE(eventually([&] { return client->bookkeeping().blockedGenerations.empty(); }));
  client->reset(3);
}

}  // namespace
}  // namespace kestrune

#endif
