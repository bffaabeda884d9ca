/*
 * Decides whether the peer on the inherited socket may be served. live() supplies the real system
 * calls as replaceable functions. accept() runs a chain of checks in which any failure refuses the
 * peer: a parsable requirement, peer credentials, the same user, a peer that is our parent, and
 * our own binary's path. It then evaluates the requirement against the application path expected
 * beside that binary. Each result records exactly one diagnostic event.
 */
#include "decode_service/decode_service_peer_acceptance.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "shared/decode_protocol.hpp"

namespace kestrune {

DecodePeerAcceptanceOperations DecodePeerAcceptanceOperations::live() {
  DecodePeerAcceptanceOperations operations;
  operations.peerCredentials = [](int socket, struct ::ucred& credentials) {
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return -1;
    // A short credential record counts as a failure, and errno is set to EPROTO.
    if (length != sizeof credentials) {
      errno = EPROTO;
      return -1;
    }
    return 0;
  };
  operations.getuid = [] { return ::getuid(); };
  operations.getppid = [] { return ::getppid(); };
  operations.ownExecutable = []() -> std::optional<std::string> {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    // An unreadable link or an empty path gives no path, and the caller then refuses the peer.
    if (error || path.empty()) return std::nullopt;
    return path.string();
  };
  operations.requirementProvider = [] {
    return DecodePeerTrustPolicy::requirement(kApplicationIdentifier, DecodePeerTrustPolicy::currentSigningIdentity());
  };
  operations.evaluate = [](const PeerRequirement& requirement, pid_t pid, const PeerExpectation& expected) {
    return evaluateRequirement(requirement, pid, expected);
  };
  return operations;
}

std::optional<std::string> DecodeServicePeerAcceptance::expectedApplicationPath(const std::string& ownExecutable) {
  const std::filesystem::path own(ownExecutable);
  // For example, "/opt/k/service" gives "/opt/k/thekestrune". A relative path gives none, because
  // a name beside it would depend on the working directory.
  if (!own.is_absolute() || !own.has_parent_path()) return std::nullopt;
  return (own.parent_path() / kApplicationProgramName).string();
}

bool DecodeServicePeerAcceptance::accept(int socket, const DecodePeerAcceptanceOperations& operations,
                                         DiagnosticRecording& diagnostics) {
  auto decide = [&]() -> bool {
    const auto text = operations.requirementProvider();
    if (!text) return false;
    const auto requirement = PeerRequirement::parse(*text);
    if (!requirement) return false;

    struct ::ucred credentials {};
    // The value-initialised credentials stay zero if the call fails, but a failure returns before
    // they are read.
    if (operations.peerCredentials(socket, credentials) != 0) return false;
    if (credentials.uid != operations.getuid()) return false;
    // The peer must be the very process that started us; PR_SET_PDEATHSIG is already set, so a
    // parent that has died since shows here as a different parent.
    const pid_t parent = operations.getppid();
    // A pid of 0 or 1 never passes, even if getppid() reports it.
    if (credentials.pid <= 1 || credentials.pid != parent) return false;

    const auto own = operations.ownExecutable();
    if (!own) return false;
    const auto application = expectedApplicationPath(*own);
    if (!application) return false;
    return operations.evaluate(*requirement, credentials.pid,
                               PeerExpectation{std::string(kApplicationIdentifier), *application});
  };
  if (decide()) {
    diagnostics.record({DiagnosticEvent::xpcConnectionAccepted, std::nullopt, std::nullopt});
    return true;
  }
  // Every refusal, whatever step caused it, is recorded as an identity failure.
  diagnostics.record({DiagnosticEvent::xpcConnectionRejected, DiagnosticFailureKind::identity, std::nullopt});
  return false;
}

}  // namespace kestrune
