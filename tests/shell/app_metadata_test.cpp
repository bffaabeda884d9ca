#include "shell/app_metadata.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/l10n.hpp"

namespace kestrune {
namespace {

using K = ApplicationInfo;

TEST(AppMetadata, FieldsComeTrimmedFromTheRecordWithFixedFallbacks) {
  struct Case {
    std::string name;
    InfoDictionary info;
    AppMetadata expected;
  };
  // Builds an expected value by starting from an empty record and then overwriting all four
  // compared fields, so the year passed here never reaches the comparison.
  const auto m = [](std::string n, std::string v, std::string b, std::string c) {
    AppMetadata metadata(InfoDictionary{}, 0);
    metadata.name = std::move(n);
    metadata.version = std::move(v);
    metadata.build = std::move(b);
    metadata.copyrightLine = std::move(c);
    return metadata;
  };
  const std::vector<Case> cases = {
      {"empty record", {}, m("The Kestrune", "Unknown", "Unknown", "\u00A9 2031 Ambervale")},
      {"display name only white space falls back to the name; values are trimmed",
       {{std::string(K::kDisplayNameKey), std::string(" \n\t ")},
        {std::string(K::kNameKey), std::string("  Kestrune Beta\n")},
        {std::string(K::kVersionKey), std::string(" 1.4.2 ")},
        {std::string(K::kBuildKey), std::string("\t87\n")},
        {std::string(K::kCopyrightKey), std::string("  \u00A9 2020 Someone  ")}},
       m("Kestrune Beta", "1.4.2", "87", "\u00A9 2020 Someone")},
      {"the display name wins over the name",
       {{std::string(K::kDisplayNameKey), std::string("Kestrune")}, {std::string(K::kNameKey), std::string("Other")}},
       m("Kestrune", "Unknown", "Unknown", "\u00A9 2031 Ambervale")},
      {"values of the wrong kind count as missing",
       {{std::string(K::kNameKey), true},
        {std::string(K::kVersionKey), std::int64_t{2}},
        {std::string(K::kBuildKey), std::int64_t{87}},
        {std::string(K::kCopyrightKey), std::int64_t{2020}}},
       m("The Kestrune", "Unknown", "Unknown", "\u00A9 2031 Ambervale")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AppMetadata(c.info, 2031), c.expected);
  }
}

TEST(AppMetadata, OnlyATranslatedCopyrightIsLaidOverTheRecord) {
  ApplicationInfo application;
  application.info = {{std::string(K::kDisplayNameKey), std::string("Kestrune")},
                      {std::string(K::kCopyrightKey), std::string("\u00A9 2020 Original")}};
  application.localizedInfo = {{std::string(K::kDisplayNameKey), std::string("Turmfalke")},
                               {std::string(K::kCopyrightKey), std::string("\u00A9 2020 \u00DCbersetzt")}};
  auto metadata = AppMetadata::fromApplication(application, 2031);
  EXPECT_EQ(metadata.name, "Kestrune");
  EXPECT_EQ(metadata.copyrightLine, "\u00A9 2020 \u00DCbersetzt");

  // A translated copyright of only white space still replaces the original; the line is then
  // made from the year.
  application.localizedInfo[std::string(K::kCopyrightKey)] = std::string("   ");
  EXPECT_EQ(AppMetadata::fromApplication(application, 2031).copyrightLine, "\u00A9 2031 Ambervale");
}

TEST(AppMetadata, ThisBuildReportsItsVersionAndTheYearItWasBuilt) {
  const auto metadata = AppMetadata::current();
  EXPECT_EQ(metadata.name, "The Kestrune");
  EXPECT_NE(metadata.version, "Unknown");
  EXPECT_NE(metadata.build, "Unknown");
  ASSERT_TRUE(metadata.copyrightLine.starts_with("\u00A9 20")) << metadata.copyrightLine;
  EXPECT_TRUE(metadata.copyrightLine.ends_with(" Ambervale")) << metadata.copyrightLine;
}

TEST(AppMetadata, VersionAndBuildShowsUnknownPartsTranslated) {
  AppMetadata metadata(InfoDictionary{}, 2031);
  EXPECT_EQ(metadata.versionAndBuild(), "Version Unknown (Build Unknown)");
  // A version that merely contains the fallback word is passed through as it is, not treated as
  // missing.
  metadata.version = "2.0 Unknown";
  metadata.build = "15";
  EXPECT_EQ(metadata.versionAndBuild(), "Version 2.0 Unknown (Build 15)");
}

// With no table entry, the key itself is the format: each %@ takes the next argument in order, and
// %% becomes one percent sign even when the argument list is empty.
TEST(L10nFallback, AKeyWithoutAnEntryIsFormattedAsItself) {
  EXPECT_EQ(L10n::formatted("No entry for %@ here", L10n::Table::localizable, {std::string("this")}),
            "No entry for this here");
  EXPECT_EQ(L10n::formatted("Version %@ (Build %@)", L10n::Table::model, {std::string("1"), std::string("2")}),
            "Version 1 (Build 2)");
  EXPECT_EQ(L10n::formatted("100%% read", L10n::Table::localizable, {}), "100% read")
      << "formatted even without arguments";
}

}  // namespace
}  // namespace kestrune
