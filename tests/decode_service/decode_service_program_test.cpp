// Against the real program: started as the application starts it, over a socket pair.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "decode_service/decode_service_connection.hpp"
#include "decode_service_fixtures.hpp"
#include "shared/decode_channel_client.hpp"
#include "shared/decode_launcher.hpp"
#include "support/decode_installation.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

enum Probe : std::uint32_t {
  kOpenPasswd = 1,
  kOpenSocket = 2,
  kExecute = 3,
  kStall = 4,
  kLandlockAbi = 5,
  kProtections = 7,
  kSignalParent = 8,
  kSignalParentThread = 9,
  kSignalSelf = 10,
  kOpenLibraryFolder = 11,
};

// Bits of the kProtections answer.
enum Protection : std::int64_t { kLandlockApplied = 1, kKillingFilter = 2, kOpeningDenied = 4, kSignalsConfined = 8 };

// Starts the test build as it runs on a kernel without Landlock.
const std::vector<std::string> kWithoutLandlock{"KESTRUNE_DECODE_TEST_LANDLOCK=off"};

// The service accepts only the application installed beside it. Hard links put this test
// program there as "thekestrune", next to the service under test, without copying either.
class Installation : public testing::DecodeInstallation {
 public:
  explicit Installation(const char* service) : DecodeInstallation(service, "decode") {}
};

struct Started {
  std::shared_ptr<DecodeChannelClient> client;
  std::shared_ptr<DecodeServiceProcess> process;
};

Started start(const std::string& program, std::optional<std::vector<std::string>> environment = std::nullopt) {
  auto launched = DecodeServiceLauncher::launch(DecodeLaunchOptions{program, std::move(environment)});
  EXPECT_TRUE(launched) << (launched ? "" : launched.error().description());
  if (!launched) return {};
  const pid_t pid = launched->process->processIdentifier();
  return {DecodeChannelClient::make(std::move(launched->socket), pid), launched->process};
}

std::optional<std::int64_t> probe(DecodeChannelClient& client, std::uint32_t which) {
  std::promise<std::optional<std::int64_t>> result;
  client.probe(
      which, [&](std::int64_t value) { result.set_value(value); },
      [&](const DecodeChannelError&) { result.set_value(std::nullopt); });
  return result.get_future().get();
}

constexpr auto kExitWait = std::chrono::seconds(20);

TEST(DecodeServiceProgramTest, ServesAReadOnlyDeviceAndExitsZeroWhenTheSocketCloses) {
  Installation installation(KESTRUNE_DECODE_PATH);
  if (!installation.ready()) GTEST_SKIP() << "no hard links in the build folder";
  testing::CardImage card(4096);
  auto started = start(installation.service());
  ASSERT_TRUE(started.client);
  auto proxy = started.client->remoteProxy([](const DecodeChannelError&) {});

  std::promise<bool> readOnly;
  proxy->setDevice(card.readOnly(), 512, card.size(), 1, [&](bool accepted) { readOnly.set_value(accepted); });
  EXPECT_TRUE(readOnly.get_future().get());
  std::promise<bool> readWrite;
  proxy->setDevice(card.readWrite(), 512, card.size(), 2, [&](bool accepted) { readWrite.set_value(accepted); });
  EXPECT_FALSE(readWrite.get_future().get());

  auto memory = *HostDecodeReplyMemory::make(1024);
  std::promise<std::int8_t> integrity;
  proxy->readMetadata(1, 0, 100, "jpg", {}, testing::sendable(memory), 1024,
                      [&](std::int64_t, std::int64_t, double, bool, std::int8_t value) { integrity.set_value(value); });
  EXPECT_EQ(integrity.get_future().get(), 0);  // patterned bytes: no image

  proxy.reset();
  started.client.reset();  // the last owner: its socket closes
  const auto exit = started.process->waitForExit(kExitWait);
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (DecodeServiceExit{true, kDecodeServiceExitClosed}));
}

