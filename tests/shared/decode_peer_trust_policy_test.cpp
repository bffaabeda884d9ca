/*
 * Tests DecodePeerTrustPolicy, which turns a signing identity (ad hoc, team-signed or unavailable)
 * into the requirement text for the decode service peer. It also tests PeerRequirement::parse,
 * which accepts only the two forms the policy builds. Finally it tests evaluateRequirement, which
 * compares the peer's executable with the expected sibling by device and inode and, for a team
 * requirement, also checks ownership, write bits and the build's TrustProfile. File-system access
 * is injected through PeerTrustOperations and served by FakeFiles from in-memory stat results and
 * link targets. One last test uses the live system.
 */
#include "shared/decode_peer_trust_policy.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "shared/decode_protocol.hpp"

namespace kestrune {
namespace {

using Policy = DecodePeerTrustPolicy;
using Identity = DecodePeerTrustPolicy::SigningIdentity;

constexpr std::string_view kService = "com.ambervale.thekestrune.decode";
constexpr std::string_view kTeam = "AMBERVALE1";

// ---- Building the requirement ------------------------------------------------------------

TEST(DecodePeerTrustPolicy, AdHocBuildsTheIdentifierClauseAlone) {
  // Ad hoc gives only the identifier clause, with the identifier in double quotes.
  EXPECT_EQ(Policy::requirement(kService, Identity::adHoc()), "identifier \"com.ambervale.thekestrune.decode\"");
}

TEST(DecodePeerTrustPolicy, TeamSignedBuildsTheFullText) {
  EXPECT_EQ(Policy::requirement(kService, Identity::teamSigned("AMBERVALE1")),
            "identifier \"com.ambervale.thekestrune.decode\" and installation root and team "
            "\"AMBERVALE1\"");
  // The overload that takes an optional team text gives the same result as a team-signed identity
  // with that team.
  EXPECT_EQ(Policy::requirement(kService, std::optional<std::string_view>("AMBERVALE1")),
            Policy::requirement(kService, Identity::teamSigned("AMBERVALE1")));
}

TEST(DecodePeerTrustPolicy, NothingWhenSigningIsUnavailable) {
  EXPECT_EQ(Policy::requirement(kService, Identity::unavailable()), std::nullopt);
  // A team-signed identity whose team fails the check again gives nothing too.
  EXPECT_EQ(Policy::requirement(kService, Identity::teamSigned("SHORT")), std::nullopt);
  // A lower-case team fails the team check in the same way as a short one.
  EXPECT_EQ(Policy::requirement(kService, Identity::teamSigned("ambervale1")), std::nullopt);
}

TEST(DecodePeerTrustPolicy, BadPeerIdentifiersGiveNoRequirement) {
  // Spaces, quotes and underscores are refused, and so are the empty string and 256 characters.
  // Below, 255 characters pass, as do mixed case, digits, dots and hyphens.
  for (const std::string& bad : {std::string("com.ambervale thekestrune"), std::string("com.ambervale\"thekestrune"),
                                 std::string("com_ambervale"), std::string(""), std::string(256, 'a')}) {
    EXPECT_FALSE(Policy::isValidPeerIdentifier(bad)) << bad;
    // A bad identifier gives no requirement for either identity, so a quote in it never reaches
    // the quoted clause.
    EXPECT_EQ(Policy::requirement(bad, Identity::adHoc()), std::nullopt) << bad;
    EXPECT_EQ(Policy::requirement(bad, Identity::teamSigned("AMBERVALE1")), std::nullopt) << bad;
  }
  EXPECT_TRUE(Policy::isValidPeerIdentifier(std::string(255, 'a')));
  EXPECT_TRUE(Policy::isValidPeerIdentifier("Com.Ambervale-9"));
}

TEST(DecodePeerTrustPolicy, TeamIdentifiers) {
  EXPECT_TRUE(Policy::isValidTeamIdentifier("AMBERVALE1"));
  // Nine or eleven characters, a lower-case letter, a hyphen and the empty string all fail the
  // team check; ten upper-case letters and digits pass.
  for (std::string_view bad : {"AMBERVALE", "AMBERVALE12", "AMBERVALe1", "AMBER-ALE1", ""}) {
    EXPECT_FALSE(Policy::isValidTeamIdentifier(bad)) << bad;
  }
  // No team or an empty one: identifier clause alone. A non-empty invalid one: nothing.
  EXPECT_EQ(Policy::requirement(kService, std::optional<std::string_view>()),
            "identifier \"com.ambervale.thekestrune.decode\"");
  EXPECT_EQ(Policy::requirement(kService, std::optional<std::string_view>("")),
            "identifier \"com.ambervale.thekestrune.decode\"");
  EXPECT_EQ(Policy::requirement(kService, std::optional<std::string_view>("AMBERVALE")), std::nullopt);
}

// ---- Classification ---------------------------------------------------------------------

TEST(DecodePeerTrustPolicy, ClassifiesSigningInformation) {
  using Team = std::variant<std::string, SigningInformation::NonText>;
  // Each case pairs a status and optional SigningInformation with the identity that classification
  // should give back.
  struct Case {
    const char* name;
    int status;
    std::optional<SigningInformation> information;
    Identity expected;
  };
  // A failed status or missing flags give unavailable, whatever else is known. An ad hoc signature
  // counts only without any team entry, and a team identity needs a text team that passes the team
  // check.
  const std::vector<Case> cases = {
      {"failed status", -1, SigningInformation{0, Team("AMBERVALE1")}, Identity::unavailable()},
      {"no information", 0, std::nullopt, Identity::unavailable()},
      {"no flags", 0, SigningInformation{std::nullopt, Team("AMBERVALE1")}, Identity::unavailable()},
      {"ad hoc", 0, SigningInformation{kSigningFlagAdHoc, std::nullopt}, Identity::adHoc()},
      {"ad hoc among other flags", 0, SigningInformation{0x10002, std::nullopt}, Identity::adHoc()},
      {"ad hoc naming a team", 0, SigningInformation{kSigningFlagAdHoc, Team("AMBERVALE1")}, Identity::unavailable()},
      {"ad hoc with a non-text team", 0, SigningInformation{kSigningFlagAdHoc, Team(SigningInformation::NonText{})},
       Identity::unavailable()},
      {"team", 0, SigningInformation{0, Team("AMBERVALE1")}, Identity::teamSigned("AMBERVALE1")},
      {"no team", 0, SigningInformation{0, std::nullopt}, Identity::unavailable()},
      {"non-text team", 0, SigningInformation{0, Team(SigningInformation::NonText{})}, Identity::unavailable()},
      {"9 characters", 0, SigningInformation{0, Team("AMBERVALE")}, Identity::unavailable()},
      {"11 characters", 0, SigningInformation{0, Team("AMBERVALE12")}, Identity::unavailable()},
      {"lower case", 0, SigningInformation{0, Team("AMBERVALe1")}, Identity::unavailable()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Policy::classifySigningInformation(c.status, c.information), c.expected) << c.name;
    // Every unavailable classification must also give no requirement text.
    if (c.expected == Identity::unavailable()) {
      EXPECT_EQ(Policy::requirement(kService, Policy::classifySigningInformation(c.status, c.information)),
                std::nullopt)
          << c.name;
    }
  }
}

// ---- A fake file system -----------------------------------------------------------------

struct FakeFiles {
  // Holds stat results keyed by path; a path that is not present makes stat fail with ENOENT.
  std::map<std::string, struct ::stat> files;
  // Paths as realpath(3) gives them (the process links of /proc lead to their binary).
  std::map<std::string, std::string> links;
  // The user id reported for the running process. User 1000 owns the files in the updater layout
  // below.
  uid_t user = 1000;

