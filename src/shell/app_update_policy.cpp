/*
 * Decides from a map of typed settings whether updates may be switched on, and which installer
 * address a build may use. mainBundle compiles the build's values into that map once, and
 * hasSigningConfiguration accepts the map only when each expected setting holds the exact kind and
 * value required. installerURL derives the one installer address for a build number, and
 * permitsArchive compares an offered address against it.
 */
#include "shell/app_update_policy.hpp"

#include <charconv>

#include "shell/update_signature.hpp"

#ifndef KESTRUNE_UPDATE_FEED_URL
// Each setting has a fallback for when the build defines none; these values reach the program only
// through mainBundle.
#define KESTRUNE_UPDATE_FEED_URL ""
#endif
#ifndef KESTRUNE_UPDATE_PUBLIC_KEY
#define KESTRUNE_UPDATE_PUBLIC_KEY ""
#endif
#ifndef KESTRUNE_UPDATE_REQUIRE_SIGNED_FEED
#define KESTRUNE_UPDATE_REQUIRE_SIGNED_FEED 0
#endif
#ifndef KESTRUNE_UPDATE_VERIFY_BEFORE_EXTRACTION
#define KESTRUNE_UPDATE_VERIFY_BEFORE_EXTRACTION 0
#endif
#ifndef KESTRUNE_UPDATE_FAILURE_EXPIRY
#define KESTRUNE_UPDATE_FAILURE_EXPIRY 1
#endif

namespace kestrune {

namespace {

template <class Kind>
const Kind* setting(const UpdateBundleSettings& bundle, std::string_view key) {
  // Gives null when the key is missing or holds another kind, so a flag stored as a number yields
  // null for setting<bool>. The map's transparent comparator lets a string_view key be looked up
  // without building a string.
  const auto found = bundle.find(key);
  if (found == bundle.end()) return nullptr;
  return std::get_if<Kind>(&found->second);
}

}  // namespace

const std::string& AppUpdatePolicy::feedURL() {
  static const std::string url = "https://" + std::string(kHost) + "/app-updates/the-kestrune/stable/appcast.xml";
  return url;
}

bool AppUpdatePolicy::hasSigningConfiguration(const UpdateBundleSettings& bundle) {
  const auto* feed = setting<std::string>(bundle, kFeedURLKey);
  if (!feed || *feed != feedURL()) return false;
  const auto* key = setting<std::string>(bundle, kPublicKeyKey);
  if (!key || !UpdateSignature::parsePublicKey(*key)) return false;
  const auto* signedFeed = setting<bool>(bundle, kRequireSignedFeedKey);
  if (!signedFeed || !*signedFeed) return false;
  const auto* verify = setting<bool>(bundle, kVerifyBeforeExtractionKey);
  if (!verify || !*verify) return false;
  // The expiry may be either numeric kind, so it is looked up directly rather than through
  // setting.
  const auto found = bundle.find(kFailureExpiryKey);
  if (found == bundle.end()) return false;
  // A number of either kind; its value read as a double must be exactly 0.
  if (const auto* whole = std::get_if<std::int64_t>(&found->second)) return static_cast<double>(*whole) == 0.0;
  if (const auto* real = std::get_if<double>(&found->second)) return *real == 0.0;
  return false;
}

std::optional<std::string> AppUpdatePolicy::installerURL(std::string_view build) {
  // An optional sign, then decimal digits only, then the value in range and written exactly as
  // its own decimal text: together, 1 to 9 digits with no leading zero.
  std::string_view digits = build;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  // from_chars accepts no leading sign, which is why the sign is stripped above. A value too large
  // for the type reports an error and yields nothing.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (negative) value = -value;
  if (value < 1 || value > 999'999'999) return std::nullopt;
  // Rejects any text that is not the number's own decimal form: "42" passes, while "042" and "+42"
  // both parse to 42, print as "42" and fail here.
  if (std::to_string(value) != build) return std::nullopt;
  return "https://" + std::string(kHost) + "/wp-json/ambervale-apps/v1/apps/the-kestrune/releases/" +
         std::string(build) + "/installer.tar.xz";
}

bool AppUpdatePolicy::permitsArchive(const std::optional<std::string>& address, std::string_view build) {
  const auto installer = installerURL(build);
  if (!installer || !address) return false;
  // The comparison is exact, letter case included.
  return *address == *installer;
}

const UpdateBundleSettings& AppUpdatePolicy::mainBundle() {
  static const UpdateBundleSettings bundle = [] {
    UpdateBundleSettings settings;
    settings.emplace(std::string(kFeedURLKey), std::string(KESTRUNE_UPDATE_FEED_URL));
    // An empty key is left out altogether: this build then simply has no signing key.
    if (const std::string key = KESTRUNE_UPDATE_PUBLIC_KEY; !key.empty()) {
      settings.emplace(std::string(kPublicKeyKey), key);
    }
    settings.emplace(std::string(kRequireSignedFeedKey), KESTRUNE_UPDATE_REQUIRE_SIGNED_FEED != 0);
    settings.emplace(std::string(kVerifyBeforeExtractionKey), KESTRUNE_UPDATE_VERIFY_BEFORE_EXTRACTION != 0);
    settings.emplace(std::string(kFailureExpiryKey), static_cast<double>(KESTRUNE_UPDATE_FAILURE_EXPIRY));
    return settings;
  }();
  return bundle;
}

}  // namespace kestrune
