/*
 * Tests L10n. format fills "%@" text and "%ld"/"%lld" integer placeholders in order, groups digits
 * by the current locale, and leaves every other percent sequence and every mismatched placeholder
 * as written. string, plural and formatted look texts up in per-table gettext catalogues and fall
 * back to the English key. Locales are set with ThreadLocale and tests skip when one is not
 * installed. The last test compiles a real catalogue with msgfmt and binds it only for its
 * lookups.
 */
#include "platform/l10n.hpp"

#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>

#include <climits>
#include <cstdint>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"
#include "support/thread_locale.hpp"

namespace kestrune {
namespace {

using testing::ThreadLocale;

struct FormatCase {
  const char* name;
  std::string pattern;
  std::vector<L10n::Arg> args;
  std::string expected;
};

// format takes an initializer list, so the vector is spread by its size. Any size above 3 is cut
// to 3, and no table row passes more than 2.
std::string formatWith(const std::string& pattern, const std::vector<L10n::Arg>& args) {
  switch (args.size()) {
    case 0:
      return L10n::format(pattern, {});
    case 1:
      return L10n::format(pattern, {args[0]});
    case 2:
      return L10n::format(pattern, {args[0], args[1]});
    default:
      return L10n::format(pattern, {args[0], args[1], args[2]});
  }
}

TEST(L10nFormat, ReplacesPlaceholdersInArgumentOrder) {
  // The "C" locale groups no digits, so integers in the table come out plain.
  ThreadLocale plain("C");
  ASSERT_TRUE(plain.active());
  using S = std::string;
  using I = std::int64_t;
  // Only "%@", "%ld" and "%lld" are placeholders. "%%" becomes one percent and takes no argument,
  // a lone or trailing percent stays, and "%d", "%x" or positional "%1$@" are copied unchanged.
  // Inserted arguments are not scanned again, so a text argument "%ld" stays literal.
  const FormatCase cases[] = {
      {"text then integer", "%@ has %ld files", {S("Card"), I(3)}, "Card has 3 files"},
      {"long long", "%lld bytes", {I(1234567)}, "1234567 bytes"},
      {"two texts", "%@ · SN %@", {S("EOS"), S("123")}, "EOS · SN 123"},
      {"percent sign", "100%% done", {}, "100% done"},
      {"percent sign needs no argument", "%%%@", {S("x")}, "%x"},
      {"escaped placeholder", "%%@", {S("x")}, "%@"},
      {"negative", "%ld", {I(-42)}, "-42"},
      {"most negative", "%lld", {I(INT64_MIN)}, "-9223372036854775808"},
      {"largest", "%lld", {I(INT64_MAX)}, "9223372036854775807"},
      {"other conversions kept", "%d %s %x %05d %1$@", {S("a"), I(1)}, "%d %s %x %05d %1$@"},
      {"lone l kept", "%l %lx", {I(1)}, "%l %lx"},
      {"lone percent kept", "50% off", {}, "50% off"},
      {"trailing percent", "100%", {I(1)}, "100%"},
      {"only a percent", "%", {}, "%"},
      {"empty", "", {S("x")}, ""},
      {"missing argument", "%@ of %@", {S("1 GB")}, "1 GB of %@"},
      {"no arguments", "%@ and %ld", {}, "%@ and %ld"},
      {"extra arguments ignored", "%@", {S("a"), S("b")}, "a"},
      {"text given for integer", "%ld files", {S("3")}, "%ld files"},
      {"integer given for text", "%@ files", {I(3)}, "%@ files"},
      // The mismatched argument still belongs to its own placeholder.
      {"mismatch keeps later positions", "%@ and %ld", {I(1), I(2)}, "%@ and 2"},
      {"arguments not expanded again", "%@ %ld", {S("%ld"), I(5)}, "%ld 5"},
      {"unicode passes through", "«%@» – %ld", {S("Ünïcødé")}, "«Ünïcødé» – %ld"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatWith(c.pattern, c.args), c.expected) << c.name;
  }
}

struct GroupingCase {
  std::int64_t value;
  const char* expected;
};

TEST(L10nFormat, GroupsIntegersWithTheCurrentLocale) {
  {
    ThreadLocale plain("C");
    ASSERT_TRUE(plain.active());
    // Even seven digits get no separator under "C".
    EXPECT_EQ(L10n::format("%ld", {std::int64_t{1234567}}), "1234567");
  }

  ThreadLocale us("en_US.UTF-8");
  // The test is skipped rather than failed when the locale is missing, because grouping cannot
  // then be checked.
  if (!us.active()) GTEST_SKIP() << "en_US.UTF-8 is not installed on this machine";
  // INT64_MIN, whose magnitude exceeds INT64_MAX, must still get every group separator.
  const GroupingCase cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {-1000, "-1,000"},
      {1234567, "1,234,567"},
      {-999999, "-999,999"},
      {INT64_MIN, "-9,223,372,036,854,775,808"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(L10n::format("%lld", {c.value}), c.expected) << c.value;
  }
  // Each placeholder is grouped on its own: 1500 and 20000 give "1,500" and "20,000".
  EXPECT_EQ(L10n::format("%ld of %ld files", {std::int64_t{1500}, std::int64_t{20000}}), "1,500 of 20,000 files");
}

TEST(L10nFormat, UsesTheSeparatorOfTheLocale) {
  ThreadLocale de("de_DE.UTF-8");
  if (!de.active()) GTEST_SKIP() << "de_DE.UTF-8 is not installed on this machine";
  // The separator comes from the locale: under de_DE, 1234567 gives "1.234.567".
  EXPECT_EQ(L10n::format("%ld", {std::int64_t{1234567}}), "1.234.567");
}

TEST(L10nLookup, UntranslatedTextsFallBackToEnglish) {
  // A key that no table has comes back as given, whichever table is asked.
  for (auto table : {L10n::Table::localizable, L10n::Table::model, L10n::Table::guide}) {
    EXPECT_EQ(L10n::string("A text no catalogue has", table), "A text no catalogue has");
  }
  // The empty key would find a catalogue's header in gettext.
  EXPECT_EQ(L10n::string(""), "");
  // formatted looks the pattern up in the given table and then fills it as format does; with no
  // translation, the English pattern is filled.
  EXPECT_EQ(L10n::formatted("Saved %ld photos to %@.", L10n::Table::model, {std::int64_t{2}, std::string("Pictures")}),
            "Saved 2 photos to Pictures.");
}

TEST(L10nLookup, PluralChoosesTheSingularOnlyForOne) {
  struct Case {
    std::int64_t count;
    const char* expected;
  };
  // The singular is chosen only for exactly 1; 0, negatives and INT64_MAX all take the plural.
  const Case cases[] = {
      {0, "%ld files"}, {1, "%ld file"}, {2, "%ld files"}, {-1, "%ld files"}, {INT64_MAX, "%ld files"}};
  for (const auto& c : cases) {
    EXPECT_EQ(L10n::plural("%ld file", "%ld files", c.count, L10n::Table::model), c.expected) << c.count;
  }
}

// The locale folder must be an absolute path.
TEST(L10nLookup, LocaleFolderIsAbsolute) { EXPECT_EQ(L10n::localeFolder().front(), '/'); }

// A real catalogue, compiled here, shows that the tables are looked up at all.
TEST(L10nLookup, FindsATranslationInABoundCatalogue) {
  // A non-empty LANGUAGE changes which catalogue gettext picks, so the test skips rather than
  // report a false failure.
  if (const char* language = ::getenv("LANGUAGE"); language && *language) {
    GTEST_SKIP() << "LANGUAGE overrides the locale's catalogue";
  }
  // msgfmt compiles the ".po" text into a ".mo" catalogue; without it there is nothing to bind.
  if (std::system("command -v msgfmt >/dev/null 2>&1") != 0) GTEST_SKIP() << "msgfmt is not installed";

  testing::TempDir dir;
  // gettext looks for a catalogue of the en_US locale at <folder>/en_US/LC_MESSAGES/<domain>.mo.
  auto messages = dir.path() / "en_US" / "LC_MESSAGES";
  std::filesystem::create_directories(messages);
  {
    std::ofstream po(dir.path() / "Localizable.po");
    // The header entry, with an empty msgid, declares UTF-8 and the two-form rule n != 1. The
    // trailing mark shows that a text came from this catalogue.
    po << "msgid \"\"\n"
          "msgstr \"\"\n"
          "\"Content-Type: text/plain; charset=UTF-8\\n\"\n"
          "\"Plural-Forms: nplurals=2; plural=(n != 1);\\n\"\n\n"
          "msgid \"Cancel\"\n"
          "msgstr \"Cancel ✓\"\n\n"
          "msgid \"%ld file\"\n"
          "msgid_plural \"%ld files\"\n"
          "msgstr[0] \"%ld file ✓\"\n"
          "msgstr[1] \"%ld files ✓\"\n";
  }
  std::string command =
      "msgfmt -o '" + (messages / "Localizable.mo").string() + "' '" + (dir.path() / "Localizable.po").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);

  ThreadLocale us("en_US.UTF-8");
  if (!us.active()) GTEST_SKIP() << "en_US.UTF-8 is not installed on this machine";
  // All results are read before the binding is restored to localeFolder, and the checks come
  // after, so the restore happens whatever the results.
  L10n::bindForTesting(dir.path().string());
  std::string translated = L10n::string("Cancel");
  // Only the "Localizable" catalogue exists, so a lookup in the model table falls back to the key.
  std::string untranslatedTable = L10n::string("Cancel", L10n::Table::model);
  std::string one = L10n::plural("%ld file", "%ld files", 1);
  std::string many = L10n::plural("%ld file", "%ld files", 7);
  // With a catalogue bound, the empty key must still give an empty text, not the catalogue header.
  std::string header = L10n::string("");
  L10n::bindForTesting(L10n::localeFolder());

  EXPECT_EQ(translated, "Cancel ✓");
  EXPECT_EQ(untranslatedTable, "Cancel");
  EXPECT_EQ(one, "%ld file ✓");
  EXPECT_EQ(many, "%ld files ✓");
  EXPECT_EQ(header, "");
}

}  // namespace
}  // namespace kestrune
