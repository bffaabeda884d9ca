#include "platform/l10n.hpp"

#include <langinfo.h>
#include <libintl.h>

#include <array>
#include <climits>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/utf8.hpp"

// The build sets this to the install prefix's locale folder; the fallback matches CMake's
// default prefix.
#ifndef KESTRUNE_INSTALL_LOCALEDIR
#define KESTRUNE_INSTALL_LOCALEDIR "/usr/local/share/locale"
#endif

namespace kestrune {

namespace {

constexpr std::array<const char*, 3> domainNames = {"Localizable", "Model", "Guide"};

const char* domainName(L10n::Table table) {
  switch (table) {
    case L10n::Table::localizable:
      return domainNames[0];
    case L10n::Table::model:
      return domainNames[1];
    case L10n::Table::guide:
      return domainNames[2];
  }
  return domainNames[0];
}

void bindAll(const std::string& folder) {
  for (const char* domain : domainNames) {
    ::bindtextdomain(domain, folder.c_str());
    // Callers hand the texts to a UTF-8 interface whatever the locale's own codeset is.
    ::bind_textdomain_codeset(domain, "UTF-8");
  }
}

std::once_flag boundOnce;

void ensureBound() {
  std::call_once(boundOnce, [] { bindAll(L10n::localeFolder()); });
}

// Digits of the value with the current locale's thousands separator. nl_langinfo follows both
// setlocale and a thread's uselocale, and hands out the locale's own data without the shared
// buffer of localeconv.
std::string groupedInteger(std::int64_t value) {
  // The magnitude through unsigned arithmetic, so that the most negative value has one.
  std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  std::string digits = std::to_string(magnitude);

  const char* separatorText = ::nl_langinfo(THOUSEP);
  const char* groupingText = ::nl_langinfo(GROUPING);
  std::string_view separator = separatorText ? separatorText : "";
  std::string_view grouping = groupingText ? groupingText : "";
  // A separator in a codeset other than UTF-8 would corrupt the text; such a number is shown
  // ungrouped rather than garbled.
  if (!isValidUTF8(separator)) separator = {};

  std::string out;
  if (value < 0) out.push_back('-');
  if (separator.empty() || grouping.empty()) return out + digits;

  // Split from the right: each grouping byte is the size of the next group leftwards, the last
  // size repeats, and CHAR_MAX (or a size that is not positive) ends grouping.
  std::string reversed;
  std::size_t remaining = digits.size();
  std::size_t index = 0;
  int size = grouping[0];
  std::string reversedSeparator(separator.rbegin(), separator.rend());
  while (remaining > 0) {
    if (size <= 0 || size == CHAR_MAX || static_cast<std::size_t>(size) >= remaining) {
      reversed.append(digits.rbegin() + static_cast<std::ptrdiff_t>(digits.size() - remaining), digits.rend());
      break;
    }
    auto start = digits.rbegin() + static_cast<std::ptrdiff_t>(digits.size() - remaining);
    reversed.append(start, start + size);
    reversed.append(reversedSeparator);
    remaining -= static_cast<std::size_t>(size);
    if (index + 1 < grouping.size()) size = grouping[++index];
  }
  out.append(reversed.rbegin(), reversed.rend());
  return out;
}

}  // namespace

std::string L10n::localeFolder() {
  std::error_code error;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error && executable.is_absolute()) {
    std::filesystem::path beside = (executable.parent_path() / ".." / "share" / "locale").lexically_normal();
    if (std::filesystem::is_directory(beside, error)) return beside.string();
  }
  return KESTRUNE_INSTALL_LOCALEDIR;
}

void L10n::bindForTesting(const std::string& folder) {
  ensureBound();  // so that the one-time binding cannot come later and undo this one
  bindAll(folder);
}

std::string L10n::string(std::string_view english, Table table) {
  // gettext maps the empty msgid to the catalogue's header, which is never a user text.
  if (english.empty()) return {};
  ensureBound();
  std::string key(english);
  return ::dgettext(domainName(table), key.c_str());
}

std::string L10n::plural(std::string_view singular, std::string_view pluralForm, std::int64_t count, Table table) {
  ensureBound();
  std::string one(singular);
  std::string other(pluralForm);
  // dngettext takes an unsigned count; a negative one must not alias 1 or a small number.
  unsigned long n = count == 1 ? 1UL : count < 0 ? ULONG_MAX : static_cast<unsigned long>(count);
  // As in string(): the empty msgid would find the catalogue's header.
  if (one.empty()) return n == 1 ? std::string() : other;
  return ::dngettext(domainName(table), one.c_str(), other.c_str(), n);
}

std::string L10n::format(std::string_view pattern, std::initializer_list<Arg> args) {
  std::string out;
  out.reserve(pattern.size());
  auto next = args.begin();
  std::size_t i = 0;
  while (i < pattern.size()) {
    char c = pattern[i];
    if (c != '%') {
      out.push_back(c);
      ++i;
      continue;
    }
    std::string_view rest = pattern.substr(i + 1);
    if (rest.starts_with('%')) {
      out.push_back('%');
      i += 2;
      continue;
    }
    std::size_t length = rest.starts_with('@') ? 2 : rest.starts_with("lld") ? 4 : rest.starts_with("ld") ? 3 : 0;
    if (length == 0) {  // not one of ours: kept as written
      out.push_back('%');
      ++i;
      continue;
    }
    bool wantsText = length == 2;
    // Each placeholder owns the argument in its position, so a mismatched one does not shift
    // the arguments of the placeholders after it.
    const Arg* arg = next != args.end() ? next++ : nullptr;
    if (arg && wantsText && std::holds_alternative<std::string>(*arg)) {
      out.append(std::get<std::string>(*arg));
    } else if (arg && !wantsText && std::holds_alternative<std::int64_t>(*arg)) {
      out.append(groupedInteger(std::get<std::int64_t>(*arg)));
    } else {
      out.append(pattern.substr(i, length));
    }
    i += length;
  }
  return out;
}

std::string L10n::formatted(std::string_view english, Table table, std::initializer_list<Arg> args) {
  return format(string(english, table), args);
}

}  // namespace kestrune
