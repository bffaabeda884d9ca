// Compiled only into thekestrune-decode-test: a probe request that tries what the sandbox must
// forbid, a stall under a short watchdog, and diagnostics echoed to standard error so that tests
// can see which events the service recorded.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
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
};

// Short enough for a test, long enough that a loaded machine does not fire it early.
constexpr double kStallWatchdogSeconds = 0.3;

class StandardErrorDiagnostics final : public DiagnosticRecording {
 public:
  void record(const DiagnosticRecord& record) override {
    std::string line = "event=" + std::string(loggedName(record.event)) + " failure=" +
                       (record.failure ? std::string(text(*record.failure)) : "none") + "\n";
    (void)::write(STDERR_FILENO, line.data(), line.size());
    OSLogDiagnosticRecorder::shared()->record(record);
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
  return options;
}

}  // namespace kestrune
