/*
 * Checks the update policy's rules as executable cases: which build numbers get an installer
 * address, that an archive is accepted only at its own build's exact address, the fixed feed
 * address, and when a bundle of settings counts as a strict signing configuration. strictBundle
 * builds the one configuration expected to pass. Each negative case copies it and applies a single
 * change, so a failure points at exactly one setting. The last test checks that the base64 reader
 * used for keys accepts only canonical standard spellings, and that encoding gives back each
 * accepted text unchanged.
 */
#include "shell/app_update_policy.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "shell/update_signature.hpp"

namespace kestrune {
namespace {

using P = AppUpdatePolicy;

// A key that passes: 32 bytes 1, 2, …, 32.
std::string validKey() {
  // Bytes 1 to 32 give the required length with no zero byte. Thirty-two bytes encode to 44
  // characters ending in a single '=', which the padding and canonical-form cases below cut into.
  Bytes bytes;
  for (int i = 1; i <= 32; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
  return UpdateSignature::encodeBase64(bytes);
}

// The starting bundle for every signing case: the shipped feed address, the valid key, both
// signing flags true and a floating expiry of 0.0.
UpdateBundleSettings strictBundle() {
  return {{std::string(P::kFeedURLKey), P::feedURL()},
          {std::string(P::kPublicKeyKey), validKey()},
          {std::string(P::kRequireSignedFeedKey), true},
          {std::string(P::kVerifyBeforeExtractionKey), true},
          {std::string(P::kFailureExpiryKey), 0.0}};
}

TEST(AppUpdatePolicy, InstallerAddressesExistOnlyForPlainBuildNumbers) {
  const std::string prefix = "https://www.ambervale.com/wp-json/ambervale-apps/v1/apps/the-kestrune/releases/";
  struct Case {
    std::string build;
    std::optional<std::string> expected;
  };
  // The accepted builds have no leading zero, sign, space or fraction, and the ten-digit
  // 1000000000 is refused while nine-digit 999999999 passes. That puts the length limit between
  // those two values.
  const std::vector<Case> cases = {
      {"12", prefix + "12/installer.tar.xz"},
      {"1", prefix + "1/installer.tar.xz"},
      {"999999999", prefix + "999999999/installer.tar.xz"},
      {"012", std::nullopt},
      {"0", std::nullopt},
      {"+12", std::nullopt},
      {"-12", std::nullopt},
      {"12a", std::nullopt},
      {"", std::nullopt},
      {" 12", std::nullopt},
      {"12 ", std::nullopt},
      {"1000000000", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"--12", std::nullopt},
      {"+-12", std::nullopt},
      {"1.2", std::nullopt},
  };
  for (const auto& c : cases) {
    // All cases share one EXPECT, so the trace is what names the failing build in the report.
    SCOPED_TRACE("build '" + c.build + "'");
    EXPECT_EQ(P::installerURL(c.build), c.expected);
  }
}

TEST(AppUpdatePolicy, AnArchiveIsPermittedOnlyAtExactlyItsBuildsInstallerAddress) {
  // Dereferencing is fine because the test above expects a plain number such as 57 to have an
  // address.
  const std::string exact = *P::installerURL("57");
  EXPECT_TRUE(P::permitsArchive(exact, "57"));
  // Each refused text differs from the exact address by one detail: a trailing slash, query,
  // fragment, host case, scheme or file extension. The comparison must therefore be on the exact
  // text, not on a loosely parsed address.
  const std::vector<std::optional<std::string>> refused = {
      std::nullopt,
      *P::installerURL("58"),
      exact + "/",
      exact + "?x=1",
      exact + "#top",
      "https://WWW.ambervale.com/wp-json/ambervale-apps/v1/apps/the-kestrune/releases/57/installer.tar.xz",
      "http://www.ambervale.com/wp-json/ambervale-apps/v1/apps/the-kestrune/releases/57/installer.tar.xz",
      "https://www.ambervale.com/wp-json/ambervale-apps/v1/apps/the-kestrune/releases/57/installer.dmg",
  };
  for (const auto& address : refused) {
    SCOPED_TRACE(address.value_or("(none)"));
    EXPECT_FALSE(P::permitsArchive(address, "57"));
  }
  // A build without an installer address permits nothing, not even its own would-be address.
  EXPECT_FALSE(
      P::permitsArchive("https://www.ambervale.com/wp-json/ambervale-apps/v1/apps/the-kestrune/releases/057/"
                        "installer.tar.xz",
                        "057"));
}

// The feed uses https, as do the installer addresses above; the http variant of it is refused in
// the signing test below.
TEST(AppUpdatePolicy, TheFeedLivesOnTheMakersHostOverHttps) {
  EXPECT_EQ(P::feedURL(), "https://www.ambervale.com/app-updates/the-kestrune/stable/appcast.xml");
}

TEST(AppUpdatePolicy, OnlyAStrictSigningConfigurationSwitchesUpdatesOn) {
  EXPECT_TRUE(P::hasSigningConfiguration(strictBundle()));

  Bytes zero(32, 0);
  Bytes short31(31, 7);
  Bytes long33(33, 7);
  const std::string key = validKey();
  struct Case {
    std::string name;
    std::function<void(UpdateBundleSettings&)> change;
  };
  // set and drop each return a change to one key, so every case differs from strictBundle in
  // exactly that setting.
  const auto set = [](std::string_view name, UpdateSettingValue value) {
    return [name, value](UpdateBundleSettings& b) { b[std::string(name)] = value; };
  };
  const auto drop = [](std::string_view name) {
    return [name](UpdateBundleSettings& b) { b.erase(std::string(name)); };
  };
  // Values are checked for type as well as content: the text "YES" for a flag and the text "0" for
  // the expiry are refused, even though they read like the accepted values.
  const std::vector<Case> cases = {
      {"feed address missing", drop(P::kFeedURLKey)},
      {"feed address with a trailing slash", set(P::kFeedURLKey, P::feedURL() + "/")},
      {"feed address over http", set(P::kFeedURLKey, std::string("http://www.ambervale.com/app-updates/the-kestrune/"
                                                                 "stable/appcast.xml"))},
      {"feed address not a text", set(P::kFeedURLKey, true)},
      {"key missing", drop(P::kPublicKeyKey)},
      {"key with a trailing line break", set(P::kPublicKeyKey, key + "\n")},
      {"key without its padding", set(P::kPublicKeyKey, key.substr(0, key.size() - 1))},
      {"key of 31 bytes", set(P::kPublicKeyKey, UpdateSignature::encodeBase64(short31))},
      {"key of 33 bytes", set(P::kPublicKeyKey, UpdateSignature::encodeBase64(long33))},
      {"key of 32 zero bytes", set(P::kPublicKeyKey, UpdateSignature::encodeBase64(zero))},
      // The last character carries two bits below the 32nd byte: set, it is not the canonical form.
      {"key not in canonical form", set(P::kPublicKeyKey, key.substr(0, 42) + "B=")},
      {"key in the url-safe alphabet", set(P::kPublicKeyKey, std::string(43, '_') + "=")},
      {"signed feed missing", drop(P::kRequireSignedFeedKey)},
      {"signed feed false", set(P::kRequireSignedFeedKey, false)},
      {"signed feed as a text", set(P::kRequireSignedFeedKey, std::string("YES"))},
      {"verification missing", drop(P::kVerifyBeforeExtractionKey)},
      {"verification false", set(P::kVerifyBeforeExtractionKey, false)},
      {"expiry missing", drop(P::kFailureExpiryKey)},
      {"expiry as a text", set(P::kFailureExpiryKey, std::string("0"))},
      {"expiry of 1", set(P::kFailureExpiryKey, 1.0)},
      {"expiry of whole-number 1", set(P::kFailureExpiryKey, std::int64_t{1})},
      {"expiry as a Boolean", set(P::kFailureExpiryKey, false)},
  };
  // A fresh strictBundle per case keeps one case's change from leaking into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bundle = strictBundle();
    c.change(bundle);
    EXPECT_FALSE(P::hasSigningConfiguration(bundle));
  }
  // The expiry passes as an integer 0 as well as 0.0, while integer 1 and false fail. The rule is
  // a numeric zero in either numeric type.
  auto whole = strictBundle();
  whole[std::string(P::kFailureExpiryKey)] = std::int64_t{0};
  EXPECT_TRUE(P::hasSigningConfiguration(whole));
}

TEST(AppUpdatePolicy, ABuildWithoutASigningKeyKeepsUpdatesOff) {
  // The build's own settings hold the shipped feed and flags but no key unless one was passed.
  const auto& bundle = P::mainBundle();
  // std::get throws when the stored type differs, so a feed that is not text, or a flag that is
  // not a Boolean, fails the test.
  EXPECT_EQ(std::get<std::string>(bundle.at(std::string(P::kFeedURLKey))), P::feedURL());
  EXPECT_TRUE(std::get<bool>(bundle.at(std::string(P::kRequireSignedFeedKey))));
  EXPECT_TRUE(std::get<bool>(bundle.at(std::string(P::kVerifyBeforeExtractionKey))));
  // Updates are on exactly when the shipped bundle carries a key, so this holds whether or not the
  // build was given one.
  EXPECT_EQ(P::hasSigningConfiguration(bundle), bundle.contains(P::kPublicKeyKey));
}

TEST(UpdateSignature, Base64IsReadOnlyInItsOneStandardSpelling) {
  struct Case {
    std::string text;
    std::optional<std::string> decoded;
  };
  // Accepted texts decode to the shown bytes. Refused texts are near misses: nonzero leftover
  // bits, an incomplete group, extra or misplaced padding, whitespace, or url-safe characters.
  const std::vector<Case> cases = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zh==", std::nullopt},  // leftover bits set
      {"Zm9=", std::nullopt},  // leftover bits set
      {"Zg=", std::nullopt},   // not a whole group
      {"Z===", std::nullopt},  // too much padding
      {"Zg==Zg==", std::nullopt},
      {"Z=g=", std::nullopt},
      {"Zm9v\n", std::nullopt},
      {"Zm 9v", std::nullopt},
      {"Zm-_", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    const auto decoded = UpdateSignature::decodeBase64(c.text);
    // An ASSERT ends the test at the first mismatch, so the dereferences below never run on an
    // empty result.
    ASSERT_EQ(decoded.has_value(), c.decoded.has_value());
    if (decoded) {
      EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.decoded);
      // Re-encoding reproduces the input only because the reader refuses every non-canonical
      // spelling of the same bytes.
      EXPECT_EQ(UpdateSignature::encodeBase64(*decoded), c.text);
    }
  }
}

}  // namespace
}  // namespace kestrune
