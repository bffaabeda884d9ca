#pragma once
// Which peer the application and the decode service accept at the other end of their socket.
//
// Linux has no code signing, so a program's "signature" is what can be proven about its binary:
// a release build trusts root-owned binaries that no group or other user may write (a
// user-level attacker cannot replace them) and names its team by a build constant; a development
// build accepts the user's own binaries ("ad hoc"). A release build the updater installed lives
// in the user's own installation (…/thekestrune/versions/<build>/bin/), so a release build also
// trusts a binary there when it, and every folder from it up to the installation's root, belongs
// to the running user and is writable by nobody else. The profile is chosen when building, never
// at run time. The requirement text is a small language of our own:
//
//   identifier "<peer identifier>"
//   identifier "<peer identifier>" and installation root and team "<TEAM>"
//
// and a peer satisfies it when its running executable is the expected sibling binary (same
// device and inode) and, for a team requirement, that binary is installed as above (root-owned,
// or in the user's updater installation) and this build's team is the one named.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kestrune {

// The code-signing flag that marks a signature without a team.
inline constexpr std::uint32_t kSigningFlagAdHoc = 0x2;

// Stands in for the platform's signing-information dictionary: only the two entries read.
struct SigningInformation {
  // A team identifier entry whose value is not text.
  struct NonText {
    friend bool operator==(const NonText&, const NonText&) = default;
  };
  // Absent when the dictionary has no flags entry or its value is not a number.
  std::optional<std::uint32_t> flags;
  std::optional<std::variant<std::string, NonText>> teamIdentifier;
};

// Replaceable file-system look-ups of the trust checks.
struct PeerTrustOperations {
  // stat(2) following links; returns 0 or −1 with errno.
  std::function<int(const std::string& path, struct ::stat& status)> stat;
  // The absolute path without links (realpath(3)), or none. Empty: binaries in the user's
  // installation are not trusted.
  std::function<std::optional<std::string>(const std::string& path)> resolve = {};
  // The effective user of this process.
  std::function<uid_t()> user = {};
  static PeerTrustOperations live();
};

// The folder names of the updater's per-user installation: <root>/versions/<build>/bin/<program>.
inline constexpr std::string_view kUserInstallationRootName = "thekestrune";

// Whether the binary at `path` (its stat in `status`) is installed where a user-level process of
// another user cannot change it: root-owned and writable by root alone, or inside the running
// user's updater installation as described at the top. Fails closed on any failed look-up.
bool isTrustedInstallation(const std::string& path, const struct ::stat& status, const PeerTrustOperations& operations);

// The build's trust profile: compile-time constants, passed explicitly so that tests can cover
// both profiles in one build.
struct TrustProfile {
  bool release = false;
  // The build's code-signing team (KESTRUNE_TEAM_IDENTIFIER), named in the peer requirement.
  std::string teamIdentifier;
  static TrustProfile current();
};

class DecodePeerTrustPolicy {
 public:
  struct SigningIdentity {
    struct TeamSigned {
      std::string teamIdentifier;
      friend bool operator==(const TeamSigned&, const TeamSigned&) = default;
    };
    struct AdHoc {
      friend bool operator==(const AdHoc&, const AdHoc&) = default;
    };
    struct Unavailable {
      friend bool operator==(const Unavailable&, const Unavailable&) = default;
    };
    std::variant<TeamSigned, AdHoc, Unavailable> value;

    static SigningIdentity teamSigned(std::string team) { return {TeamSigned{std::move(team)}}; }
    static SigningIdentity adHoc() { return {AdHoc{}}; }
    static SigningIdentity unavailable() { return {Unavailable{}}; }

    friend bool operator==(const SigningIdentity&, const SigningIdentity&) = default;
  };

  DecodePeerTrustPolicy() = delete;

  // The identity of the running program, from its own binary (/proc/self/exe).
  static SigningIdentity currentSigningIdentity();
  static SigningIdentity currentSigningIdentity(const PeerTrustOperations& operations, const TrustProfile& profile);

  // status: 0 when the information could be read. No information or a non-zero status gives
  // unavailable.
  static SigningIdentity classifySigningInformation(int status, const std::optional<SigningInformation>& information);

  // The requirement text for a peer, or no value: a caller that gets nothing must refuse the
  // peer.
  static std::optional<std::string> requirement(std::string_view peerIdentifier, const SigningIdentity& signing);
  static std::optional<std::string> requirement(std::string_view peerIdentifier,
                                                std::optional<std::string_view> teamIdentifier);

  // Non-empty, at most 255 bytes, ASCII letters, digits, '-' and '.'.
  static bool isValidPeerIdentifier(std::string_view identifier) noexcept;
  // Exactly 10 upper-case ASCII letters or digits.
  static bool isValidTeamIdentifier(std::string_view identifier) noexcept;
};

// A requirement text read back. Only the two forms above parse; anything else ("never", extra
// clauses, other spacing, an invalid identifier or team) gives no value and must be refused.
struct PeerRequirement {
  std::string identifier;
  std::optional<std::string> teamIdentifier;

  static std::optional<PeerRequirement> parse(std::string_view text);

  friend bool operator==(const PeerRequirement&, const PeerRequirement&) = default;
};

// What the checking side expects of the peer that carries an identifier: the path of that
// program's binary, installed next to the checking program's own.
struct PeerExpectation {
  std::string identifier;
  std::string binaryPath;
};

// Whether the process pid satisfies the requirement. Fails closed: any look-up that fails, or an
// expectation for another identifier, gives false.
bool evaluateRequirement(const PeerRequirement& requirement, pid_t pid, const PeerExpectation& expected);
bool evaluateRequirement(const PeerRequirement& requirement, pid_t pid, const PeerExpectation& expected,
                         const PeerTrustOperations& operations, const TrustProfile& profile);

}  // namespace kestrune
