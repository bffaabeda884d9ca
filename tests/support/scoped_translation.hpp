#pragma once
// A translation of one string table in force for the life of the object: the entries are
// compiled with msgfmt into a private locale folder, the thread switches to en_US.UTF-8 and the
// tables are bound to that folder; afterwards the tables are bound back and the thread's locale
// restored. Machines without msgfmt or the locale cannot do this; the test then skips.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/l10n.hpp"
#include "support/temp_dir.hpp"
#include "support/thread_locale.hpp"

namespace kestrune::testing {

class ScopedTranslation {
 public:
  using Entries = std::vector<std::pair<std::string, std::string>>;  // English, translation

  ScopedTranslation(L10n::Table table, const Entries& entries);
  ~ScopedTranslation();
  ScopedTranslation(const ScopedTranslation&) = delete;
  ScopedTranslation& operator=(const ScopedTranslation&) = delete;

  // Empty while the translation is in force; otherwise why it is not, for GTEST_SKIP. A
  // catalogue msgfmt refuses is the test's own fault and also fails the test.
  const std::string& unavailable() const { return unavailable_; }

 private:
  TempDir dir_;
  std::string unavailable_;
  std::optional<ThreadLocale> locale_;
  bool bound_ = false;
};

}  // namespace kestrune::testing
