#include "shared/decode_launcher.hpp"

#include "platform/dispatch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/posix.hpp"

namespace kestrune {

namespace {

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

DecodeServiceExit exitFrom(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return DecodeServiceExit{true, info.si_status};
  return DecodeServiceExit{false, info.si_status};
}

}  // namespace

std::string DecodeLaunchError::description() const {
  if (const auto* socket = getIf<SocketFailed>()) {
    return "The connection to the decode service could not be made: " + posix::errorText(socket->errnoValue);
  }
  if (const auto* spawn = getIf<SpawnFailed>()) {
    return "The decode service could not be started: " + posix::errorText(spawn->errnoValue);
  }
  return "The decode service is not installed next to the application.";
}

DecodeServiceProcess::DecodeServiceProcess(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

DecodeServiceProcess::~DecodeServiceProcess() {
  // Reap a child that has already ended so that no zombie outlives this object; a running one
  // is left to whoever supervises it.
  if (!exit_) (void)waitForExit(std::chrono::milliseconds(0));
}

std::optional<DecodeServiceExit> DecodeServiceProcess::waitForExit(std::chrono::milliseconds timeout) {
  if (exit_) return exit_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    siginfo_t info{};
    int result = -1;
    if (pidfd_) {
      result = posix::retryEINTR([&] {
        return ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG);
      });
    } else {
      result = posix::retryEINTR([&] { return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG); });
    }
    if (result == 0 && info.si_pid != 0) {
      exit_ = exitFrom(info);
      return exit_;
    }
    if (result != 0 && errno == ECHILD) return std::nullopt;  // not ours, or already reaped
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    if (pidfd_) {
      struct ::pollfd poller {
        pidfd_.get(), POLLIN, 0
      };
      (void)::poll(&poller, 1, static_cast<int>(std::min<long long>(left, 1000)));
    } else {
      ::usleep(static_cast<useconds_t>(std::min<long long>(left, 10)) * 1000);
    }
  }
}

bool DecodeServiceProcess::kill() noexcept {
  if (exit_) return false;
#ifdef SYS_pidfd_send_signal
  if (pidfd_) return ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0) == 0;
#endif
  return ::kill(pid_, SIGKILL) == 0;
}

std::vector<std::string> DecodeServiceLauncher::minimalEnvironment() {
  std::vector<std::string> environment;
  for (const char* name : {"LANG", "TZ"}) {
    if (const char* value = ::getenv(name)) environment.push_back(std::string(name) + "=" + value);
  }
  return environment;
}

std::optional<std::string> DecodeServiceLauncher::siblingProgramPath(std::string_view name) {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || self.empty()) return std::nullopt;
  return (self.parent_path() / name).string();
}

std::expected<LaunchedDecodeService, DecodeLaunchError> DecodeServiceLauncher::launch(
    const DecodeLaunchOptions& options) {
  std::string program = options.programPath;
  if (program.empty()) {
    auto sibling = siblingProgramPath(kDecodeServiceProgramName);
    if (!sibling) return std::unexpected(DecodeLaunchError::ProgramNotFound{});
    program = *sibling;
  }

  int pair[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    return std::unexpected(DecodeLaunchError::SocketFailed{errno});
  }
  UniqueFd ours(pair[0]);
  UniqueFd theirs(pair[1]);
  // dup2 onto itself would leave close-on-exec set, and the service would start without its
  // socket.
  if (theirs.get() == kDecodeServiceSocketDescriptor) {
    UniqueFd moved(::fcntl(theirs.get(), F_DUPFD_CLOEXEC, kDecodeServiceSocketDescriptor + 1));
    if (!moved) return std::unexpected(DecodeLaunchError::SocketFailed{errno});
    theirs = std::move(moved);
  }

  posix_spawn_file_actions_t actions;
  if (int error = ::posix_spawn_file_actions_init(&actions); error != 0) {
    return std::unexpected(DecodeLaunchError::SpawnFailed{error});
  }
  int error = ::posix_spawn_file_actions_adddup2(&actions, theirs.get(), kDecodeServiceSocketDescriptor);

  std::vector<std::string> environment = options.environment ? *options.environment : minimalEnvironment();
#if defined(__SANITIZE_THREAD__)
  // A sanitized build's service is sanitized too and needs the same settings.
  if (const char* value = ::getenv("TSAN_OPTIONS")) environment.push_back(std::string("TSAN_OPTIONS=") + value);
#endif
  std::vector<char*> envp;
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};

  pid_t pid = -1;
  if (error == 0) {
    // The service asks to be killed when its parent goes away, and Linux means the parent
    // *thread* by that. Requests arrive on worker threads that retire when idle, so the spawn
    // runs on one thread that lives as long as the application.
    static SerialQueue* const spawner = new SerialQueue("com.ambervale.thekestrune.decode.spawner");
    error =
        spawner->syncResult([&] { return ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()); });
  }
  ::posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    if (error == ENOENT) return std::unexpected(DecodeLaunchError::ProgramNotFound{});
    return std::unexpected(DecodeLaunchError::SpawnFailed{error});
  }
  // Taken before anything else can reap the child, so the pidfd names this very process.
  UniqueFd pidfd(pidfdOpen(pid));
  return LaunchedDecodeService{std::move(ours), std::make_shared<DecodeServiceProcess>(pid, std::move(pidfd))};
}

}  // namespace kestrune
