#pragma once
// Opening a card read-only through the authorisation helper: it asks for administrator consent
// when the user may not read the device, opens it, and hands the descriptor back as one
// SCM_RIGHTS message over a socket; then the descriptor is proven to be the chosen card.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "disk/authorized_media_identity.hpp"
#include "disk/removable_disk.hpp"
#include "disk/source_open_error.hpp"
#include "shared/block_reader.hpp"

namespace kestrune {

struct AuthorizedDevice {
  AuthorizedDevice() = delete;

  struct OpenedDevice {
    std::shared_ptr<BlockReader> reader;
    AuthorizedMediaIdentity identity;
  };

  struct AuthorizationProcess {
    std::int32_t socket = -1;  // the application's end
    std::int32_t pid = -1;
    // Started through the administrator prompt, whose own exit codes then mean something.
    bool throughAdministratorPrompt = false;
  };

  struct DescriptorReception {
    struct Message {
      std::vector<std::int32_t> descriptors;
      bool wellFormed = false;
      friend bool operator==(const Message&, const Message&) = default;
    };
    struct Failed {
      std::int32_t code = 0;
      friend bool operator==(const Failed&, const Failed&) = default;
    };
    struct EndOfFile {
      friend bool operator==(const EndOfFile&, const EndOfFile&) = default;
    };
    struct TimedOut {
      friend bool operator==(const TimedOut&, const TimedOut&) = default;
    };
    std::variant<Message, Failed, EndOfFile, TimedOut> value;
  };

  struct ChildTermination {
    struct Exited {
      std::int32_t code = 0;
    };
    struct Signaled {
      std::int32_t signal = 0;
    };
    struct Failed {
      std::int32_t code = 0;
    };
    struct TimedOut {};
    std::variant<Exited, Signaled, Failed, TimedOut> value;
  };

  struct AuthorizationRuntime {
    std::function<std::expected<AuthorizationProcess, BlockReaderError>(const std::string& devicePath)> launch;
    std::function<DescriptorReception(int socket, double timeout)> receive;
    std::function<bool(int fd)> secureCloseOnExec;
    std::function<ChildTermination(std::int32_t pid, double timeout)> wait;
    // The meaning of kill(2): 0, or -1 with errno.
    std::function<int(std::int32_t pid, int signal)> signal;
    // Collects the process. The live form waits a bounded time and then leaves the process to
    // a background reaper: a root helper cannot be killed by the user.
    std::function<void(std::int32_t pid)> reap;
    std::function<void(int fd)> close;

    static AuthorizationRuntime live();
  };

  // Exit codes of the helper, each with its own fixed text.
  enum class HelperExit : std::int32_t {
    badCall = 64,
    badDevice = 65,
    noMedium = 66,
    permissionDenied = 67,
    openFailed = 68,
    sendFailed = 69,
    systemDisk = 70,  // mounted for the running system, or swap
  };
  // The administrator prompt's own codes.
  static constexpr std::int32_t promptDismissed = 126;
  static constexpr std::int32_t promptUnavailable = 127;

  static constexpr double exchangeTimeout = 120.0;
  static constexpr double stopGrace = 1.0;

  static std::expected<OpenedDevice, SourceOpenError> open(const RemovableDisk& disk,
                                                           const AuthorizedMediaIdentityResolving& identityResolver);
  static std::expected<OpenedDevice, SourceOpenError> open(const RemovableDisk& disk,
                                                           const AuthorizedMediaIdentityResolving& identityResolver,
                                                           const AuthorizationRuntime& runtime);

  static std::expected<int, BlockReaderError> openDescriptor(const std::string& devicePath, double timeout,
                                                             const AuthorizationRuntime& runtime);

  struct ParsedControl {
    std::vector<std::int32_t> descriptors;  // every one found, even in a bad message, to be closed
    bool wellFormed = false;
  };
  // The control data of one received message, in this system's cmsghdr layout.
  static ParsedControl parseControlMessages(const std::uint8_t* buffer, std::size_t length);

  // The live runtime's pieces.
  // An empty helper path means the installed helper.
  static std::expected<AuthorizationProcess, BlockReaderError> launchAuthorization(
      const std::string& devicePath, const std::filesystem::path& helperPath = {});
  static DescriptorReception receiveDescriptors(int socket, double timeout);
  static ChildTermination waitForChild(std::int32_t pid, double timeout);

  // Where the helper is installed; the polkit action names the same path.
  static std::filesystem::path installedHelperPath();
};

}  // namespace kestrune
