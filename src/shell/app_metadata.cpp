#include "shell/app_metadata.hpp"

#include <optional>
#include <string>

#include "platform/l10n.hpp"

#ifndef KESTRUNE_VERSION
// These defaults apply when the build defines nothing. An empty version or build has nothing left
// after trimming, so AppMetadata shows kUnknown for it.
#define KESTRUNE_VERSION ""
#endif
#ifndef KESTRUNE_BUILD_NUMBER
#define KESTRUNE_BUILD_NUMBER ""
#endif
#ifndef KESTRUNE_BUILD_YEAR
#define KESTRUNE_BUILD_YEAR 0
#endif

namespace kestrune {

namespace {

// The characters trimmed from both ends of every text value: space, tab, newline, carriage return,
// vertical tab and form feed.
constexpr std::string_view kWhiteSpace = " \t\n\r\v\f";

// A text value, trimmed, when it is a text and something is left of it.
std::optional<std::string> nonemptyString(const InfoDictionary& dictionary, std::string_view key) {
  const auto found = dictionary.find(key);
  if (found == dictionary.end()) return std::nullopt;
  // A value stored as a number or a Boolean reads as missing, just like an absent key.
  const auto* text = std::get_if<std::string>(&found->second);
  if (text == nullptr) return std::nullopt;
  // Example: "  1.2 \n" gives first = 2 and last = 4, so substr(2, 3) is "1.2". A text made only
  // of white space gives npos here and counts as missing.
  const auto first = text->find_first_not_of(kWhiteSpace);
  if (first == std::string::npos) return std::nullopt;
  const auto last = text->find_last_not_of(kWhiteSpace);
  return text->substr(first, last - first + 1);
}

}  // namespace

ApplicationInfo ApplicationInfo::current() {
  ApplicationInfo application;
  application.info.emplace(kNameKey, std::string(AppMetadata::kFallbackName));
  application.info.emplace(kVersionKey, std::string(KESTRUNE_VERSION));
  application.info.emplace(kBuildKey, std::string(KESTRUNE_BUILD_NUMBER));
  return application;
}

AppMetadata::AppMetadata(const InfoDictionary& infoDictionary, int copyrightYear) {
  // The display name wins over the name, and kFallbackName is used only when both are missing, not
  // text, or blank.
  name = nonemptyString(infoDictionary, ApplicationInfo::kDisplayNameKey)
             .or_else([&] { return nonemptyString(infoDictionary, ApplicationInfo::kNameKey); })
             .value_or(std::string(kFallbackName));
  version = nonemptyString(infoDictionary, ApplicationInfo::kVersionKey).value_or(std::string(kUnknown));
  build = nonemptyString(infoDictionary, ApplicationInfo::kBuildKey).value_or(std::string(kUnknown));
  copyrightLine = nonemptyString(infoDictionary, ApplicationInfo::kCopyrightKey)
                      .value_or("\u00A9 " + std::to_string(copyrightYear) + " Ambervale");
}

AppMetadata AppMetadata::fromApplication(const ApplicationInfo& application, int copyrightYear) {
  // This is a copy, so the caller's record is left unchanged.
  InfoDictionary merged = application.info;
  const auto localized = application.localizedInfo.find(ApplicationInfo::kCopyrightKey);
  if (localized != application.localizedInfo.end() && std::holds_alternative<std::string>(localized->second)) {
    merged.insert_or_assign(std::string(ApplicationInfo::kCopyrightKey), localized->second);
  }
  return AppMetadata(merged, copyrightYear);
}

// The year is the build-time macro, which defaults to 0 when the build does not set it.
AppMetadata AppMetadata::current() { return fromApplication(ApplicationInfo::current(), KESTRUNE_BUILD_YEAR); }

std::string AppMetadata::versionAndBuild() const {
  const auto shown = [](const std::string& part) {
    // The comparison is with the untranslated kUnknown. A record whose version literally reads
    // "Unknown" is therefore translated as well.
    return part == kUnknown ? L10n::string(kUnknown, L10n::Table::model) : part;
  };
  // The two %@ placeholders are filled in order: the version first, then the build.
  return L10n::formatted("Version %@ (Build %@)", L10n::Table::model, {shown(version), shown(build)});
}

}  // namespace kestrune
