#pragma once
// The application's own rules around its updates: where the feed lives, which installer address
// a build may come from, and whether this build is configured strictly enough for updates to be
// switched on at all. Pure: it reads the build's update settings and builds addresses.
//
// The update settings are compiled into the program from the build's configuration (CMake cache
// variables KESTRUNE_UPDATE_FEED_URL, KESTRUNE_UPDATE_PUBLIC_KEY,
// KESTRUNE_UPDATE_REQUIRE_SIGNED_FEED, KESTRUNE_UPDATE_VERIFY_BEFORE_EXTRACTION and
// KESTRUNE_UPDATE_FAILURE_EXPIRY); nothing is read from the environment or from files. A
// release build passes its public signing key; without one, updates stay off.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "shell/kestrune_external_link.hpp"

namespace kestrune {

// One update setting as the build states it. The kinds are kept apart: a Boolean written as a
// text, or a number written as a text, does not pass.
using UpdateSettingValue = std::variant<std::string, bool, std::int64_t, double>;
using UpdateBundleSettings = std::map<std::string, UpdateSettingValue, std::less<>>;

class AppUpdatePolicy {
 public:
  AppUpdatePolicy() = delete;

  // The maker's web host, the same for the feed and the installers.
  static constexpr std::string_view kHost = KestruneExternalLink::kWebHost;

  // The setting names, by role.
  static constexpr std::string_view kFeedURLKey = "updates.feedURL";
  static constexpr std::string_view kPublicKeyKey = "updates.publicEd25519Key";
  static constexpr std::string_view kRequireSignedFeedKey = "updates.requireSignedFeed";
  static constexpr std::string_view kVerifyBeforeExtractionKey = "updates.verifyBeforeExtraction";
  static constexpr std::string_view kFailureExpiryKey = "updates.signedFeedFailureExpiry";

  // "https://" + host + "/app-updates/the-kestrune/stable/appcast.xml".
  static const std::string& feedURL();

  // True only when every setting is present, of its kind and has its required value: the feed
  // address equal to feedURL(), a canonical base64 Ed25519 public key (32 bytes, not all zero),
  // a signed feed and verification before extraction both required, and a failure expiry of 0.
  static bool hasSigningConfiguration(const UpdateBundleSettings& bundle);

  // The installer address of a build written as 1 to 9 decimal digits without a leading zero;
  // nothing for any other text.
  static std::optional<std::string> installerURL(std::string_view build);

  // Whether `address` is exactly the installer address of `build`, character for character.
  static bool permitsArchive(const std::optional<std::string>& address, std::string_view build);

  // The settings compiled into this program.
  static const UpdateBundleSettings& mainBundle();
};

}  // namespace kestrune
