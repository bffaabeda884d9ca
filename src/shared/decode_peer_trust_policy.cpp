/*
 * Decides whether the process at the other end of a decode socket can be trusted, using facts
 * about binaries on disk in place of a signature. currentSigningIdentity classifies this program's
 * own binary as team-signed, ad hoc or unavailable. requirement turns that identity into one of
 * two requirement texts, and PeerRequirement::parse reads such a text back. evaluateRequirement
 * then checks a peer process against the parsed form: its running executable must be the expected
 * binary, and a team requirement also needs a trusted installation and this build's team. Every
 * file-system look-up goes through PeerTrustOperations, and any failed look-up ends in distrust.
 */
#include "shared/decode_peer_trust_policy.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <unistd.h>

#include "platform/posix.hpp"
#include "shared/build_profile.hpp"

namespace kestrune {

namespace {

// Both requirement forms start with this keyword and differ only by the team clause, which sits
// between the identifier's closing quote and the team's closing quote; requirement() builds the
// forms and parse() reads them with the same two constants.
constexpr std::string_view kIdentifierKeyword = "identifier \"";
constexpr std::string_view kTeamClause = "\" and installation root and team \"";

using Identity = DecodePeerTrustPolicy::SigningIdentity;

// Root-owned and writable by nobody but root: a user-level process cannot replace it.
bool isRootInstalled(const struct ::stat& status) {
  return status.st_uid == 0 && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Same write rule as isRootInstalled, but the owner must be the given user rather than root.
bool isPrivateTo(const struct ::stat& status, uid_t user) {
  return status.st_uid == user && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Accepts one to twenty ASCII digits, e.g. "1234"; a sign, a dot or an empty name fails.
bool isBuildNumber(std::string_view name) {
  return !name.empty() && name.size() <= 20 && name.find_first_not_of("0123456789") == std::string_view::npos;
}

// <root>/versions/<build>/bin/<program>: the program and the four folders above it belong to the
// user and nobody else may write them, so only the user (or root) could have put it there.
bool isInUserInstallation(const std::string& path, const struct ::stat& status, const PeerTrustOperations& operations) {
  // A missing look-up function means the user installation cannot be proven, so the binary is
  // treated as untrusted.
  if (!operations.resolve || !operations.user || !operations.stat) return false;
  const uid_t user = operations.user();
  if (!S_ISREG(status.st_mode) || !isPrivateTo(status, user)) return false;
  // The path is resolved only to walk its folders; the file's own ownership was already checked
  // from status, which stat took through any links.
  const auto resolved = operations.resolve(path);
  if (!resolved || resolved->empty() || resolved->front() != '/') return false;
  std::filesystem::path folder = std::filesystem::path(*resolved).parent_path();
  // Checked from the innermost folder outward; the empty entry stands for the build folder. For
  // /home/u/.local/thekestrune/versions/1234/bin/decode the loop checks bin, 1234, versions and
  // thekestrune, and each must be a directory owned by the user that no group or other user can
  // write.
  const std::string_view expectedNames[] = {"bin", "", "versions", kUserInstallationRootName};
  for (const std::string_view expected : expectedNames) {
    const std::string name = folder.filename().string();
    if (expected.empty() ? !isBuildNumber(name) : name != expected) return false;
    struct ::stat folderStatus {};
    if (operations.stat(folder.string(), folderStatus) != 0) return false;
    if (!S_ISDIR(folderStatus.st_mode) || !isPrivateTo(folderStatus, user)) return false;
    folder = folder.parent_path();
  }
  return true;
}

}  // namespace

bool isTrustedInstallation(const std::string& path, const struct ::stat& status,
                           const PeerTrustOperations& operations) {
  // The user installation is only consulted when the root-owned check fails, so a root-installed
  // binary never needs resolve or user.
  return isRootInstalled(status) || isInUserInstallation(path, status, operations);
}

PeerTrustOperations PeerTrustOperations::live() {
  return PeerTrustOperations{
      .stat = [](const std::string& path,
                 struct ::stat& status) { return posix::retryEINTR([&] { return ::stat(path.c_str(), &status); }); },
      .resolve = [](const std::string& path) -> std::optional<std::string> {
        // realpath with a null buffer allocates the result with malloc, hence the copy followed by
        // free.
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (resolved == nullptr) return std::nullopt;
        std::string text(resolved);
        std::free(resolved);
        return text;
      },
      .user = [] { return ::geteuid(); }};
}

TrustProfile TrustProfile::current() { return TrustProfile{isReleaseBuild(), KESTRUNE_TEAM_IDENTIFIER}; }

Identity DecodePeerTrustPolicy::currentSigningIdentity() {
  return currentSigningIdentity(PeerTrustOperations::live(), TrustProfile::current());
}

Identity DecodePeerTrustPolicy::currentSigningIdentity(const PeerTrustOperations& operations,
                                                       const TrustProfile& profile) {
  // The same classification as signing information read from a signature: an unreadable
  // binary has none, a development build is signed "ad hoc", and a release build names its team
  // only when its binary is installed where the user cannot change it.
  struct ::stat status {};
  // A zero errno after a failed stat is turned into -1 so that the failure still reaches
  // classifySigningInformation as a non-zero status and yields unavailable.
  if (operations.stat("/proc/self/exe", status) != 0) {
    return classifySigningInformation(errno == 0 ? -1 : errno, std::nullopt);
  }
  SigningInformation information;
  // A development build always reports ad hoc, whatever the installation; only a release build
  // looks at where its own binary lives.
  if (!profile.release) {
    information.flags = kSigningFlagAdHoc;
  } else if (isTrustedInstallation("/proc/self/exe", status, operations)) {
    information.flags = 0;
    information.teamIdentifier = profile.teamIdentifier;
  } else {
    return Identity::unavailable();
  }
  return classifySigningInformation(0, information);
}

Identity DecodePeerTrustPolicy::classifySigningInformation(int status,
                                                           const std::optional<SigningInformation>& information) {
  // Each check below returns unavailable on its first failure, so only two results need care: ad
  // hoc without a team and a valid textual team.
  if (status != 0 || !information) return Identity::unavailable();
  if (!information->flags) return Identity::unavailable();
  if ((*information->flags & kSigningFlagAdHoc) != 0) {
    // An ad hoc signature that still names a team is contradictory: trust neither reading.
    return information->teamIdentifier ? Identity::unavailable() : Identity::adHoc();
  }
  if (!information->teamIdentifier) return Identity::unavailable();
  // A team entry that is NonText makes get_if return null and so also gives unavailable.
  const auto* team = std::get_if<std::string>(&*information->teamIdentifier);
  if (team == nullptr || team->size() != 10 || !isValidTeamIdentifier(*team)) {
    return Identity::unavailable();
  }
  return Identity::teamSigned(*team);
}

std::optional<std::string> DecodePeerTrustPolicy::requirement(std::string_view peerIdentifier,
                                                              const SigningIdentity& signing) {
  // Ad hoc gives the identifier-only form and team-signed the form with the team clause;
  // unavailable falls through to no requirement, which callers must treat as refusal.
  if (std::holds_alternative<SigningIdentity::AdHoc>(signing.value)) {
    if (!isValidPeerIdentifier(peerIdentifier)) return std::nullopt;
    return requirement(peerIdentifier, std::nullopt);
  }
  if (const auto* team = std::get_if<SigningIdentity::TeamSigned>(&signing.value)) {
    if (team->teamIdentifier.size() != 10 || !isValidTeamIdentifier(team->teamIdentifier)) {
      return std::nullopt;
    }
    return requirement(peerIdentifier, std::string_view(team->teamIdentifier));
  }
  return std::nullopt;
}

std::optional<std::string> DecodePeerTrustPolicy::requirement(std::string_view peerIdentifier,
                                                              std::optional<std::string_view> teamIdentifier) {
  // E.g. identifier "com.x" and team "ABCD123456" give: identifier "com.x" and installation root
  // and team "ABCD123456".
  if (!isValidPeerIdentifier(peerIdentifier)) return std::nullopt;
  std::string text(kIdentifierKeyword);
  text.append(peerIdentifier);
  // No team or an empty team yields the identifier-only form, e.g. identifier "com.x".
  if (!teamIdentifier || teamIdentifier->empty()) {
    text.push_back('"');
    return text;
  }
  if (!isValidTeamIdentifier(*teamIdentifier)) return std::nullopt;
  text.append(kTeamClause).append(*teamIdentifier).push_back('"');
  return text;
}

bool DecodePeerTrustPolicy::isValidPeerIdentifier(std::string_view identifier) noexcept {
  if (identifier.empty() || identifier.size() > 255) return false;
  for (char c : identifier) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool DecodePeerTrustPolicy::isValidTeamIdentifier(std::string_view identifier) noexcept {
  if (identifier.size() != 10) return false;
  for (char c : identifier) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

std::optional<PeerRequirement> PeerRequirement::parse(std::string_view text) {
  // Parsing is exact: no whitespace tolerance, no other clauses and no escaping, since identifiers
  // cannot contain a quote.
  if (!text.starts_with(kIdentifierKeyword)) return std::nullopt;
  text.remove_prefix(kIdentifierKeyword.size());
  const auto quote = text.find('"');
  if (quote == std::string_view::npos) return std::nullopt;
  const std::string_view identifier = text.substr(0, quote);
  if (!DecodePeerTrustPolicy::isValidPeerIdentifier(identifier)) return std::nullopt;
  // Keeping the closing quote makes the identifier-only form end as exactly one quote character,
  // which the next line tests.
  text.remove_prefix(quote);  // now at the closing quote

  if (text == "\"") return PeerRequirement{std::string(identifier), std::nullopt};

  if (!text.starts_with(kTeamClause)) return std::nullopt;
  text.remove_prefix(kTeamClause.size());
  // What remains must be the ten team characters plus the final quote, so anything after the quote
  // is rejected.
  if (text.size() != 11 || text.back() != '"') return std::nullopt;
  const std::string_view team = text.substr(0, 10);
  if (!DecodePeerTrustPolicy::isValidTeamIdentifier(team)) return std::nullopt;
  return PeerRequirement{std::string(identifier), std::string(team)};
}

bool evaluateRequirement(const PeerRequirement& requirement, pid_t pid, const PeerExpectation& expected) {
  return evaluateRequirement(requirement, pid, expected, PeerTrustOperations::live(), TrustProfile::current());
}

bool evaluateRequirement(const PeerRequirement& requirement, pid_t pid, const PeerExpectation& expected,
                         const PeerTrustOperations& operations, const TrustProfile& profile) {
  // A requirement that did not come out of parse() gets the same checks.
  if (!DecodePeerTrustPolicy::isValidPeerIdentifier(requirement.identifier)) return false;
  // The requirement only names a program; which binary that program must be comes from the
  // expectation for the same identifier.
  if (requirement.identifier != expected.identifier) return false;
  if (pid <= 0 || expected.binaryPath.empty()) return false;

  struct ::stat running {};
  // stat on /proc/<pid>/exe follows the link to the executable the process is running, so
  // comparing device and inode with the expected path proves they are the same file without
  // trusting any path text.
  if (operations.stat("/proc/" + std::to_string(pid) + "/exe", running) != 0) return false;
  struct ::stat installed {};
  if (operations.stat(expected.binaryPath, installed) != 0) return false;
  if (!S_ISREG(running.st_mode) || !S_ISREG(installed.st_mode)) return false;
  if (running.st_dev != installed.st_dev || running.st_ino != installed.st_ino) return false;

  if (requirement.teamIdentifier) {
    if (!DecodePeerTrustPolicy::isValidTeamIdentifier(*requirement.teamIdentifier)) return false;
    // A team requirement is accepted only for this build's own team, not for any well-formed team.
    if (*requirement.teamIdentifier != profile.teamIdentifier) return false;
    // The /proc path is resolved by the live operations to the running binary's real path, so the
    // user installation walk inspects its actual folders.
    if (!isTrustedInstallation("/proc/" + std::to_string(pid) + "/exe", running, operations)) return false;
  }
  return true;
}

}  // namespace kestrune
