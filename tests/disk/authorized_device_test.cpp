/*
 * Tests the code that obtains a disk descriptor through a separate authorizing helper: parsing of
 * received socket control data, the whole open exchange and the live receive and wait primitives.
 * The exchange tests give `openDescriptor` a `FakeRun` runtime whose launch, receive, wait,
 * signal, reap and close steps answer from fixed fields and record every call. Each test then
 * checks the returned descriptor or error text, together with which descriptors were closed and
 * which signals were sent. The last tests use a real Unix socket pair and real forked children to
 * exercise `receiveDescriptors` and `waitForChild` directly.
 */
#include "disk/authorized_device.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace kestrune {
namespace {

using Reception = AuthorizedDevice::DescriptorReception;
using Termination = AuthorizedDevice::ChildTermination;

// Control data laid out exactly as the kernel lays it out.
struct Control {
  // Aligned like a `cmsghdr` so the parser can read headers in place; 512 bytes is enough for
  // every case built here.
  alignas(struct cmsghdr) std::uint8_t bytes[512] = {};
  std::size_t length = 0;

  // `declaredExtra` is added only to the declared `cmsg_len`, not to the bytes written, so a
  // header can claim more data than it carries.
  void add(int level, int type, std::vector<int> fds, std::size_t declaredExtra = 0) {
    cmsghdr header{};
    header.cmsg_len = CMSG_LEN(fds.size() * sizeof(int)) + declaredExtra;
    header.cmsg_level = level;
    header.cmsg_type = type;
    std::memcpy(bytes + length, &header, sizeof header);
    // Descriptors start at `CMSG_LEN(0)`, which is the header size rounded up to alignment,
    // matching what `CMSG_DATA` would return.
    if (!fds.empty()) std::memcpy(bytes + length + CMSG_LEN(0), fds.data(), fds.size() * sizeof(int));
    // Advancing by `CMSG_SPACE` pads each entry so that the next header starts where `CMSG_NXTHDR`
    // looks for it.
    length += CMSG_SPACE(fds.size() * sizeof(int));
  }
};

// Each case builds control data, may cut bytes from its end, and states the descriptors the parser
// should still report and whether it should call the data well formed. Cases with more than one
// header, or with a bad header, still list the descriptors they expect back, which lets the caller
// close them.
TEST(AuthorizedDeviceControl, ParsesOnlyOneRightsHeaderWithDescriptorsAsWellFormed) {
  struct Case {
    const char* name;
    std::function<void(Control&)> build;
    std::size_t cut;  // bytes removed from the end
    std::vector<std::int32_t> descriptors;
    bool wellFormed;
  };
  const std::vector<Case> cases = {
      {"one descriptor", [](Control& c) { c.add(SOL_SOCKET, SCM_RIGHTS, {7}); }, 0, {7}, true},
      {"two descriptors in one header",
       [](Control& c) {
         c.add(SOL_SOCKET, SCM_RIGHTS, {7, 8});
       },
       0,
       {7, 8},
       true},
      {"extra credentials header",
       [](Control& c) {
         c.add(SOL_SOCKET, SCM_RIGHTS, {7});
         c.add(SOL_SOCKET, SCM_CREDENTIALS, {1, 2, 3});
       },
       0,
       {7},
       false},
      {"two rights headers",
       [](Control& c) {
         c.add(SOL_SOCKET, SCM_RIGHTS, {7});
         c.add(SOL_SOCKET, SCM_RIGHTS, {8});
       },
       0,
       {7, 8},
       false},
      {"negative descriptor", [](Control& c) { c.add(SOL_SOCKET, SCM_RIGHTS, {-1}); }, 0, {}, false},
      {"declared beyond the buffer",
       [](Control& c) {
         // Two descriptors give `CMSG_LEN(8)`, which is 24 bytes on a 64-bit build. Cutting 4
         // leaves 20, so only the first descriptor lies wholly inside the buffer.
         c.add(SOL_SOCKET, SCM_RIGHTS, {7, 8});
       },
       4,
       {7},
       false},
      {"no descriptors", [](Control& c) { c.add(SOL_SOCKET, SCM_RIGHTS, {}); }, 0, {}, false},
      {"other level", [](Control& c) { c.add(SOL_SOCKET + 1, SCM_RIGHTS, {7}); }, 0, {}, false},
      {"shorter than a header", [](Control& c) { c.add(SOL_SOCKET, SCM_RIGHTS, {7}); }, 100, {}, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Control control;
    test.build(control);
    // A cut at least as large as the data leaves 8 bytes, fewer than one `cmsghdr`. For example,
    // one descriptor fills 24 bytes, a cut of 100 exceeds that, and the length becomes 8.
    const std::size_t length = test.cut >= control.length ? 8 : control.length - test.cut;
    const auto parsed = AuthorizedDevice::parseControlMessages(control.bytes, length);
    EXPECT_EQ(parsed.descriptors, test.descriptors);
    EXPECT_EQ(parsed.wellFormed, test.wellFormed);
  }
}

// A declared length below the header size must end the walk. It must not be used as a step
// forward, and the data is reported as not well formed.
TEST(AuthorizedDeviceControl, DeclaredLengthBelowHeaderStopsTheWalk) {
  Control control;
  control.add(SOL_SOCKET, SCM_RIGHTS, {7});
  cmsghdr header{};
  std::memcpy(&header, control.bytes, sizeof header);
  header.cmsg_len = 4;
  std::memcpy(control.bytes, &header, sizeof header);
  EXPECT_FALSE(AuthorizedDevice::parseControlMessages(control.bytes, control.length).wellFormed);
}

// A runtime whose helper never runs: each step answers from the script and records the calls.
struct FakeRun {
  Reception reception;
  std::vector<Termination> waits;  // answered in order; the last one repeats
  bool throughPrompt = false;
  int signalResult = 0;
  int signalErrno = 0;
  bool secureFails = false;

  std::vector<int> signals = {};
  std::vector<int> closed = {};
  int reaps = 0;
  std::size_t waitCalls = 0;

  // The launched helper always reports socket 1000 and pid 4242, so tests can spot socket 1000 in
  // `closed`.
  AuthorizedDevice::AuthorizationRuntime runtime() {
    AuthorizedDevice::AuthorizationRuntime r;
    r.launch = [this](const std::string&) {
      return AuthorizedDevice::AuthorizationProcess{
          .socket = 1000, .pid = 4242, .throughAdministratorPrompt = throughPrompt};
    };
    r.receive = [this](int, double) { return reception; };
    r.secureCloseOnExec = [this](int) { return !secureFails; };
    r.wait = [this](std::int32_t, double) {
      // Answers come in order and the last one repeats, so `waits` must hold at least one entry. A
      // single `TimedOut` answers every wait the exchange makes.
      const auto& answer = waits[std::min(waitCalls, waits.size() - 1)];
      ++waitCalls;
      return answer;
    };
    r.signal = [this](std::int32_t, int signal) {
      signals.push_back(signal);
      // `errno` is set before the result is returned so that the code under test can read the
      // reason, for example `EPERM`, after a -1.
      errno = signalErrno;
      return signalResult;
    };
    r.reap = [this](std::int32_t) { ++reaps; };
    r.close = [this](int fd) { closed.push_back(fd); };
    return r;
  }
};

Reception message(std::vector<std::int32_t> fds, bool wellFormed) {
  return {Reception::Message{std::move(fds), wellFormed}};
}

// Turns a result into a comparable string. Success and non-`OpenFailed` errors get fixed markers,
// so a wrong kind of error fails the comparison.
std::string openFailedText(const std::expected<int, BlockReaderError>& result) {
  if (result) return "succeeded";
  const auto* failed = result.error().getIf<BlockReaderError::OpenFailed>();
  return failed ? failed->text : "not openFailed";
}

// Only the socket is closed. The single received descriptor stays open because it is handed to the
// caller.
TEST(AuthorizedDeviceExchange, ReturnsTheOneDescriptorAfterAZeroExit) {
  FakeRun run{.reception = message({9}, true), .waits = {{Termination::Exited{0}}}};
  const auto result = AuthorizedDevice::openDescriptor("/dev/sdb", 120.0, run.runtime());
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 9);
  EXPECT_EQ(run.closed, std::vector<int>{1000});
}

// Each rejection closes the socket and then every received descriptor, in order. No signal is sent
// because the helper already exited with 0.
TEST(AuthorizedDeviceExchange, RejectedResponsesCloseEveryDescriptor) {
  struct Case {
    const char* name;
    Reception reception;
    bool secureFails;
    std::string text;
    std::vector<int> closed;
  };
  const std::vector<Case> cases = {
      {"two descriptors", message({9, 10}, true), false, "invalid authopen descriptor response", {1000, 9, 10}},
      {"extra header", message({9}, false), false, "invalid authopen descriptor response", {1000, 9}},
      {"truncated control data", message({9}, false), false, "invalid authopen descriptor response", {1000, 9}},
      {"end of file", {Reception::EndOfFile{}}, false, "invalid authopen descriptor response", {1000}},
      {"close-on-exec failed", message({9}, true), true, "could not secure the authorized descriptor", {1000, 9}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    FakeRun run{.reception = test.reception, .waits = {{Termination::Exited{0}}}, .secureFails = test.secureFails};
    EXPECT_EQ(openFailedText(AuthorizedDevice::openDescriptor("/dev/sdb", 120.0, run.runtime())), test.text);
    EXPECT_EQ(run.closed, test.closed);
    EXPECT_TRUE(run.signals.empty());
  }
}

// The same exit code can map to different results depending on whether the helper went through the
// administrator prompt. Code 126 through the prompt means a cancelled authorization, while without
// it, it falls to the generic text that carries the code.
TEST(AuthorizedDeviceExchange, EachRefusalHasItsOwnText) {
  struct Case {
    int code;
    bool throughPrompt;
    std::string text;  // empty: authorizationCancelled
  };
  const std::vector<Case> cases = {
      {126, true, ""},
      {127, true, "administrator authorisation is not available"},
      {64, false, "authopen was called incorrectly"},
      {65, true, "the device is not a whole physical disk"},
      {66, true, "there is no card in the reader"},
      {67, false, "permission to read the card was refused"},
      {68, false, "the card could not be opened"},
      {69, false, "authopen could not hand back the card"},
      {126, false, "authopen refused the device (126)"},
      {3, true, "authopen refused the device (3)"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.code);
    FakeRun run{.reception = {Reception::EndOfFile{}},
                .waits = {{Termination::Exited{test.code}}},
                .throughPrompt = test.throughPrompt};
    const auto result = AuthorizedDevice::openDescriptor("/dev/sdb", 120.0, run.runtime());
    ASSERT_FALSE(result);
    if (test.text.empty()) {
      EXPECT_TRUE(result.error().is<BlockReaderError::AuthorizationCancelled>());
      EXPECT_EQ(result.error().description(), "Administrator permission was not granted.");
    } else {
      EXPECT_EQ(openFailedText(result), test.text);
    }
  }
}

// A descriptor that arrived before a non-zero exit is still closed, and an error is returned.
TEST(AuthorizedDeviceExchange, ADescriptorSentBeforeARefusalIsClosed) {
  FakeRun run{.reception = message({9}, true), .waits = {{Termination::Exited{67}}}};
  EXPECT_FALSE(AuthorizedDevice::openDescriptor("/dev/sdb", 120.0, run.runtime()));
  EXPECT_EQ(run.closed, (std::vector<int>{1000, 9}));
}

// When receiving times out, the socket is closed first. The helper then gets `SIGTERM`, and
// because the next wait also times out it gets `SIGKILL`, followed by exactly one reap.
TEST(AuthorizedDeviceExchange, TimeOutClosesTheSocketThenTermsThenKillsAndReaps) {
  FakeRun run{.reception = {Reception::TimedOut{}}, .waits = {{Termination::TimedOut{}}}};
  EXPECT_EQ(openFailedText(AuthorizedDevice::openDescriptor("/dev/sdb", 120.0, run.runtime())), "authopen timed out");
  EXPECT_EQ(run.closed, std::vector<int>{1000});
  EXPECT_EQ(run.signals, (std::vector<int>{SIGTERM, SIGKILL}));
  EXPECT_EQ(run.reaps, 1);
}

// The receive failure text carries the errno value, which is 104 for `ECONNRESET` on Linux. After
// `SIGTERM` the wait reports an exit, so there is no `SIGKILL`, and no separate reap is needed
// because the wait collected the child.
TEST(AuthorizedDeviceExchange, AToolThatStopsOnSigtermIsNotKilled) {
  FakeRun run{.reception = {Reception::Failed{ECONNRESET}}, .waits = {{Termination::Exited{0}}}};
  EXPECT_EQ(openFailedText(AuthorizedDevice::openDescriptor("/dev/sdb", 120.0, run.runtime())),
            "could not receive the authorized descriptor (104)");
  EXPECT_EQ(run.signals, std::vector<int>{SIGTERM});
  EXPECT_EQ(run.reaps, 0);
}

// Once `SIGTERM` fails with `EPERM`, no `SIGKILL` is tried, but the child is still passed to reap
// once.
TEST(AuthorizedDeviceExchange, ARootHelperThatCannotBeSignalledIsLeftToTheReaper) {
  FakeRun run{.reception = {Reception::TimedOut{}},
              .waits = {{Termination::TimedOut{}}},
              .throughPrompt = true,
              .signalResult = -1,
              .signalErrno = EPERM};
  EXPECT_EQ(openFailedText(AuthorizedDevice::openDescriptor("/dev/sdb", 120.0, run.runtime())), "authopen timed out");
  EXPECT_EQ(run.signals, std::vector<int>{SIGTERM});
  EXPECT_EQ(run.reaps, 1);
}

// A helper ended by a signal is a failure even after it sent a descriptor, and that descriptor is
// closed. A failed wait reports its errno, which is 10 for `ECHILD` on Linux.
TEST(AuthorizedDeviceExchange, SignalledOrUnwaitableToolsFail) {
  FakeRun signalled{.reception = message({9}, true), .waits = {{Termination::Signaled{SIGALRM}}}};
  EXPECT_EQ(openFailedText(AuthorizedDevice::openDescriptor("/dev/sdb", 120.0, signalled.runtime())),
            "authopen terminated abnormally");
  EXPECT_EQ(signalled.closed, (std::vector<int>{1000, 9}));
  FakeRun failed{.reception = {Reception::EndOfFile{}}, .waits = {{Termination::Failed{ECHILD}}}};
  EXPECT_EQ(openFailedText(AuthorizedDevice::openDescriptor("/dev/sdb", 120.0, failed.runtime())),
            "could not wait for authopen (10)");
}

// The live receiver over a real socket pair.
struct SocketPair {
  int ends[2] = {-1, -1};
  // Both ends are opened close-on-exec. The destructor closes any end still non-negative, so a
  // test that closes an end itself must set it to -1.
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0); }
  ~SocketPair() {
    for (int fd : ends) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// Sends one `SCM_RIGHTS` header with `fds` alongside `dataBytes` bytes of ordinary data. The
// buffer has room for four descriptors, while `msg_controllen` covers only the ones actually sent.
void sendRights(int socket, std::vector<int> fds, std::size_t dataBytes = 1) {
  char data[2] = {0, 0};
  iovec vector{.iov_base = data, .iov_len = dataBytes};
  alignas(struct cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
  std::memcpy(CMSG_DATA(header), fds.data(), fds.size() * sizeof(int));
  // The assertion checks that every data byte went out with the rights attached. `MSG_NOSIGNAL`
  // keeps a closed peer from raising `SIGPIPE`.
  ASSERT_EQ(::sendmsg(socket, &message, MSG_NOSIGNAL), static_cast<ssize_t>(dataBytes));
}

// The sent file lacks close-on-exec and is closed before receiving. The received descriptor is a
// separate copy, and the receiver must mark it close-on-exec.
TEST(AuthorizedDeviceReceive, ReceivesOneCloseOnExecDescriptor) {
  SocketPair pair;
  const int file = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  sendRights(pair.ends[1], {file});
  ::close(file);
  const auto reception = AuthorizedDevice::receiveDescriptors(pair.ends[0], 5.0);
  const auto* got = std::get_if<Reception::Message>(&reception.value);
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(got->descriptors.size(), 1U);
  EXPECT_TRUE(got->wellFormed);
  EXPECT_NE(::fcntl(got->descriptors[0], F_GETFD) & FD_CLOEXEC, 0);
  ::close(got->descriptors[0]);
}

// Sending one file twice yields two distinct received descriptors, all of which the test closes
// itself.
TEST(AuthorizedDeviceReceive, TwoDescriptorsComeBackForTheExchangeToClose) {
  SocketPair pair;
  const int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  sendRights(pair.ends[1], {a, a});
  const auto reception = AuthorizedDevice::receiveDescriptors(pair.ends[0], 5.0);
  const auto* got = std::get_if<Reception::Message>(&reception.value);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->descriptors.size(), 2U);  // well formed as control data; the exchange refuses two
  for (int fd : got->descriptors) ::close(fd);
  ::close(a);
}

TEST(AuthorizedDeviceReceive, EndOfFileAndTimeOut) {
  SocketPair pair;
  // A zero timeout with nothing queued reports `TimedOut` rather than blocking.
  EXPECT_TRUE(std::holds_alternative<Reception::TimedOut>(AuthorizedDevice::receiveDescriptors(pair.ends[0], 0).value));
  ::close(pair.ends[1]);
  // Marked closed so the pair's destructor does not close it again. With the peer gone, the next
  // receive reports end of file.
  pair.ends[1] = -1;
  EXPECT_TRUE(
      std::holds_alternative<Reception::EndOfFile>(AuthorizedDevice::receiveDescriptors(pair.ends[0], 5.0).value));
}

// Forked children exercise each outcome. One exits with 66 at once, and one waits in `pause` until
// killed. A zero-timeout wait on the paused child reports `TimedOut`. After `SIGKILL` a second
// wait reports the signal and collects the child.
TEST(AuthorizedDeviceWait, ReportsExitCodesAndSignals) {
  const pid_t exits = ::fork();
  if (exits == 0) ::_exit(66);
  auto ended = AuthorizedDevice::waitForChild(exits, 10.0);
  ASSERT_TRUE(std::holds_alternative<Termination::Exited>(ended.value));
  EXPECT_EQ(std::get<Termination::Exited>(ended.value).code, 66);

  const pid_t sleeps = ::fork();
  if (sleeps == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_TRUE(std::holds_alternative<Termination::TimedOut>(AuthorizedDevice::waitForChild(sleeps, 0).value));
  ::kill(sleeps, SIGKILL);
  ended = AuthorizedDevice::waitForChild(sleeps, 10.0);
  ASSERT_TRUE(std::holds_alternative<Termination::Signaled>(ended.value));
  EXPECT_EQ(std::get<Termination::Signaled>(ended.value).signal, SIGKILL);
}

}  // namespace
}  // namespace kestrune
