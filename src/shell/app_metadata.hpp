#pragma once
// The application's name, version, build and copyright line as the About window, the guide and
// the update settings show them. They come from the information record compiled into the
// program; every field has a fixed fallback, so a damaged or partial record never leaves a blank.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

namespace kestrune {

// One value of the information record. Only texts are used; the other kinds stand for a value
// stored with the wrong type (a build number written as a number reads as missing).
using InfoValue = std::variant<std::string, std::int64_t, bool>;
using InfoDictionary = std::map<std::string, InfoValue, std::less<>>;

// What the program knows about itself: its information record, and the translated entries of
// it for the user's language (of which only the copyright is used).
struct ApplicationInfo {
  static constexpr std::string_view kDisplayNameKey = "displayName";
  static constexpr std::string_view kNameKey = "name";
  static constexpr std::string_view kVersionKey = "version";
  static constexpr std::string_view kBuildKey = "build";
  static constexpr std::string_view kCopyrightKey = "copyright";

  InfoDictionary info;
  InfoDictionary localizedInfo;

  // The record of this build: the product name, the project version and the build number.
  static ApplicationInfo current();
};

struct AppMetadata {
  static constexpr std::string_view kFallbackName = "The Kestrune";
  static constexpr std::string_view kUnknown = "Unknown";

  std::string name;
  std::string version;
  std::string build;
  std::string copyrightLine;

  // Fields from the record, trimmed; the copyright line, when the record has none, is
  // "© YEAR Ambervale" with the given year.
  AppMetadata(const InfoDictionary& infoDictionary, int copyrightYear);

  // The record with a translated copyright laid over it (a translated copyright that is only
  // white space still replaces the original, and the line is then synthesised).
  static AppMetadata fromApplication(const ApplicationInfo& application, int copyrightYear);

  // This program, with the year it was built as the copyright year, so that the line does not
  // change with the clock of the machine it runs on.
  static AppMetadata current();

  // "Version 1.2 (Build 34)" in the user's language; an unknown part shows the translated
  // "Unknown".
  std::string versionAndBuild() const;

  friend bool operator==(const AppMetadata&, const AppMetadata&) = default;
};

}  // namespace kestrune
