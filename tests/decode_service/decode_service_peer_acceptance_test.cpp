/*
 * Tests that DecodeServicePeerAcceptance::accept admits a peer only when every injected check
 * agrees, and that it leaves exactly one diagnostic record either way. trusting() builds a set of
 * operations in which all checks pass. Each table case then breaks one of those operations. The
 * test expects acceptance only for the unchanged set.
 */
#include "decode_service/decode_service_peer_acceptance.hpp"

#include <gtest/gtest.h>

#include "support/recording_diagnostics.hpp"

namespace kestrune {
namespace {

DecodePeerAcceptanceOperations trusting() {
  DecodePeerAcceptanceOperations operations;
  operations.peerCredentials = [](int, struct ::ucred& credentials) {
    // The ucred fields are pid, uid and gid, so the peer appears as process 4242 with user 1000,
    // matching getppid and getuid below.
    credentials = {4242, 1000, 1000};
    return 0;
  };
  operations.getuid = [] { return uid_t{1000}; };
  operations.getppid = [] { return pid_t{4242}; };
  operations.ownExecutable = [] { return std::optional<std::string>("/opt/kestrune/thekestrune-decode"); };
  operations.requirementProvider = [] {
    return std::optional<std::string>("identifier \"com.ambervale.thekestrune\"");
  };
  // This passes only when the expectation names "/opt/kestrune/thekestrune", the application
  // beside the service's own executable, and the peer is process 4242.
  operations.evaluate = [](const PeerRequirement& requirement, pid_t pid, const PeerExpectation& expected) {
    return requirement.identifier == "com.ambervale.thekestrune" && pid == 4242 &&
           expected.binaryPath == "/opt/kestrune/thekestrune";
  };
  return operations;
}

TEST(DecodeServicePeerAcceptanceTest, OnlyTheProvenParentIsAccepted) {
  const struct {
    const char* name;
    std::function<void(DecodePeerAcceptanceOperations&)> change;
    bool accepted;
  } cases[] = {
      {"the application", [](auto&) {}, true},
      {"no requirement", [](auto& o) { o.requirementProvider = [] { return std::optional<std::string>(); }; }, false},
      {"unparsable requirement",
       [](auto& o) { o.requirementProvider = [] { return std::optional<std::string>("never"); }; }, false},
      {"credentials unreadable", [](auto& o) { o.peerCredentials = [](int, struct ::ucred&) { return -1; }; }, false},
      {"another user", [](auto& o) { o.getuid = [] { return uid_t{1001}; }; }, false},
      {"not our parent", [](auto& o) { o.getppid = [] { return pid_t{777}; }; }, false},
      {"own binary unknown", [](auto& o) { o.ownExecutable = [] { return std::optional<std::string>(); }; }, false},
      {"relative own path",
       [](auto& o) { o.ownExecutable = [] { return std::optional<std::string>("thekestrune-decode"); }; }, false},
      {"requirement not met",
       [](auto& o) { o.evaluate = [](const PeerRequirement&, pid_t, const PeerExpectation&) { return false; }; },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto operations = trusting();
    // Starting from the all-passing set and changing one operation ties each rejection to that
    // single check.
    c.change(operations);
    testing::RecordingDiagnostics diagnostics;
    EXPECT_EQ(DecodeServicePeerAcceptance::accept(3, operations, diagnostics), c.accepted);
    // Every rejection is expected as an identity failure, whichever check failed.
    const DiagnosticRecord expected =
        c.accepted
            ? DiagnosticRecord{DiagnosticEvent::xpcConnectionAccepted, std::nullopt, std::nullopt}
            : DiagnosticRecord{DiagnosticEvent::xpcConnectionRejected, DiagnosticFailureKind::identity, std::nullopt};
    // Exactly one record is expected, so an extra or repeated event also fails the case.
    EXPECT_EQ(diagnostics.records(), std::vector<DiagnosticRecord>{expected});
  }
}

}  // namespace
}  // namespace kestrune