  void addFolder(const std::string& path, uid_t owner, mode_t mode) {
    // Every folder shares device 8 and inode 1, since only owner and mode matter for folders. The
    // mode is rebuilt with S_IFDIR.
    add(path, 8, 1, owner, mode);
    files[path].st_mode = S_IFDIR | mode;
  }

  // Adding a path that already exists overwrites its entry, which the tests below use to change
  // one file at a time.
  void add(const std::string& path, dev_t device, ino_t inode, uid_t owner, mode_t mode) {
    struct ::stat status {};
    status.st_dev = device;
    status.st_ino = inode;
    status.st_uid = owner;
    status.st_mode = S_IFREG | mode;
    files[path] = status;
  }

  // The lambdas capture this, so the returned operations read the object's current maps and must
  // not outlive it.
  PeerTrustOperations operations() const {
    return {.stat =
                [this](const std::string& path, struct ::stat& status) {
                  auto found = files.find(path);
                  if (found == files.end()) {
                    errno = ENOENT;
                    return -1;
                  }
                  status = found->second;
                  return 0;
                },
            .resolve = [this](const std::string& path) -> std::optional<std::string> {
              // A link is followed first, then any known path resolves to itself, and an unknown
              // path resolves to nothing.
              if (const auto link = links.find(path); link != links.end()) return link->second;
              if (files.contains(path)) return path;
              return std::nullopt;
            },
            .user = [this] { return user; }};
  }
};

// The first field marks a release build, and both profiles name the same team.
const TrustProfile kDevelopment{false, "AMBERVALE1"};
const TrustProfile kRelease{true, "AMBERVALE1"};

TEST(DecodePeerTrustPolicy, CurrentIdentityFollowsTheBuildProfileAndTheBinary) {
  FakeFiles rootInstalled;
  // Each fake system holds only /proc/self/exe, so its owner and mode alone decide the release
  // result.
  rootInstalled.add("/proc/self/exe", 1, 10, 0, 0755);
  FakeFiles userOwned;
  userOwned.add("/proc/self/exe", 1, 10, 1000, 0755);
  FakeFiles groupWritable;
  groupWritable.add("/proc/self/exe", 1, 10, 0, 0775);
  FakeFiles otherWritable;
  otherWritable.add("/proc/self/exe", 1, 10, 0, 0757);
  FakeFiles missing;

  EXPECT_EQ(Policy::currentSigningIdentity(missing.operations(), kDevelopment), Identity::unavailable());
  EXPECT_EQ(Policy::currentSigningIdentity(missing.operations(), kRelease), Identity::unavailable());
  // A development build is ad hoc whoever owns its binary, but not when the binary cannot be
  // found.
  EXPECT_EQ(Policy::currentSigningIdentity(userOwned.operations(), kDevelopment), Identity::adHoc());
  EXPECT_EQ(Policy::currentSigningIdentity(rootInstalled.operations(), kDevelopment), Identity::adHoc());
  // A release build here is team-signed only with a root-owned binary that has no group or other
  // write bit.
  EXPECT_EQ(Policy::currentSigningIdentity(rootInstalled.operations(), kRelease), Identity::teamSigned("AMBERVALE1"));
  EXPECT_EQ(Policy::currentSigningIdentity(userOwned.operations(), kRelease), Identity::unavailable());
  EXPECT_EQ(Policy::currentSigningIdentity(groupWritable.operations(), kRelease), Identity::unavailable());
  EXPECT_EQ(Policy::currentSigningIdentity(otherWritable.operations(), kRelease), Identity::unavailable());
  // A release build configured with a malformed team cannot name one.
  EXPECT_EQ(Policy::currentSigningIdentity(rootInstalled.operations(), TrustProfile{true, "bad"}),
            Identity::unavailable());
}

// The updater installs release builds into the user's own folder: such a build trusts itself and
// its sibling service there, and only while nobody but the user can change what lies there.
TEST(DecodePeerTrustPolicy, AReleaseBuildInstalledByTheUpdaterTrustsItsSiblingService) {
  const std::string root = "/home/ann/.local/lib/thekestrune";
  const std::string bin = root + "/versions/58/bin";
  const std::string program = bin + "/thekestrune";
  const std::string service = bin + "/thekestrune-decode";
  // Builds the updater layout: an installation root, a versions folder, one build folder and its
  // bin folder, all owned by user 1000 and none writable by group or others. The program and the
  // service sit in the bin folder, and the process links lead to them.
  const auto installed = [&] {
    FakeFiles files;
    files.addFolder(root, 1000, 0755);
    files.addFolder(root + "/versions", 1000, 0700);
    files.addFolder(root + "/versions/58", 1000, 0755);
    files.addFolder(bin, 1000, 0755);
    files.add(program, 8, 10, 1000, 0755);
    files.add(service, 8, 11, 1000, 0755);
    files.add("/proc/self/exe", 8, 10, 1000, 0755);
    files.links["/proc/self/exe"] = program;
    files.add("/proc/4242/exe", 8, 11, 1000, 0755);
    files.links["/proc/4242/exe"] = service;
    return files;
  };
  // A team requirement, and an expectation that names the sibling service's path.
  const PeerRequirement team{std::string(kService), std::string(kTeam)};
  const PeerExpectation sibling{std::string(kService), service};
  {
    const FakeFiles files = installed();
    EXPECT_EQ(Policy::currentSigningIdentity(files.operations(), kRelease), Identity::teamSigned("AMBERVALE1"));
    // Pid 4242 is the fake service process, whose link leads to the sibling.
    EXPECT_TRUE(evaluateRequirement(team, 4242, sibling, files.operations(), kRelease));
  }
  struct Case {
    const char* name;
    std::function<void(FakeFiles&)> change;
  };
  // Each change breaks one condition of the layout: on a file, on a folder, in the links or in the
  // running user.
  const Case refused[] = {
      {"the program belongs to another user", [&](FakeFiles& f) { f.files["/proc/self/exe"].st_uid = 1001; }},
      {"the service belongs to another user", [&](FakeFiles& f) { f.files["/proc/4242/exe"].st_uid = 1001; }},
      {"the program is group-writable", [&](FakeFiles& f) { f.files["/proc/self/exe"].st_mode |= S_IWGRP; }},
      {"the service is writable by others", [&](FakeFiles& f) { f.files["/proc/4242/exe"].st_mode |= S_IWOTH; }},
      {"the bin folder is group-writable", [&](FakeFiles& f) { f.files[bin].st_mode |= S_IWGRP; }},
      {"the build folder belongs to another user", [&](FakeFiles& f) { f.files[root + "/versions/58"].st_uid = 1001; }},
      {"the versions folder is writable by others",
       [&](FakeFiles& f) { f.files[root + "/versions"].st_mode |= S_IWOTH; }},
      {"the installation root belongs to another user", [&](FakeFiles& f) { f.files[root].st_uid = 1001; }},
      {"a folder is missing", [&](FakeFiles& f) { f.files.erase(root + "/versions"); }},
      {"the links cannot be resolved", [&](FakeFiles& f) { f.links.clear(); }},
      {"the process runs as another user", [&](FakeFiles& f) { f.user = 1001; }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    FakeFiles files = installed();
    c.change(files);
    // A change may break only one side, so the test asks only that the program's identity and the
    // peer check do not both succeed.
    const bool ownIdentity =
        Policy::currentSigningIdentity(files.operations(), kRelease) == Identity::teamSigned("AMBERVALE1");
    const bool peer = evaluateRequirement(team, 4242, sibling, files.operations(), kRelease);
    EXPECT_FALSE(ownIdentity && peer);
  }
  // Only the updater's layout: the same user's binaries anywhere else stay untrusted.
  for (const std::string& elsewhere :
       {std::string("/home/ann/bin/thekestrune"), std::string("/home/ann/.local/lib/thekestrune/versions/x58/bin/p"),
        std::string("/home/ann/.local/lib/other/versions/58/bin/thekestrune"),
        std::string("/home/ann/.local/lib/thekestrune/current/bin/thekestrune/extra")}) {
    SCOPED_TRACE(elsewhere);
    FakeFiles files = installed();
    // The program now resolves to a path outside the layout. Up to five parent folders owned by
    // the user with mode 0755 are added, so any refusal comes from the shape of the path rather
    // than from a missing or wrongly owned folder.
    files.links["/proc/self/exe"] = elsewhere;
    std::string folder = std::filesystem::path(elsewhere).parent_path().string();
    for (int i = 0; i < 5 && folder != "/"; ++i) {
      files.addFolder(folder, 1000, 0755);
      folder = std::filesystem::path(folder).parent_path().string();
    }
    EXPECT_EQ(Policy::currentSigningIdentity(files.operations(), kRelease), Identity::unavailable());
  }
}

// ---- Parsing ----------------------------------------------------------------------------

TEST(PeerRequirement, ParsesExactlyTheTwoFormsThePolicyBuilds) {
  // Parsing each text the policy builds gives back its identifier and, for the team-signed form,
  // its team.
  const auto identifierOnly = Policy::requirement(kService, Identity::adHoc()).value();
  EXPECT_EQ(PeerRequirement::parse(identifierOnly), (PeerRequirement{std::string(kService), std::nullopt}));
  const auto withTeam = Policy::requirement(kService, Identity::teamSigned("AMBERVALE1")).value();
  EXPECT_EQ(PeerRequirement::parse(withTeam), (PeerRequirement{std::string(kService), std::string("AMBERVALE1")}));
}

TEST(PeerRequirement, RefusesEverythingElse) {
  // Every deviation is refused: extra or missing spaces, a change of case, a missing quote,
  // trailing text, a bad identifier or team, a team without the installation-root clause, or a
  // repeated clause.
  for (std::string_view text : {
           "never",
           "",
           "identifier",
           "identifier \"\"",
           "identifier \"com.ambervale.thekestrune.decode",
           "identifier com.ambervale.thekestrune.decode",
           "identifier  \"com.ambervale.thekestrune.decode\"",
           "Identifier \"com.ambervale.thekestrune.decode\"",
           " identifier \"com.ambervale.thekestrune.decode\"",
           "identifier \"com.ambervale.thekestrune.decode\" ",
           "identifier \"com.ambervale.thekestrune.decode\" or true",
           "identifier \"com.ambervale thekestrune\"",
           "identifier \"com_ambervale\"",
           "identifier \"com.ambervale.thekestrune.decode\" and installation root",
           "identifier \"com.ambervale.thekestrune.decode\" and team \"AMBERVALE1\"",
           "identifier \"com.ambervale.thekestrune.decode\" and installation root and team \"AMBERVALE\"",
           "identifier \"com.ambervale.thekestrune.decode\" and installation root and team \"ambervale1\"",
           "identifier \"com.ambervale.thekestrune.decode\" and installation root and team \"AMBERVALE1",
           "identifier \"com.ambervale.thekestrune.decode\" and installation root and team \"AMBERVALE1\"x",
           "identifier \"com.ambervale.thekestrune.decode\" and installation root and team \"AMBERVALE1\" "
           "and team \"AMBERVALE1\"",
       }) {
    EXPECT_EQ(PeerRequirement::parse(text), std::nullopt) << text;
  }
}

// ---- Evaluation -------------------------------------------------------------------------

class EvaluateRequirement : public ::testing::Test {
 protected:
  // In SetUp the peer's link and the sibling share device 8 and inode 77, which is what makes them
  // the same binary.
  static constexpr pid_t kPeer = 4242;
  const std::string peerExe = "/proc/4242/exe";
  const std::string sibling = "/usr/libexec/thekestrune/thekestrune-decode";
  const PeerExpectation expectation{std::string(kService), sibling};
  const PeerRequirement identifierOnly{std::string(kService), std::nullopt};
  const PeerRequirement team{std::string(kService), std::string(kTeam)};
  FakeFiles files;

  // Both entries are root-owned with mode 0755, so a team requirement can pass. Calling SetUp
  // again restores them after a test has changed them.
  void SetUp() override {
    files.add(peerExe, 8, 77, 0, 0755);
    files.add(sibling, 8, 77, 0, 0755);
  }

  // The profile defaults to release, the pid to the fake peer and the expectation to the sibling.
  bool evaluate(const PeerRequirement& requirement, const TrustProfile& profile = kRelease, pid_t pid = kPeer,
                const PeerExpectation* expected = nullptr) {
    return evaluateRequirement(requirement, pid, expected ? *expected : expectation, files.operations(), profile);
  }
};

TEST_F(EvaluateRequirement, TheExpectedSiblingSatisfiesBothForms) {
  EXPECT_TRUE(evaluate(identifierOnly, kDevelopment));
  EXPECT_TRUE(evaluate(team, kRelease));
}

// A match needs both the device and the inode, so changing either one is enough for a refusal.
TEST_F(EvaluateRequirement, AnotherBinaryIsRefused) {
  files.add(peerExe, 8, 78, 0, 0755);  // another inode on the same device
  EXPECT_FALSE(evaluate(identifierOnly));
  files.add(peerExe, 9, 77, 0, 0755);  // same inode number on another device
  EXPECT_FALSE(evaluate(identifierOnly));
}

TEST_F(EvaluateRequirement, FailedLookUpsRefuse) {
  files.files.erase(peerExe);  // the peer has gone
  EXPECT_FALSE(evaluate(identifierOnly));
  // SetUp reinstates the removed entry before the next case.
  SetUp();
  files.files.erase(sibling);  // the sibling is not installed
  EXPECT_FALSE(evaluate(identifierOnly));
  SetUp();
  // Pids 0 and -1 are refused.
  EXPECT_FALSE(evaluate(identifierOnly, kRelease, 0));
  EXPECT_FALSE(evaluate(identifierOnly, kRelease, -1));
}

TEST_F(EvaluateRequirement, TheExpectationMustBeForTheRequiredIdentifier) {
  // An expectation is refused when its identifier differs from the requirement's, or when its path
  // is empty.
  const PeerExpectation application{std::string(kApplicationIdentifier), sibling};
  EXPECT_FALSE(evaluate(identifierOnly, kRelease, kPeer, &application));
  const PeerExpectation noPath{std::string(kService), ""};
  EXPECT_FALSE(evaluate(identifierOnly, kRelease, kPeer, &noPath));
}

TEST_F(EvaluateRequirement, ATeamRequirementAlsoNeedsARootInstalledBinaryAndOurTeam) {
  // User-owned copies still match by device and inode, so the identifier-only form passes while
  // the team form fails.
  files.add(peerExe, 8, 77, 1000, 0755);
  files.add(sibling, 8, 77, 1000, 0755);
  EXPECT_TRUE(evaluate(identifierOnly));
  EXPECT_FALSE(evaluate(team)) << "user-owned";

  files.add(peerExe, 8, 77, 0, 0775);
  files.add(sibling, 8, 77, 0, 0775);
  EXPECT_FALSE(evaluate(team)) << "group-writable";

  files.add(peerExe, 8, 77, 0, 0757);
  files.add(sibling, 8, 77, 0, 0757);
  EXPECT_FALSE(evaluate(team)) << "writable by others";

  // With the root-owned files restored, a profile naming another team, or a malformed team on both
  // sides, is still refused.
  SetUp();
  EXPECT_FALSE(evaluate(team, TrustProfile{true, "OTHERTEAM1"})) << "another team";
  const PeerRequirement badTeam{std::string(kService), std::string("ambervale1")};
  EXPECT_FALSE(evaluate(badTeam, TrustProfile{true, "ambervale1"})) << "malformed team";
}

TEST(EvaluateRequirementLive, TheTestProcessSatisfiesItsOwnRequirement) {
  // Called without arguments, it uses the live file system and the build's own profile.
  const auto identity = Policy::currentSigningIdentity();
  if (identity == Identity::unavailable()) {
    GTEST_SKIP() << "this build's profile does not trust the test binary";
  }
  const auto text = Policy::requirement(kService, identity);
  ASSERT_TRUE(text.has_value());
  const auto requirement = PeerRequirement::parse(*text);
  ASSERT_TRUE(requirement.has_value());
  // Development builds are ad hoc, so their parsed requirement carries no team.
  if (!TrustProfile::current().release) {
    EXPECT_EQ(requirement->teamIdentifier, std::nullopt);
  }

  char path[PATH_MAX] = {};
  // readlink does not terminate the text, so the returned length bounds the path, and one byte of
  // the buffer is kept spare.
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  ASSERT_GT(length, 0);
  const PeerExpectation self{std::string(kService), std::string(path, static_cast<std::size_t>(length))};
  // The test process, checked against its own executable, satisfies the requirement it has just
  // built.
  EXPECT_TRUE(evaluateRequirement(*requirement, ::getpid(), self));

  const PeerExpectation shell{std::string(kService), "/bin/sh"};
  // The shell is a different binary, so the same requirement refuses it.
  EXPECT_FALSE(evaluateRequirement(*requirement, ::getpid(), shell));
  // Our parent is not this binary.
  EXPECT_FALSE(evaluateRequirement(*requirement, ::getppid(), self));
}

}  // namespace
}  // namespace kestrune
