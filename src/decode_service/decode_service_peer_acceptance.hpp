#pragma once
// Whether the process at the other end of the inherited socket is the application. Nobody else
// can connect to a socket pair, but the service still proves who made it: same user, the
// service's own parent, and a running binary that is the application installed next to the
// service. A peer that cannot be proven is refused, never served.

#include <sys/socket.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "shared/decode_peer_trust_policy.hpp"
#include "shared/diagnostics.hpp"

namespace kestrune {

inline constexpr std::string_view kApplicationProgramName = "thekestrune";

struct DecodePeerAcceptanceOperations {
  // getsockopt(SO_PEERCRED); 0 or −1 with errno.
  std::function<int(int socket, struct ::ucred& credentials)> peerCredentials;
  std::function<uid_t()> getuid;
  std::function<pid_t()> getppid;
  // The service's own binary, from /proc/self/exe.
  std::function<std::optional<std::string>()> ownExecutable;
  // The requirement text the peer must meet, or none (no peer can be accepted).
  std::function<std::optional<std::string>()> requirementProvider;
  std::function<bool(const PeerRequirement&, pid_t, const PeerExpectation&)> evaluate;
  static DecodePeerAcceptanceOperations live();
};

class DecodeServicePeerAcceptance {
 public:
  DecodeServicePeerAcceptance() = delete;

  // Records event 56 on acceptance and event 57 (identity) on refusal.
  static bool accept(int socket, const DecodePeerAcceptanceOperations& operations, DiagnosticRecording& diagnostics);
  // The application binary that the service expects beside itself.
  static std::optional<std::string> expectedApplicationPath(const std::string& ownExecutable);
};

}  // namespace kestrune
