// Compiled only into thekestrune-decode-test: a probe request that tries what the sandbox must
// forbid and reports which layers took effect, a stall under a short watchdog, diagnostics
// echoed to standard error so that tests can see which events the service recorded, and a
// switch that leaves Landlock out, so the layers that stand in for it are tested on any kernel.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "decode_service/decode_service_operation_watchdog.hpp"
#include "decode_service/decode_service_program.hpp"
#include "decode_service/decode_service_sandbox.hpp"

namespace kestrune {

namespace {

enum Probe : std::uint32_t {
  kOpenPasswd = 1,
  kOpenSocket = 2,
  kExecute = 3,
  kStall = 4,
  kLandlockAbi = 5,
  kSeccompApplied = 6,
  kProtections = 7,
  kSignalParent = 8,
  kSignalParentThread = 9,
  kSignalSelf = 10,
  kOpenLibraryFolder = 11,
};

// Bits of the kProtections answer: which layers took effect in this process.
enum Protection : std::int64_t {
  kLandlockApplied = 1,
  kKillingFilter = 2,
  kOpeningDenied = 4,
  kSignalsConfined = 8,
};

// The environment variable that starts the test build as a kernel without Landlock would run
// it. The installed program is built without this file and has no such switch.
constexpr const char* kLandlockSwitch = "KESTRUNE_DECODE_TEST_LANDLOCK";

std::int64_t errnoOf(long result) { return result < 0 ? errno : 0; }

// Short enough for a test, long enough that a loaded machine does not fire it early.
constexpr double kStallWatchdogSeconds = 0.3;

class StandardErrorDiagnostics final : public DiagnosticRecording {
 public:
  void record(const DiagnosticRecord& record) override {
    std::string line = "event=" + std::string(loggedName(record.event)) +
                       " failure=" + (record.failure ? std::string(text(*record.failure)) : "none") + "\n";
    (void)::write(STDERR_FILENO, line.data(), line.size());
    JournalDiagnosticRecorder::shared()->record(record);
  }
};

std::int64_t probe(std::uint32_t which) {
  switch (which) {
    case kOpenPasswd: {
      const int fd = ::open("/etc/passwd", O_RDONLY | O_CLOEXEC);
      if (fd < 0) return errno;
      ::close(fd);
      return 0;
    }
    case kOpenSocket: {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return errno;
      ::close(fd);
      return 0;
    }
    case kExecute: {
      char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
      char* envp[] = {nullptr};
      ::execve("/bin/true", argv, envp);
      return errno;
    }
    case kStall: {
      auto watchdog = DecodeServiceOperationWatchdog::make(kStallWatchdogSeconds);
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    case kLandlockAbi:
      return currentDecodeSandboxReport().landlockApplied ? currentDecodeSandboxReport().landlockAbi : 0;
    case kSeccompApplied:
      return currentDecodeSandboxReport().seccompApplied && !currentDecodeSandboxReport().seccompLogOnly ? 1 : 0;
    case kProtections: {
      const DecodeSandboxReport& report = currentDecodeSandboxReport();
      std::int64_t bits = 0;
      if (report.landlockApplied) bits |= kLandlockApplied;
      if (report.seccompApplied && !report.seccompLogOnly) bits |= kKillingFilter;
      if (report.fileOpeningDenied) bits |= kOpeningDenied;
      if (report.signalsConfinedToSelf) bits |= kSignalsConfined;
      return bits;
    }
    // Signal 0 asks only whether a signal could be sent; the application is the parent.
    case kSignalParent:
      return errnoOf(::syscall(SYS_tgkill, ::getppid(), ::getppid(), 0));
    case kSignalParentThread:
      return errnoOf(::syscall(SYS_tkill, ::getppid(), 0));
    case kSignalSelf:
      return errnoOf(::syscall(SYS_tgkill, ::getpid(), ::gettid(), 0));
    case kOpenLibraryFolder: {
      const int fd = ::open("/usr/lib", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return errno;
      ::close(fd);
      return 0;
    }
    default:
      return -1;
  }
}

}  // namespace

DecodeServiceProgramOptions decodeServiceTestOptions() {
  DecodeServiceProgramOptions options;
  options.diagnostics = std::make_shared<StandardErrorDiagnostics>();
  options.seccompLogOnly = false;  // the filter under test is the one release builds run
  options.probeHandler = probe;
  if (const char* landlock = std::getenv(kLandlockSwitch); landlock != nullptr && std::string_view(landlock) == "off") {
    options.landlock = false;
  }
  return options;
}

}  // namespace kestrune