TEST(DecodeServiceProgramTest, OutlivesTheWorkerThreadThatStartedIt) {
  // The service dies with its parent thread; worker threads come and go, the service must not.
  Installation installation(KESTRUNE_DECODE_PATH);
  if (!installation.ready()) GTEST_SKIP() << "no hard links in the build folder";
  testing::CardImage card(4096);
  Started started;
  std::thread worker([&] {
    started = start(installation.service());
    // Long enough for the service to have asked for its parent-death signal.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  worker.join();
  ASSERT_TRUE(started.client);
  // A service that died answers through the error handler instead of hanging the test.
  auto answered = std::make_shared<std::promise<bool>>();
  auto once = std::make_shared<std::once_flag>();
  auto answer = [answered, once](bool value) { std::call_once(*once, [&] { answered->set_value(value); }); };
  auto proxy = started.client->remoteProxy([answer](const DecodeChannelError&) { answer(false); });
  proxy->setDevice(card.readOnly(), 512, card.size(), 1, [answer](bool value) { answer(value); });
  EXPECT_TRUE(answered->get_future().get());
  EXPECT_FALSE(started.process->waitForExit(std::chrono::milliseconds(0)));
}

TEST(DecodeServiceProgramTest, ForeignParentIsRefusedAndRecordedAsRefused) {
  // Started from its build folder, the service finds no application beside it.
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  UniqueFd readEnd(pipe[0]);
  UniqueFd writeEnd(pipe[1]);
  UniqueFd savedError(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0));
  ::dup2(writeEnd.get(), STDERR_FILENO);
  auto started = start(KESTRUNE_DECODE_TEST_PATH);
  ::dup2(savedError.get(), STDERR_FILENO);
  writeEnd.reset();
  ASSERT_TRUE(started.process);

  const auto exit = started.process->waitForExit(kExitWait);
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (DecodeServiceExit{true, kDecodeServiceExitRefused}));
  std::string output;
  char buffer[512];
  for (ssize_t got; (got = ::read(readEnd.get(), buffer, sizeof buffer)) > 0;)
    output.append(buffer, static_cast<std::size_t>(got));
  EXPECT_NE(output.find("event=xpc_service_started"), std::string::npos) << output;
  EXPECT_NE(output.find("event=xpc_connection_rejected failure=identity"), std::string::npos) << output;
  EXPECT_EQ(output.find("event=xpc_connection_accepted"), std::string::npos) << output;
}

TEST(DecodeServiceProgramTest, StallPastTheWatchdogEndsWithStatus124) {
  // The test build runs the killing filter, which the sanitizer runtime's own calls trip.
  if (testing::kSanitized) GTEST_SKIP() << "the sanitizer runtime needs calls the filter forbids";
  Installation installation(KESTRUNE_DECODE_TEST_PATH);
  if (!installation.ready()) GTEST_SKIP() << "no hard links in the build folder";
  auto started = start(installation.service());
  ASSERT_TRUE(started.client);
  EXPECT_FALSE(probe(*started.client, kStall));  // the connection breaks; no reply
  const auto exit = started.process->waitForExit(kExitWait);
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (DecodeServiceExit{true, 124}));
}

TEST(DecodeServiceProgramTest, SandboxDeniesFilesNetworkAndNewPrograms) {
  if (testing::kSanitized) GTEST_SKIP() << "the sanitizer runtime needs calls the filter forbids";
  Installation installation(KESTRUNE_DECODE_TEST_PATH);
  if (!installation.ready()) GTEST_SKIP() << "no hard links in the build folder";
  auto started = start(installation.service());
  ASSERT_TRUE(started.client);
  const auto abi = probe(*started.client, kLandlockAbi);
  ASSERT_TRUE(abi);
  if (*abi > 0) {
    EXPECT_EQ(probe(*started.client, kOpenPasswd), EACCES);
  }
  EXPECT_EQ(probe(*started.client, kOpenSocket), EACCES);
  EXPECT_FALSE(probe(*started.client, kExecute));  // the filter ends the process
  const auto exit = started.process->waitForExit(kExitWait);
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (DecodeServiceExit{false, SIGSYS}));
}

