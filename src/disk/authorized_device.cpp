/*
 * Opens a card reader's disk for a user who may lack the right to read it, by running a separate
 * helper, through the administrator prompt when access is denied, that opens the device and sends
 * its descriptor back over a Unix socket pair. AuthorizationRuntime bundles every system call the
 * exchange makes (launch, receive, secure, wait, signal, reap, close), so open can be driven by
 * the live runtime or any other. The order is always launch, receive, close the socket, mark the
 * received descriptors close-on-exec, then wait for the helper's exit, whose code decides between
 * returning the one descriptor and closing all of them. A helper that times out or breaks the
 * exchange is stopped and, if it will not end, collected in the background.
 */
#include "disk/authorized_device.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "disk/bounded_posix_process_runner.hpp"
#include "platform/disk_prompt_text.hpp"
#include "platform/dispatch.hpp"
#include "platform/posix.hpp"
#include "shared/descriptor_reader.hpp"

extern char** environ;

#ifndef KESTRUNE_AUTHOPEN_INSTALL_PATH
#define KESTRUNE_AUTHOPEN_INSTALL_PATH "/usr/libexec/thekestrune/thekestrune-authopen"
#endif

namespace kestrune {

namespace {

// Room for the ancillary data of one recvmsg; anything larger is truncated, which sets MSG_CTRUNC
// and makes the message not well formed.
constexpr std::size_t kControlBufferSize = 4096;
constexpr std::string_view kAdministratorPrompt = "/usr/bin/pkexec";
// Poll period of waitForChild, so a 1-second wait makes up to about a hundred waitpid calls.
constexpr auto kWaitInterval = std::chrono::milliseconds(10);
// How long the final collection of a stopped helper may block before a reaper takes it.
constexpr double kReapLimit = 2.0;

// Monotonic, so wall-clock changes neither extend nor cut short the deadlines in
// receiveDescriptors and waitForChild.
std::uint64_t uptimeNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(now.tv_nsec);
}

BlockReaderError failure(std::string text) { return BlockReaderError::openFailed(text); }

// Reads the flag back after setting it, and reports success only when the descriptor really
// carries FD_CLOEXEC.
bool setCloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) return false;
  const int readBack = ::fcntl(fd, F_GETFD);
  return readBack >= 0 && (readBack & FD_CLOEXEC) != 0;
}

std::shared_ptr<ConcurrentQueue> reaperQueue() {
  // Never destroyed: a reaper may still wait on a helper when the program exits.
  static auto* queue = new std::shared_ptr<ConcurrentQueue>(
      std::make_shared<ConcurrentQueue>("com.ambervale.thekestrune.authopen.reaper"));
  return *queue;
}

// The prompt's "unavailable" code wins only when the helper was launched through the prompt, since
// the same number could otherwise be the helper's own. Codes matching no HelperExit fall through,
// so 42 becomes "authopen refused the device (42)".
std::string exitText(std::int32_t code, bool throughPrompt) {
  using H = AuthorizedDevice::HelperExit;
  if (throughPrompt && code == AuthorizedDevice::promptUnavailable) {
    return "administrator authorisation is not available";
  }
  switch (static_cast<H>(code)) {
    case H::badCall:
      return "authopen was called incorrectly";
    case H::badDevice:
      return "the device is not a whole physical disk";
    case H::noMedium:
      return "there is no card in the reader";
    case H::permissionDenied:
      return "permission to read the card was refused";
    case H::openFailed:
      return "the card could not be opened";
    case H::sendFailed:
      return "authopen could not hand back the card";
    case H::systemDisk:
      return "the disk is in use by the running system";
  }
  return fmt::format("authopen refused the device ({})", code);
}

// Closes the socket first so that a helper blocked in sending gives up, then asks it to stop.
// A helper running as root cannot be signalled by the user (EPERM): it is left to end by its
// own alarm and collected in the background.
void stopTool(const AuthorizedDevice::AuthorizationRuntime& runtime, std::int32_t pid) {
  // Any other kill failure, such as an already ended helper, falls through to the ordinary wait
  // below. With EPERM the helper cannot be hurried, so if it is still running after stopGrace it
  // is handed to reap.
  if (runtime.signal(pid, SIGTERM) != 0 && errno == EPERM) {
    if (!std::holds_alternative<AuthorizedDevice::ChildTermination::TimedOut>(
            runtime.wait(pid, AuthorizedDevice::stopGrace).value)) {
      return;
    }
    runtime.reap(pid);
    return;
  }
  // SIGTERM sent: waits stopGrace, and only a helper still running gets SIGKILL and a reap.
  const auto ended = runtime.wait(pid, AuthorizedDevice::stopGrace);
  if (!std::holds_alternative<AuthorizedDevice::ChildTermination::TimedOut>(ended.value)) return;
  runtime.signal(pid, SIGKILL);
  runtime.reap(pid);
}

