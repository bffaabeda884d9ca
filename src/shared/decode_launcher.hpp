#pragma once
// Starts one decode service process for one connection. The service gets its end of a
// SOCK_SEQPACKET socket pair as descriptor 3 and nothing else open but the standard three, a
// minimal environment (LANG, and TZ because capture dates depend on the time zone), and is
// watched through a pidfd taken right after the spawn, so that a recycled process id can never
// be mistaken for it.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/unique_fd.hpp"
#include "platform/variant_error.hpp"

namespace kestrune {

inline constexpr int kDecodeServiceSocketDescriptor = 3;
inline constexpr std::string_view kDecodeServiceProgramName = "thekestrune-decode";

struct DecodeLaunchErrorCases {
  struct SocketFailed {
    int errnoValue = 0;
    friend bool operator==(const SocketFailed&, const SocketFailed&) = default;
  };
  struct SpawnFailed {
    int errnoValue = 0;
    friend bool operator==(const SpawnFailed&, const SpawnFailed&) = default;
  };
  struct ProgramNotFound {
    friend bool operator==(const ProgramNotFound&, const ProgramNotFound&) = default;
  };
  using Base = VariantError<SocketFailed, SpawnFailed, ProgramNotFound>;
};

class DecodeLaunchError : public DecodeLaunchErrorCases, public DecodeLaunchErrorCases::Base {
 public:
  using Base::Base;

  std::string description() const;
};

// How a service process ended.
struct DecodeServiceExit {
  bool exited = false;  // true: ended with a status; false: ended by a signal
  int status = 0;       // the exit status, or the signal number
  friend bool operator==(const DecodeServiceExit&, const DecodeServiceExit&) = default;
};

// A started service process. Reaps the child when it is found gone; never kills it on its own.
class DecodeServiceProcess {
 public:
  DecodeServiceProcess(pid_t pid, UniqueFd pidfd);
  ~DecodeServiceProcess();
  DecodeServiceProcess(const DecodeServiceProcess&) = delete;
  DecodeServiceProcess& operator=(const DecodeServiceProcess&) = delete;

  pid_t processIdentifier() const noexcept { return pid_; }
  // No descriptor when the kernel has no pidfd_open; the process is then watched by its id.
  int pidDescriptor() const noexcept { return pidfd_.get(); }

  // Waits on the monotonic clock for the process to end; no value when it is still running.
  std::optional<DecodeServiceExit> waitForExit(std::chrono::milliseconds timeout);
  // Sends SIGKILL through the pidfd (or the id when there is none); false when it was gone.
  bool kill() noexcept;

 private:
  pid_t pid_;
  UniqueFd pidfd_;
  std::optional<DecodeServiceExit> exit_;
};

struct LaunchedDecodeService {
  UniqueFd socket;  // the application's end, close-on-exec
  std::shared_ptr<DecodeServiceProcess> process;
};

struct DecodeLaunchOptions {
  // The service program; empty means the sibling "thekestrune-decode" of the running binary.
  std::string programPath;
  // Environment texts "NAME=value"; no value means LANG and TZ taken from this process.
  std::optional<std::vector<std::string>> environment;
};

class DecodeServiceLauncher {
 public:
  DecodeServiceLauncher() = delete;

  static std::expected<LaunchedDecodeService, DecodeLaunchError> launch(const DecodeLaunchOptions& options = {});

  // The environment handed to the service: LANG and TZ of this process, when set.
  static std::vector<std::string> minimalEnvironment();
  // The sibling binary of the running program, or no value when /proc/self/exe is unreadable.
  static std::optional<std::string> siblingProgramPath(std::string_view name);
};

}  // namespace kestrune