TEST(DecodeServiceProgramTest, EveryLayerTheKernelLacksIsStoodIn) {
  if (testing::kSanitized) GTEST_SKIP() << "the sanitizer runtime needs calls the filter forbids";
  Installation installation(KESTRUNE_DECODE_TEST_PATH);
  if (!installation.ready()) GTEST_SKIP() << "no hard links in the build folder";
  for (const bool withoutLandlock : {false, true}) {
    SCOPED_TRACE(withoutLandlock ? "Landlock left out" : "Landlock as this kernel offers it");
    auto started = start(installation.service(), withoutLandlock ? std::optional(kWithoutLandlock) : std::nullopt);
    ASSERT_TRUE(started.client);
    const auto protections = probe(*started.client, kProtections);
    ASSERT_TRUE(protections);
    const bool landlock = (*protections & kLandlockApplied) != 0;
    if (withoutLandlock) {
      EXPECT_FALSE(landlock);
    }
    const std::int64_t opening = landlock ? std::int64_t{0} : std::int64_t{kOpeningDenied};
    EXPECT_EQ(*protections & ~kLandlockApplied, kKillingFilter | kSignalsConfined | opening);

    // Files: Landlock leaves the library folders readable; without it the filter refuses every
    // open. Either way the user's files stay shut.
    EXPECT_EQ(probe(*started.client, kOpenPasswd), EACCES);
    EXPECT_EQ(probe(*started.client, kOpenLibraryFolder), landlock ? 0 : EACCES);
    // Signals reach the service's own threads and nothing else, however they are addressed.
    EXPECT_EQ(probe(*started.client, kSignalSelf), 0);
    EXPECT_EQ(probe(*started.client, kSignalParent), EPERM);
    EXPECT_EQ(probe(*started.client, kSignalParentThread), EPERM);
    EXPECT_EQ(probe(*started.client, kOpenSocket), EACCES);

    started.client.reset();
    const auto exit = started.process->waitForExit(kExitWait);
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, (DecodeServiceExit{true, kDecodeServiceExitClosed}));
  }
}

TEST(DecodeServiceProgramTest, DecodersStillWorkWhenOpeningIsRefused) {
  // Without Landlock the filter refuses every open after the warm-up: whatever the decoders load
  // lazily must have been loaded by then.
  if (testing::kSanitized) GTEST_SKIP() << "the sanitizer runtime needs calls the filter forbids";
  Installation installation(KESTRUNE_DECODE_TEST_PATH);
  if (!installation.ready()) GTEST_SKIP() << "no hard links in the build folder";
  testing::TempDir dir;
  const fs::path photo = dir / "photo.jpg";
  const std::string command = "convert -size 64x48 gradient:orange-navy '" + photo.string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "ImageMagick is missing";
  const std::uint64_t size = fs::file_size(photo);

  auto started = start(installation.service(), kWithoutLandlock);
  ASSERT_TRUE(started.client);
  ASSERT_EQ(probe(*started.client, kProtections).value_or(0) & kOpeningDenied, kOpeningDenied);
  auto proxy = started.client->remoteProxy([](const DecodeChannelError&) {});
  std::promise<bool> installed;
  proxy->setDevice(UniqueFd(::open(photo.c_str(), O_RDONLY | O_CLOEXEC)), 1, size, 1,
                   [&](bool accepted) { installed.set_value(accepted); });
  ASSERT_TRUE(installed.get_future().get());

  constexpr std::int64_t kEdge = 32;
  auto memory = *HostDecodeReplyMemory::make(kEdge * kEdge * 4);
  std::promise<std::pair<std::int64_t, std::int64_t>> dimensions;
  proxy->decodeThumbnail(1, 0, static_cast<std::int64_t>(size), "jpg", kEdge, {}, testing::sendable(memory),
                         kEdge * kEdge * 4, [&](std::int64_t width, std::int64_t height, std::int64_t, double, bool) {
                           dimensions.set_value({width, height});
                         });
  EXPECT_EQ(dimensions.get_future().get(), (std::pair<std::int64_t, std::int64_t>{32, 24}));
}

// Mappings of the process that are writable and executable at once, or backed by a code
// generator's temporary file; each as its line of /proc/<pid>/maps.
std::vector<std::string> generatedCodeMappings(pid_t pid) {
  std::vector<std::string> found;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, permissions;
    fields >> range >> permissions;
    const bool writableAndExecutable = permissions.size() >= 3 && permissions[1] == 'w' && permissions[2] == 'x';
    if (writableAndExecutable || line.find("orcexec") != std::string::npos) found.push_back(line);
  }
  return found;
}