// Clearing after closing lets a later closeAll on the same vector do nothing instead of closing
// the numbers twice.
void closeAll(const AuthorizedDevice::AuthorizationRuntime& runtime, std::vector<std::int32_t>& descriptors) {
  for (int fd : descriptors) runtime.close(fd);
  descriptors.clear();
}

}  // namespace

std::filesystem::path AuthorizedDevice::installedHelperPath() { return KESTRUNE_AUTHOPEN_INSTALL_PATH; }

// Walks each cmsghdr record in the buffer, collecting every non-negative descriptor of SCM_RIGHTS
// records even when the whole is malformed, so the caller can still close each one received.
// wellFormed needs exactly one record, no fault and at least one descriptor.
AuthorizedDevice::ParsedControl AuthorizedDevice::parseControlMessages(const std::uint8_t* buffer, std::size_t length) {
  constexpr std::size_t headerSize = sizeof(struct cmsghdr);
  constexpr std::size_t dataStart = CMSG_LEN(0);
  constexpr std::size_t smallestRights = CMSG_LEN(sizeof(int));
  ParsedControl result;
  bool bad = false;
  std::size_t headers = 0;
  std::size_t offset = 0;
  // offset only advances to a next below length, so length - offset never wraps.
  while (buffer != nullptr && length - offset >= headerSize) {
    struct cmsghdr header {};
    std::memcpy(&header, buffer + offset, headerSize);
    ++headers;
    const std::size_t declared = header.cmsg_len;
    std::size_t declaredEnd = 0;
    const bool endOverflows = __builtin_add_overflow(offset, declared, &declaredEnd);
    if (header.cmsg_level == SOL_SOCKET && header.cmsg_type == SCM_RIGHTS) {
      const std::size_t first = offset + dataStart;
      // Data is clamped to the buffer, so a declared length past its end reads only the bytes
      // present; the check below still marks it bad.
      const std::size_t last = endOverflows ? length : std::min(length, declaredEnd);
      const std::size_t dataLength = last > first ? last - first : 0;
      // With cmsg_len = CMSG_LEN(6) the data is 6 bytes: not a multiple of 4, so bad, yet the loop
      // still collects the first 4 bytes as one descriptor.
      if (declared < smallestRights || dataLength % sizeof(int) != 0) bad = true;
      for (std::size_t at = first; at + sizeof(int) <= first + dataLength; at += sizeof(int)) {
        std::int32_t fd = 0;
        std::memcpy(&fd, buffer + at, sizeof fd);
        if (fd < 0) {
          bad = true;
        } else {
          result.descriptors.push_back(fd);
        }
      }
    } else {
      bad = true;
    }
    const std::size_t aligned = CMSG_ALIGN(declared);
    std::size_t next = 0;
    // A record shorter than its header, running past the buffer or overflowing when aligned stops
    // the walk, since the next header's position cannot be trusted.
    if (declared < headerSize || endOverflows || declaredEnd > length || aligned < declared ||
        __builtin_add_overflow(offset, aligned, &next)) {
      bad = true;
      break;
    }
    // Trailing alignment padding after the last record ends the walk without counting a header.
    if (next >= length) break;
    offset = next;
  }
  result.wellFormed = !bad && headers == 1 && !result.descriptors.empty();
  return result;
}

