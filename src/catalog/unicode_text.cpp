#include "catalog/unicode_text.hpp"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "platform/ascii_case.hpp"

namespace kestrune::unicode {

namespace {

icu::UnicodeString fromUTF8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string toUTF8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

const icu::Normalizer2* nfcInstance() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* instance = icu::Normalizer2::getNFCInstance(status);
  return U_SUCCESS(status) ? instance : nullptr;
}

icu::UnicodeString normalized(const icu::UnicodeString& text) {
  const icu::Normalizer2* normalizer = nfcInstance();
  if (normalizer == nullptr) return text;
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out = normalizer->normalize(text, status);
  return U_SUCCESS(status) ? out : text;
}

// The POSIX locale of a process that never chose one maps to a collation that orders all
// capitals before all small letters, which is not the order of names a person expects.
icu::Locale collationLocale() {
  const icu::Locale& current = icu::Locale::getDefault();
  const std::string_view name = current.getName();
  const std::string_view language = current.getLanguage();
  if (language.empty() || language == "c" || language == "posix" || name == "en_US_POSIX") {
    return icu::Locale::getRoot();
  }
  return current;
}

}  // namespace

bool isASCII(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::string lowercasedNFC(std::string_view text) {
  if (isASCII(text)) return asciiLowercased(text);
  icu::UnicodeString value = fromUTF8(text);
  value.toLower(icu::Locale::getRoot());
  return toUTF8(normalized(value));
}

std::string uppercased(std::string_view text) {
  if (isASCII(text)) return asciiUppercased(text);
  icu::UnicodeString value = fromUTF8(text);
  value.toUpper(icu::Locale::getRoot());
  return toUTF8(value);
}

std::string nfc(std::string_view text) {
  if (isASCII(text)) return std::string(text);
  return toUTF8(normalized(fromUTF8(text)));
}

// ICU's UTF-8 stepping macros are written in C.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
namespace {

// The next code point of the text from `at`, with `at` moved past it; a bad sequence reads as a
// negative value, which is never white space.
UChar32 nextCodePoint(const std::uint8_t* bytes, std::int32_t& at, std::int32_t length) {
  UChar32 c = 0;
  U8_NEXT(bytes, at, length, c);
  return c;
}

}  // namespace

std::vector<std::string_view> whitespaceSeparated(std::string_view text) {
  std::vector<std::string_view> pieces;
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return pieces;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t at = 0;
  std::int32_t pieceStart = -1;
  while (at < length) {
    const std::int32_t start = at;
    const UChar32 c = nextCodePoint(bytes, at, length);
    const bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space && pieceStart >= 0) {
      pieces.push_back(text.substr(static_cast<std::size_t>(pieceStart), static_cast<std::size_t>(start - pieceStart)));
      pieceStart = -1;
    } else if (!space && pieceStart < 0) {
      pieceStart = start;
    }
  }
  if (pieceStart >= 0) pieces.push_back(text.substr(static_cast<std::size_t>(pieceStart)));
  return pieces;
}

std::string_view trimmed(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t start = 0;
  while (start < length) {
    std::int32_t next = start;
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = next;
  }
  std::int32_t end = length;
  while (end > start) {
    std::int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(bytes, start, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}
#pragma GCC diagnostic pop

namespace {

const icu::Normalizer2* nfdInstance() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* instance = icu::Normalizer2::getNFDInstance(status);
  return U_SUCCESS(status) ? instance : nullptr;
}

}  // namespace

std::string searchFolded(std::string_view text) {
  if (isASCII(text)) return asciiLowercased(text);
  icu::UnicodeString value = fromUTF8(text);
  // Folding first: a folded letter may decompose into a base and a mark (capital I with a dot
  // above folds to i and a combining dot), and the mark must go too.
  value.foldCase(U_FOLD_CASE_DEFAULT);
  if (const icu::Normalizer2* nfd = nfdInstance()) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString decomposed = nfd->normalize(value, status);
    if (U_SUCCESS(status)) value = decomposed;
  }
  icu::UnicodeString bare;
  for (std::int32_t i = 0; i < value.length();) {
    const UChar32 c = value.char32At(i);
    if (u_charType(c) != U_NON_SPACING_MARK) bare.append(c);
    i += c > 0xFFFF ? 2 : 1;
  }
  return toUTF8(normalized(bare));
}