TEST(DecodeServiceProgramTest, ResizingPhotosGeneratesNoMachineCode) {
  // A run-time code generator in the resizing library once ended the service with a
  // segmentation fault under concurrent thumbnails; it also needs memory that is writable and
  // executable. Neither the full sandbox nor the one without Landlock may leave any behind.
  if (testing::kSanitized) GTEST_SKIP() << "the sanitizer runtime needs calls the filter forbids";
  testing::TempDir dir;
  const fs::path photo = dir / "photo.jpg";
  const std::string command =
      "convert -size 1600x1200 plasma:fractal -quality 85 '" + photo.string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "ImageMagick is missing";
  const std::uint64_t size = fs::file_size(photo);

  struct Case {
    const char* name;
    const char* program;
    std::optional<std::vector<std::string>> environment;
  };
  const Case cases[] = {
      {"full sandbox", KESTRUNE_DECODE_PATH, std::nullopt},
      {"without Landlock", KESTRUNE_DECODE_TEST_PATH, kWithoutLandlock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation installation(c.program);
    if (!installation.ready()) GTEST_SKIP() << "no hard links in the build folder";
    auto started = start(installation.service(), c.environment);
    ASSERT_TRUE(started.client);
    auto proxy = started.client->remoteProxy([](const DecodeChannelError&) {});
    std::promise<bool> installed;
    proxy->setDevice(UniqueFd(::open(photo.c_str(), O_RDONLY | O_CLOEXEC)), 1, size, 1,
                     [&](bool accepted) { installed.set_value(accepted); });
    ASSERT_TRUE(installed.get_future().get());

    // Several edges, several in flight: shrinking on load and the reducers after it all run.
    constexpr std::int64_t kEdges[] = {97, 160, 256, 333, 512};
    std::vector<std::future<std::int64_t>> widths;
    std::vector<std::shared_ptr<std::promise<std::int64_t>>> promises;
    std::vector<std::shared_ptr<HostDecodeReplyMemory>> memories;
    for (const std::int64_t edge : kEdges) {
      auto memory = *HostDecodeReplyMemory::make(edge * edge * 4);
      auto width = std::make_shared<std::promise<std::int64_t>>();
      widths.push_back(width->get_future());
      proxy->decodeThumbnail(
          1, 0, static_cast<std::int64_t>(size), "jpg", edge, {}, testing::sendable(memory), edge * edge * 4,
          [width](std::int64_t w, std::int64_t, std::int64_t, double, bool) { width->set_value(w); });
      promises.push_back(std::move(width));
      memories.push_back(std::move(memory));
    }
    for (std::size_t i = 0; i < widths.size(); ++i) EXPECT_EQ(widths[i].get(), kEdges[i]);
    EXPECT_EQ(generatedCodeMappings(started.process->processIdentifier()), std::vector<std::string>{});
  }
}

TEST(DecodeServiceProgramTest, MalformedFrameClosesTheConnectionWithoutACrash) {
  Installation installation(KESTRUNE_DECODE_PATH);
  if (!installation.ready()) GTEST_SKIP() << "no hard links in the build folder";
  auto launched = DecodeServiceLauncher::launch(DecodeLaunchOptions{installation.service(), std::nullopt});
  ASSERT_TRUE(launched);
  const char garbage[] = "KDC1 this is not a frame at all";
  ASSERT_GT(::send(launched->socket.get(), garbage, sizeof garbage, MSG_NOSIGNAL), 0);
  char buffer[64];
  EXPECT_EQ(::recv(launched->socket.get(), buffer, sizeof buffer, 0), 0);  // closed by the service
  const auto exit = launched->process->waitForExit(kExitWait);
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (DecodeServiceExit{true, kDecodeServiceExitProtocolError}));
}

TEST(DecodeServiceProgramTest, RealProgramAnswersNoProbe) {
  Installation installation(KESTRUNE_DECODE_PATH);
  if (!installation.ready()) GTEST_SKIP() << "no hard links in the build folder";
  auto started = start(installation.service());
  ASSERT_TRUE(started.client);
  EXPECT_FALSE(probe(*started.client, kOpenPasswd));
  const auto exit = started.process->waitForExit(kExitWait);
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (DecodeServiceExit{true, kDecodeServiceExitProtocolError}));
}

}  // namespace
}  // namespace kestrune