std::expected<AuthorizedDevice::AuthorizationProcess, BlockReaderError> AuthorizedDevice::launchAuthorization(
    const std::string& devicePath, const std::filesystem::path& helperPath) {
  // c_str() and argv stop at the first NUL, so such a path would name a different device; it is
  // refused.
  if (devicePath.find('\0') != std::string::npos) return std::unexpected(failure("invalid device path"));

  // Through the administrator prompt only when the user cannot read the device: the polkit
  // action is bound to the installed helper's path.
  const bool needsAdministrator =
      ::faccessat(AT_FDCWD, devicePath.c_str(), R_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EPERM);
  std::string helper = helperPath.empty() ? installedHelperPath().string() : helperPath.string();
  if (needsAdministrator) {
    if (::access(std::string(kAdministratorPrompt).c_str(), X_OK) != 0) {
      return std::unexpected(failure("administrator authorisation is not available"));
    }
  } else if (helperPath.empty() && ::access(helper.c_str(), X_OK) != 0) {
    // A build that is not installed runs the helper beside the program.
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) helper = (self.parent_path() / "thekestrune-authopen").string();
  }

  std::array<int, 2> ends{-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0) {
    return std::unexpected(failure("socketpair: " + posix::errorText(errno)));
  }
  auto closeBoth = [&] {
    for (int fd : ends) {
      if (fd >= 0) ::close(fd);
    }
  };
  // Both ends are moved to 3 or above so the child's dup2 onto descriptor 1 cannot collide: were
  // toolEnd already 1, the later addclose(toolEnd) would close the helper's standard output.
  for (int& end : ends) {
    if (end >= 3) continue;
    const int moved = ::fcntl(end, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
      const int code = errno;
      closeBoth();
      return std::unexpected(failure(fmt::format("could not normalize the authorization channel ({})", code)));
    }
    ::close(end);
    end = moved;
  }
  // Neither end may reach the helper except as descriptor 1, which dup2 makes without
  // close-on-exec.
  for (int end : ends) {
    if (!setCloseOnExec(end)) {
      const int code = errno;
      closeBoth();
      return std::unexpected(failure(fmt::format("could not secure the authorization channel ({})", code)));
    }
  }
  const int socket = ends[0];
  const int toolEnd = ends[1];

  posix_spawn_file_actions_t actions;
  if (const int result = ::posix_spawn_file_actions_init(&actions); result != 0) {
    closeBoth();
    return std::unexpected(failure(fmt::format("could not initialize authopen launch ({})", result)));
  }
  // The helper's standard output becomes its end of the socket, matching -stdoutpipe; both
  // original numbers are then closed in the child.
  int result = ::posix_spawn_file_actions_adddup2(&actions, toolEnd, 1);
  if (result == 0) result = ::posix_spawn_file_actions_addclose(&actions, socket);
  if (result == 0) result = ::posix_spawn_file_actions_addclose(&actions, toolEnd);
  if (result != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    closeBoth();
    return std::unexpected(failure(fmt::format("could not configure authopen launch ({})", result)));
  }

  std::vector<std::string> arguments;
  if (needsAdministrator) {
    // Without this flag the prompt falls back to a text agent that would write into the socket.
    arguments = {std::string(kAdministratorPrompt), "--disable-internal-agent", helper};
  } else {
    arguments = {helper};
  }
  arguments.push_back("-stdoutpipe");
  arguments.push_back(devicePath);
  // The disk's model and size: the administrator prompt shows the command line, and the helper
  // opens the disk only if they describe it. Unknown to sysfs, the text is empty and the helper
  // refuses the device for what it is.
  constexpr std::string_view kDevices = "/dev/";
  std::optional<std::string> text;
  if (devicePath.starts_with(kDevices)) text = DiskPromptText::read("/sys", devicePath.substr(kDevices.size()));
  arguments.push_back(text.value_or(""));
  // The pointers point into arguments, which must stay alive until posix_spawn has returned.
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  result = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::close(toolEnd);
  ::posix_spawn_file_actions_destroy(&actions);
  if (result != 0) {
    ::close(socket);
    return std::unexpected(failure(fmt::format("could not launch authopen ({})", result)));
  }
  return AuthorizationProcess{.socket = socket, .pid = pid, .throughAdministratorPrompt = needsAdministrator};
}

