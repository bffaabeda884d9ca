/*
 * Tests how the data, cache and config base folders are chosen. A Lookup bundles an environment
 * reader and an account-home reader so each case injects its own values. An absolute XDG variable
 * wins. Otherwise an absolute HOME gets a fixed suffix, then an absolute account home does, and
 * with none of these the result is an empty path. Existing folders are resolved through symbolic
 * links, while missing ones come back as built. Application folders append the program's folder
 * name and stay empty when the base is unknown.
 */
#include "platform/xdg_dirs.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

// The map and account home are captured by value, so the lookup owns its data after this call
// returns.
XdgDirs::Lookup lookupOf(std::map<std::string, std::string> variables,
                         std::optional<std::string> accountHome = std::nullopt) {
  XdgDirs::Lookup lookup;
  lookup.environment = [variables](std::string_view name) -> std::optional<std::string> {
    auto it = variables.find(std::string(name));
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
  lookup.accountHome = [accountHome] { return accountHome; };
  return lookup;
}

// An empty expected path means no base folder could be found.
struct RuleCase {
  const char* name;
  std::map<std::string, std::string> variables;
  std::optional<std::string> accountHome;
  const char* data;
  const char* cache;
  const char* config;
};

// The paths below do not exist, so they come back exactly as the rules make them.
TEST(XdgDirs, FollowsTheBaseDirectoryRules) {
  // The account home is used only when HOME is missing, empty or relative. An account home that is
  // itself relative gives empty results. A variable needs no HOME at all. A variable under /tmp is
  // still taken, because the user set it.
  const RuleCase cases[] = {
      {"defaults below HOME",
       {{"HOME", "/nonexistent/u"}},
       "/nonexistent/account",
       "/nonexistent/u/.local/share",
       "/nonexistent/u/.cache",
       "/nonexistent/u/.config"},
      {"variables win",
       {{"HOME", "/nonexistent/u"},
        {"XDG_DATA_HOME", "/nonexistent/d"},
        {"XDG_CACHE_HOME", "/nonexistent/c"},
        {"XDG_CONFIG_HOME", "/nonexistent/k"}},
       std::nullopt,
       "/nonexistent/d",
       "/nonexistent/c",
       "/nonexistent/k"},
      {"empty variables ignored",
       {{"HOME", "/nonexistent/u"}, {"XDG_DATA_HOME", ""}, {"XDG_CACHE_HOME", ""}, {"XDG_CONFIG_HOME", ""}},
       std::nullopt,
       "/nonexistent/u/.local/share",
       "/nonexistent/u/.cache",
       "/nonexistent/u/.config"},
      {"relative variables ignored",
       {{"HOME", "/nonexistent/u"},
        {"XDG_DATA_HOME", "data"},
        {"XDG_CACHE_HOME", "./cache"},
        {"XDG_CONFIG_HOME", "~/.config"}},
       std::nullopt,
       "/nonexistent/u/.local/share",
       "/nonexistent/u/.cache",
       "/nonexistent/u/.config"},
      {"missing HOME uses the account",
       {},
       "/nonexistent/account",
       "/nonexistent/account/.local/share",
       "/nonexistent/account/.cache",
       "/nonexistent/account/.config"},
      {"relative HOME uses the account",
       {{"HOME", "home/u"}},
       "/nonexistent/account",
       "/nonexistent/account/.local/share",
       "/nonexistent/account/.cache",
       "/nonexistent/account/.config"},
      {"empty HOME uses the account",
       {{"HOME", ""}},
       "/nonexistent/account",
       "/nonexistent/account/.local/share",
       "/nonexistent/account/.cache",
       "/nonexistent/account/.config"},
      {"variables need no HOME", {{"XDG_CONFIG_HOME", "/nonexistent/k"}}, std::nullopt, "", "", "/nonexistent/k"},
      {"no home anywhere", {}, std::nullopt, "", "", ""},
      {"relative account home refused", {}, "account", "", "", ""},
      {"/tmp only when the user says so",
       {{"HOME", "/nonexistent/u"}, {"XDG_CACHE_HOME", "/tmp/nonexistent-c"}},
       std::nullopt,
       "/nonexistent/u/.local/share",
       "/tmp/nonexistent-c",
       "/nonexistent/u/.config"},
  };
  // All three folders are checked for every case, since each uses its own variable and suffix.
  for (const auto& c : cases) {
    auto lookup = lookupOf(c.variables, c.accountHome);
    EXPECT_EQ(XdgDirs::dataHome(lookup), c.data) << c.name;
    EXPECT_EQ(XdgDirs::cacheHome(lookup), c.cache) << c.name;
    EXPECT_EQ(XdgDirs::configHome(lookup), c.config) << c.name;
  }
}

TEST(XdgDirs, ApplicationFoldersAreInsideTheBaseFolders) {
  auto lookup = lookupOf({{"HOME", "/nonexistent/u"}, {"XDG_DATA_HOME", "/nonexistent/d"}});
  EXPECT_EQ(XdgDirs::applicationDataFolder(lookup), "/nonexistent/d/thekestrune");
  EXPECT_EQ(XdgDirs::applicationCacheFolder(lookup), "/nonexistent/u/.cache/thekestrune");
  EXPECT_EQ(XdgDirs::applicationConfigFolder(lookup), "/nonexistent/u/.config/thekestrune");

  // An unknown base must not turn into a folder relative to the working directory.
  auto nowhere = lookupOf({});
  // Empty, rather than a bare program folder that would land in the working directory.
  EXPECT_TRUE(XdgDirs::applicationDataFolder(nowhere).empty());
  EXPECT_TRUE(XdgDirs::applicationCacheFolder(nowhere).empty());
  EXPECT_TRUE(XdgDirs::applicationConfigFolder(nowhere).empty());
}

TEST(XdgDirs, ResolvesSymbolicLinksOfExistingFolders) {
  testing::TempDir dir;
  // canonical resolves the temporary folder too, in case it is itself reached through a link, so
  // the expected paths compare equal.
  auto real = std::filesystem::canonical(dir.path()) / "real";
  std::filesystem::create_directories(real / ".config");
  // home points at real, and config-link points at real/.config.
  std::filesystem::create_directory_symlink(real, dir.path() / "home");
  std::filesystem::create_directory_symlink(real / ".config", dir.path() / "config-link");

  auto viaHome = lookupOf({{"HOME", (dir.path() / "home").string()}});
  // HOME leads through the link to real/.config, and the result is the resolved path.
  EXPECT_EQ(XdgDirs::configHome(viaHome), real / ".config");
  auto viaVariable = lookupOf({{"HOME", "/nonexistent/u"}, {"XDG_CONFIG_HOME", (dir.path() / "config-link").string()}});
  EXPECT_EQ(XdgDirs::configHome(viaVariable), real / ".config");
  // A folder that does not exist yet keeps the path it was given.
  EXPECT_EQ(XdgDirs::cacheHome(viaHome), dir.path() / "home" / ".cache");
}

// Uses the real environment and account, so the test skips on a machine with no home folder.
TEST(XdgDirs, LiveLookupGivesAbsoluteFolders) {
  auto config = XdgDirs::configHome();
  if (config.empty()) GTEST_SKIP() << "this machine has no home folder";
  EXPECT_TRUE(config.is_absolute());
  EXPECT_EQ(XdgDirs::applicationConfigFolder().filename(), "thekestrune");
}

}  // namespace
}  // namespace kestrune