struct StandardCollator::State {
  std::unique_ptr<icu::Collator> collator;
  // The same collation without the normalisation check, for ASCII texts, which are always in
  // normal form: the check costs a third of a key and cannot change an ASCII text's key.
  std::unique_ptr<icu::Collator> asciiCollator;
  std::u16string wide;  // reused for ASCII texts
};

namespace {

std::unique_ptr<icu::Collator> makeStandardCollator(bool normalising) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(collationLocale(), status));
  if (U_FAILURE(status) || !collator) {
    status = U_ZERO_ERROR;
    collator.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
  }
  if (U_FAILURE(status) || !collator) return nullptr;
  // Secondary strength tells accents apart but not letter case.
  collator->setStrength(icu::Collator::SECONDARY);
  UErrorCode attributeStatus = U_ZERO_ERROR;
  collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, attributeStatus);
  attributeStatus = U_ZERO_ERROR;
  collator->setAttribute(UCOL_NORMALIZATION_MODE, normalising ? UCOL_ON : UCOL_OFF, attributeStatus);
  return collator;
}

// Appends the collation key of text (UTF-16) without its final zero byte, so that a key that is
// a prefix of another still compares first under memcmp of the shorter length.
void appendKey(const icu::Collator& collator, const char16_t* text, std::int32_t length, std::string& out) {
  const std::size_t start = out.size();
  // Most names fit in a small key; the first call says how much room a longer one needs.
  out.resize(start + 64);
  auto* target = reinterpret_cast<std::uint8_t*>(out.data() + start);
  std::int32_t needed = collator.getSortKey(text, length, target, 64);
  if (needed > 64) {
    out.resize(start + static_cast<std::size_t>(needed));
    target = reinterpret_cast<std::uint8_t*>(out.data() + start);
    needed = collator.getSortKey(text, length, target, needed);
  }
  out.resize(start + static_cast<std::size_t>(needed > 0 ? needed - 1 : 0));
}

}  // namespace

StandardCollator::StandardCollator() : state_(std::make_unique<State>()) {
  state_->collator = makeStandardCollator(true);
  if (state_->collator) state_->asciiCollator = makeStandardCollator(false);
}

StandardCollator::~StandardCollator() = default;

int StandardCollator::compare(std::string_view a, std::string_view b) const {
  if (!state_->collator) return a.compare(b);
  UErrorCode status = U_ZERO_ERROR;
  const UCollationResult result =
      state_->collator->compareUTF8(icu::StringPiece(a.data(), static_cast<std::int32_t>(a.size())),
                                    icu::StringPiece(b.data(), static_cast<std::int32_t>(b.size())), status);
  if (U_FAILURE(status)) return a.compare(b);
  return result == UCOL_LESS ? -1 : result == UCOL_GREATER ? 1 : 0;
}

void StandardCollator::appendSortKey(std::string_view text, std::string& out) const {
  if (!state_->collator) {
    out.append(text);
    return;
  }
  if (text.size() <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) && isASCII(text)) {
    std::u16string& wide = state_->wide;
    wide.resize(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) wide[i] = static_cast<char16_t>(static_cast<unsigned char>(text[i]));
    const icu::Collator& collator = state_->asciiCollator ? *state_->asciiCollator : *state_->collator;
    appendKey(collator, wide.data(), static_cast<std::int32_t>(wide.size()), out);
    return;
  }
  const icu::UnicodeString value = fromUTF8(text);
  appendKey(*state_->collator, value.getBuffer(), value.length(), out);
}

std::string currentLocale() { return collationLocale().getName(); }

void setCurrentLocale(std::string_view name) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale(std::string(name).c_str()), status);
}

}  // namespace kestrune::unicode