// Polls until the deadline, then takes one recvmsg; the remaining time is rounded up to whole
// milliseconds, so 1,500,000 ns left polls for 2 ms, and once the deadline has passed a poll of 0
// that finds nothing gives TimedOut.
AuthorizedDevice::DescriptorReception AuthorizedDevice::receiveDescriptors(int socket, double timeout) {
  const std::uint64_t deadline = BoundedPOSIXProcessRunner::deadline(timeout);
  for (;;) {
    const std::uint64_t now = uptimeNanoseconds();
    const std::uint64_t remaining = deadline > now ? deadline - now : 0;
    const std::uint64_t milliseconds = std::min<std::uint64_t>((remaining + 999'999) / 1'000'000, INT_MAX);
    pollfd entry{.fd = socket, .events = POLLIN | POLLHUP, .revents = 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(milliseconds));
    if (ready == 0) return {DescriptorReception::TimedOut{}};
    if (ready < 0) {
      if (errno == EINTR) continue;
      return {DescriptorReception::Failed{errno}};
    }
    if ((entry.revents & (POLLERR | POLLNVAL)) != 0) return {DescriptorReception::Failed{EIO}};
    // Woken for something other than data or hangup: polls again with the time left.
    if ((entry.revents & (POLLIN | POLLHUP)) == 0) continue;

    // The helper's message must carry exactly one data byte beside the rights; received == 1 is
    // part of wellFormed.
    std::uint8_t data = 0;
    iovec vector{.iov_base = &data, .iov_len = 1};
    alignas(struct cmsghdr) std::array<std::uint8_t, kControlBufferSize> control{};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    // MSG_CMSG_CLOEXEC marks received descriptors close-on-exec as they arrive.
    const ssize_t received = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    if (received < 0) {
      if (errno == EINTR) continue;
      return {DescriptorReception::Failed{errno}};
    }
    // Zero data bytes with ancillary data is still parsed and returned, but not well formed, so
    // the caller closes those descriptors.
    if (received == 0 && message.msg_controllen == 0) return {DescriptorReception::EndOfFile{}};
    const std::size_t controlLength = std::min<std::size_t>(message.msg_controllen, control.size());
    auto parsed = parseControlMessages(control.data(), controlLength);
    const bool wellFormed = parsed.wellFormed && received == 1 && (message.msg_flags & MSG_CTRUNC) == 0 &&
                            message.msg_controllen <= control.size();
    return {DescriptorReception::Message{std::move(parsed.descriptors), wellFormed}};
  }
}

// Decodes the status by hand: low 7 bits are the terminating signal, otherwise bits 8 to 15 are
// the exit code, so 0x0100 gives Exited{1} and 9 gives Signaled{9}. A result of 0 means still
// running, and the deadline is checked before the next poll.
AuthorizedDevice::ChildTermination AuthorizedDevice::waitForChild(std::int32_t pid, double timeout) {
  const std::uint64_t deadline = BoundedPOSIXProcessRunner::deadline(timeout);
  for (;;) {
    int status = 0;
    const pid_t result = ::waitpid(pid, &status, WNOHANG);
    if (result == pid) {
      if ((status & 0x7f) != 0) return {ChildTermination::Signaled{status & 0x7f}};
      return {ChildTermination::Exited{(status >> 8) & 0xff}};
    }
    if (result < 0) {
      if (errno == EINTR) continue;
      return {ChildTermination::Failed{errno}};
    }
    if (uptimeNanoseconds() >= deadline) return {ChildTermination::TimedOut{}};
    std::this_thread::sleep_for(kWaitInterval);
  }
}

AuthorizedDevice::AuthorizationRuntime AuthorizedDevice::AuthorizationRuntime::live() {
  AuthorizationRuntime runtime;
  runtime.launch = [](const std::string& devicePath) { return launchAuthorization(devicePath); };
  runtime.receive = &AuthorizedDevice::receiveDescriptors;
  runtime.secureCloseOnExec = setCloseOnExec;
  runtime.wait = &AuthorizedDevice::waitForChild;
  runtime.signal = [](std::int32_t pid, int signal) { return ::kill(pid, signal); };
  // Blocks up to kReapLimit first; only a helper still running then gets a blocking waitpid on the
  // reaper queue, so it is collected without holding the caller.
  runtime.reap = [](std::int32_t pid) {
    if (!std::holds_alternative<ChildTermination::TimedOut>(waitForChild(pid, kReapLimit).value)) return;
    reaperQueue()->async([pid] {
      int status = 0;
      posix::retryEINTR([&] { return ::waitpid(pid, &status, 0); });
    });
  };
  runtime.close = [](int fd) { ::close(fd); };
  return runtime;
}

// Each exchange step gets the full timeout, so a slow helper can take about twice it before
// failing.
std::expected<int, BlockReaderError> AuthorizedDevice::openDescriptor(const std::string& devicePath, double timeout,
                                                                      const AuthorizationRuntime& runtime) {
  auto launched = runtime.launch(devicePath);
  if (!launched) return std::unexpected(launched.error());
  const AuthorizationProcess process = *launched;

  const DescriptorReception reception = runtime.receive(process.socket, timeout);
  // The socket has served its purpose either way; closing it first also makes a helper that is
  // still trying to send give up.
  runtime.close(process.socket);

  std::vector<std::int32_t> descriptors;
  bool usable = false;
  bool secureFailed = false;
  // Every received descriptor is secured, even in a message that will be rejected.
  if (const auto* message = std::get_if<DescriptorReception::Message>(&reception.value)) {
    descriptors = message->descriptors;
    for (int fd : descriptors) {
      if (!runtime.secureCloseOnExec(fd)) secureFailed = true;
    }
    // Anything but one descriptor in a well-formed message that was secured is closed at once.
    usable = !secureFailed && message->wellFormed && descriptors.size() == 1;
    if (!usable) closeAll(runtime, descriptors);
  } else if (const auto* failed = std::get_if<DescriptorReception::Failed>(&reception.value)) {
    stopTool(runtime, process.pid);
    return std::unexpected(failure(fmt::format("could not receive the authorized descriptor ({})", failed->code)));
  } else if (std::holds_alternative<DescriptorReception::TimedOut>(reception.value)) {
    stopTool(runtime, process.pid);
    return std::unexpected(failure("authopen timed out"));
  }

  // End of file also reaches here; with no descriptors, exit 0 becomes "invalid authopen
  // descriptor response".
  const ChildTermination ended = runtime.wait(process.pid, timeout);
  if (const auto* exited = std::get_if<ChildTermination::Exited>(&ended.value)) {
    if (exited->code == 0) {
      if (secureFailed) return std::unexpected(failure("could not secure the authorized descriptor"));
      if (usable) return descriptors.front();
      return std::unexpected(failure("invalid authopen descriptor response"));
    }
    closeAll(runtime, descriptors);
    // promptDismissed counts as a cancellation only when the prompt was used, since the helper
    // alone may exit with the same code.
    if (process.throughAdministratorPrompt && exited->code == promptDismissed) {
      return std::unexpected(BlockReaderError::authorizationCancelled());
    }
    return std::unexpected(failure(exitText(exited->code, process.throughAdministratorPrompt)));
  }
  closeAll(runtime, descriptors);
  if (std::holds_alternative<ChildTermination::Signaled>(ended.value)) {
    return std::unexpected(failure("authopen terminated abnormally"));
  }
  if (const auto* failed = std::get_if<ChildTermination::Failed>(&ended.value)) {
    return std::unexpected(failure(fmt::format("could not wait for authopen ({})", failed->code)));
  }
  // Only the wait's TimedOut remains here; the helper is stopped before reporting.
  stopTool(runtime, process.pid);
  return std::unexpected(failure("authopen timed out"));
}

std::expected<AuthorizedDevice::OpenedDevice, SourceOpenError> AuthorizedDevice::open(
    const RemovableDisk& disk, const AuthorizedMediaIdentityResolving& identityResolver) {
  return open(disk, identityResolver, AuthorizationRuntime::live());
}

std::expected<AuthorizedDevice::OpenedDevice, SourceOpenError> AuthorizedDevice::open(
    const RemovableDisk& disk, const AuthorizedMediaIdentityResolving& identityResolver,
    const AuthorizationRuntime& runtime) {
  auto fd = openDescriptor(disk.devicePath, exchangeTimeout, runtime);
  if (!fd) return std::unexpected(fd.error());
  // The descriptor still belongs to this function until the reader is made, so a failed resolution
  // closes it here.
  auto identity = identityResolver.resolve(*fd, disk);
  if (!identity) {
    runtime.close(*fd);
    return std::unexpected(identity.error());
  }
  // A size of 0 from the identity falls back to the size the disk listing gave.
  const std::uint64_t length = identity->sizeBytes != 0 ? identity->sizeBytes : disk.sizeBytes;
  auto reader = std::make_shared<DescriptorReader>(*fd, length, true, 4096);
  return OpenedDevice{std::move(reader), std::move(*identity)};
}

}  // namespace kestrune
