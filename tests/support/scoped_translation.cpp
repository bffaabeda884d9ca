/*
 * Builds a one-off gettext catalogue for a test. The constructor checks its preconditions in
 * order, writes a .po source into a temporary folder, compiles it with msgfmt into
 * en_US/LC_MESSAGES, switches the thread to en_US.UTF-8, and only then rebinds the tables. Every
 * early return leaves unavailable_ set and bound_ false, so the destructor restores the binding
 * only when the constructor reached its last step.
 */
#include "support/scoped_translation.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kestrune::testing {

namespace {

// Gives the catalogue domain for a table; the name is used for both the .po source and the
// compiled .mo file. The trailing return covers values outside the listed enumerators.
const char* domainName(L10n::Table table) {
  switch (table) {
    case L10n::Table::localizable:
      return "Localizable";
    case L10n::Table::model:
      return "Model";
    case L10n::Table::guide:
      return "Guide";
  }
  return "Localizable";
}

// Quotes text as a PO string literal. Quotes and backslashes get a leading backslash, and a
// newline becomes the two characters backslash and n. For example, say "hi" becomes "say \"hi\"".
std::string poString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

ScopedTranslation::ScopedTranslation(L10n::Table table, const Entries& entries) {
  // A non-empty LANGUAGE takes precedence over the locale when gettext picks a catalogue, so
  // switching to en_US would change nothing.
  if (const char* language = std::getenv("LANGUAGE"); language && *language) {
    unavailable_ = "LANGUAGE overrides the locale's catalogue";
    return;
  }
  if (std::system("command -v msgfmt >/dev/null 2>&1") != 0) {
    unavailable_ = "msgfmt is not installed";
    return;
  }
  const std::string domain = domainName(table);
  const auto messages = dir_.path() / "en_US" / "LC_MESSAGES";
  std::filesystem::create_directories(messages);
  const auto source = dir_.path() / (domain + ".po");
  {
    std::ofstream po(source);
    // The empty msgid header entry declares UTF-8, so translations may hold non-ASCII text.
    po << "msgid \"\"\nmsgstr \"\"\n\"Content-Type: text/plain; charset=UTF-8\\n\"\n\n";
    for (const auto& [english, translation] : entries) {
      po << "msgid " << poString(english) << "\nmsgstr " << poString(translation) << "\n\n";
    }
  }
  // The output goes where a lookup for en_US finds it: <dir>/en_US/LC_MESSAGES/<domain>.mo.
  const std::string command = "msgfmt -o '" + (messages / (domain + ".mo")).string() + "' '" + source.string() + "'";
  if (std::system(command.c_str()) != 0) {
    ADD_FAILURE() << "msgfmt refused the catalogue";
    unavailable_ = "msgfmt failed";
    return;
  }
  locale_.emplace("en_US.UTF-8");
  if (!locale_->active()) {
    unavailable_ = "en_US.UTF-8 is not installed on this machine";
    return;
  }
  // Binding comes last, so bound_ is true only when every earlier step succeeded.
  L10n::bindForTesting(dir_.path().string());
  bound_ = true;
}

ScopedTranslation::~ScopedTranslation() {
  if (bound_) L10n::bindForTesting(L10n::localeFolder());
}

}  // namespace kestrune::testing
