/*
 * Parses a signed update feed with a small hand-written XML reader that accepts only a bounded
 * subset, then turns its release elements into update items and picks the newest one worth
 * offering. parse checks size and UTF-8 before reading, builds an XmlElement tree with
 * SubsetReader, checks that the root names this product, and converts each release child with
 * release; allocation failures while reading become tooLarge. newestAfter compares builds only
 * through buildNumber, so an item whose build is not a plain number stays in the feed but is never
 * chosen.
 */
#include "shell/update_feed.hpp"

#include <charconv>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>

#include "platform/utf8.hpp"

namespace kestrune {

std::string description(UpdateFeedError error) {
  switch (error) {
    case UpdateFeedError::notXML:
      return "the feed is not well-formed";
    case UpdateFeedError::declarationRefused:
      return "the feed declares a document type, an entity or an instruction";
    case UpdateFeedError::tooLarge:
      return "the feed exceeds its limits";
    case UpdateFeedError::notAFeed:
      return "the document is not an update feed of this application";
  }
  // Reached only for a value outside the enumeration.
  return "unknown feed error";
}

namespace {

// The root counts as depth 1, so at most 16 nested levels; element() recurses once per level, so
// this also bounds the recursion.
constexpr int kMaxDepth = 16;
// Counted across the whole document, not per parent.
constexpr std::size_t kMaxElements = 20'000;
constexpr std::size_t kMaxAttributes = 32;

// One parsed element: attributes keyed by name with a transparent comparator, so lookups by
// string_view need no copy; text concatenating all character data and CDATA directly inside it;
// children in document order.
struct XmlElement {
  std::string name;
  std::map<std::string, std::string, std::less<>> attributes;
  std::string text;
  std::vector<XmlElement> children;

  const std::string* attribute(std::string_view key) const {
    const auto found = attributes.find(key);
    return found == attributes.end() ? nullptr : &found->second;
  }
  // Returns the first child of that name; later ones with the same name are never seen through it.
  const XmlElement* child(std::string_view childName) const {
    for (const auto& c : children) {
      if (c.name == childName) return &c;
    }
    return nullptr;
  }
};

// Encodes one code point as one to four UTF-8 bytes. For 0xE9: 0xC0 | (0xE9 >> 6) gives 0xC3, and
// 0x80 | (0xE9 & 0x3F) gives 0xA9.
void appendUTF8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// Recursive-descent reader over one string view with a single cursor at_. Each method starts at
// the cursor and leaves it just past what it consumed; after a failure the cursor sits
// mid-document. elements_ counts elements over the whole document for the kMaxElements bound.
class SubsetReader {
 public:
  explicit SubsetReader(std::string_view text) : text_(text) {}

  std::expected<XmlElement, UpdateFeedError> document() {
    // Skips a UTF-8 byte order mark at the very start.
    if (text_.starts_with("\xEF\xBB\xBF")) at_ = 3;
    // The XML declaration is skipped without reading its attributes; any later "<?" is refused by
    // skipMisc or element.
    if (rest().starts_with("<?xml")) {
      const auto end = text_.find("?>", at_);
      if (end == std::string_view::npos) return fail(UpdateFeedError::notXML);
      at_ = end + 2;
    }
    if (auto misc = skipMisc(); !misc) return std::unexpected(misc.error());
    if (!rest().starts_with('<')) return fail(UpdateFeedError::notXML);
    auto root = element(1);
    if (!root) return root;
    if (auto misc = skipMisc(); !misc) return std::unexpected(misc.error());
    // Anything after the root other than white space and comments, a second root for one, is
    // refused.
    if (at_ != text_.size()) return fail(UpdateFeedError::notXML);
    return root;
  }

 private:
  std::string_view rest() const { return text_.substr(at_); }
  static std::unexpected<UpdateFeedError> fail(UpdateFeedError error) { return std::unexpected(error); }

  void skipSpace() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }

  // White space and comments between the parts of the document.
  std::expected<void, UpdateFeedError> skipMisc() {
    for (;;) {
      skipSpace();
      const auto r = rest();
      if (r.starts_with("<!--")) {
        if (auto c = comment(); !c) return c;
        continue;
      }
      // Tested after "<!--", so only comments get through; "<!DOCTYPE", "<![CDATA[" and processing
      // instructions here are refused.
      if (r.starts_with("<!") || r.starts_with("<?")) return fail(UpdateFeedError::declarationRefused);
      return {};
    }
  }

  std::expected<void, UpdateFeedError> comment() {
    // Searching from at_ + 4 starts past "<!--", so "<!-->" is not taken as a closed comment.
    const auto end = text_.find("-->", at_ + 4);
    if (end == std::string_view::npos) return fail(UpdateFeedError::notXML);
    at_ = end + 3;
    return {};
  }

  static bool nameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':'; }
  static bool nameChar(char c) { return nameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

  // Reads an ASCII name of at most 256 characters; the check after the loop turns a longer name
  // into a failure instead of cutting it. Names with non-ASCII characters are refused.
  std::optional<std::string> name() {
    if (at_ >= text_.size() || !nameStart(text_[at_])) return std::nullopt;
    const std::size_t start = at_;
    while (at_ < text_.size() && nameChar(text_[at_]) && at_ - start < 256) ++at_;
    if (at_ < text_.size() && nameChar(text_[at_])) return std::nullopt;
    return std::string(text_.substr(start, at_ - start));
  }

  // At '&': one predefined entity or character reference, appended to `out`.
  std::expected<void, UpdateFeedError> reference(std::string& out) {
    // The ';' must come within 12 characters of '&', so the body holds at most 11; a longer or
    // missing one is refused as an undeclared entity.
    const auto end = text_.find(';', at_);
    if (end == std::string_view::npos || end - at_ > 12) return fail(UpdateFeedError::declarationRefused);
    const std::string_view body = text_.substr(at_ + 1, end - at_ - 1);
    at_ = end + 1;
    // Only the five predefined entities; any other name would need a declared entity, so it is
    // refused.
    static const std::map<std::string_view, char> predefined = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
    if (const auto found = predefined.find(body); found != predefined.end()) {
      out.push_back(found->second);
      return {};
    }
    if (!body.starts_with('#')) return fail(UpdateFeedError::declarationRefused);
    std::string_view digits = body.substr(1);
    int base = 10;
    // Only a lowercase x selects hex: in "&#X41;" the digits "X41" are parsed in base 10 and fail
    // as notXML.
    if (digits.starts_with('x')) {
      base = 16;
      digits.remove_prefix(1);
    }
    std::uint32_t code = 0;
    const auto [ptr, error] = std::from_chars(digits.data(), digits.data() + digits.size(), code, base);
    // Rejects an empty number ("&#;"), a value past 32 bits, and trailing characters, so "&#12a;"
    // fails even though "12" parses.
    if (digits.empty() || error != std::errc() || ptr != digits.data() + digits.size()) {
      return fail(UpdateFeedError::notXML);
    }
    // NUL, values past U+10FFFF and UTF-16 surrogates are not characters, so they are refused
    // instead of encoded.
    if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return fail(UpdateFeedError::notXML);
    appendUTF8(out, code);
    return {};
  }

  // Decodes references inline and refuses a raw '<'; the value ends at the first matching quote,
  // so the other quote kind may appear unescaped inside it.
  std::expected<std::string, UpdateFeedError> attributeValue() {
    if (at_ >= text_.size() || (text_[at_] != '"' && text_[at_] != '\'')) return fail(UpdateFeedError::notXML);
    const char quote = text_[at_++];
    std::string value;
    while (at_ < text_.size() && text_[at_] != quote) {
      const char c = text_[at_];
      if (c == '<') return fail(UpdateFeedError::notXML);
      if (c == '&') {
        if (auto r = reference(value); !r) return std::unexpected(r.error());
        continue;
      }
      value.push_back(c);
      ++at_;
    }
    if (at_ >= text_.size()) return fail(UpdateFeedError::notXML);
    ++at_;
    return value;
  }

  std::expected<XmlElement, UpdateFeedError> element(int depth) {
    // Both bounds are checked before anything is consumed; the element count rises even on the
    // depth failure, but the read stops there.
    if (depth > kMaxDepth || ++elements_ > kMaxElements) return fail(UpdateFeedError::tooLarge);
    ++at_;  // '<'
    XmlElement e;
    auto elementName = name();
    if (!elementName) return fail(UpdateFeedError::notXML);
    e.name = std::move(*elementName);
    for (;;) {
      // Remembers where this pass began so the check below can demand white space before each
      // attribute: in <a x='1'y='2'> the read fails at y.
      const std::size_t before = at_;
      skipSpace();
      if (rest().starts_with("/>")) {
        at_ += 2;
        return e;
      }
      if (rest().starts_with('>')) {
        ++at_;
        break;
      }
      if (at_ == before) return fail(UpdateFeedError::notXML);  // attributes are separated by space
      auto key = name();
      if (!key) return fail(UpdateFeedError::notXML);
      skipSpace();
      if (!rest().starts_with('=')) return fail(UpdateFeedError::notXML);
      ++at_;
      skipSpace();
      auto value = attributeValue();
      if (!value) return std::unexpected(value.error());
      // Checked before inserting, so an element keeps at most 32 attributes; a repeated attribute
      // name fails the emplace and is not well-formed.
      if (e.attributes.size() >= kMaxAttributes) return fail(UpdateFeedError::tooLarge);
      if (!e.attributes.emplace(std::move(*key), std::move(*value)).second) return fail(UpdateFeedError::notXML);
    }
    // Content.
    for (;;) {
      // Running out of input before the closing tag means an unclosed element.
      if (at_ >= text_.size()) return fail(UpdateFeedError::notXML);
      const auto r = rest();
      if (r.starts_with("</")) {
        at_ += 2;
        const auto closing = name();
        // The closing tag must repeat the exact name; white space is allowed before its '>'.
        if (!closing || *closing != e.name) return fail(UpdateFeedError::notXML);
        skipSpace();
        if (!rest().starts_with('>')) return fail(UpdateFeedError::notXML);
        ++at_;
        return e;
      }
      if (r.starts_with("<!--")) {
        if (auto c = comment(); !c) return std::unexpected(c.error());
        continue;
      }
      if (r.starts_with("<![CDATA[")) {
        const auto end = text_.find("]]>", at_ + 9);
        if (end == std::string_view::npos) return fail(UpdateFeedError::notXML);
        // CDATA is appended verbatim, with no reference decoding.
        e.text.append(text_.substr(at_ + 9, end - at_ - 9));
        at_ = end + 3;
        continue;
      }
      if (r.starts_with("<!") || r.starts_with("<?")) return fail(UpdateFeedError::declarationRefused);
      if (r.starts_with('<')) {
        auto child = element(depth + 1);
        if (!child) return child;
        e.children.push_back(std::move(*child));
        continue;
      }
      if (r.starts_with('&')) {
        if (auto ref = reference(e.text); !ref) return std::unexpected(ref.error());
        continue;
      }
      // A bare "]]>" is not allowed in character data.
      if (r.starts_with("]]>")) return fail(UpdateFeedError::notXML);
      // Every other byte, white space between children included, is appended to text as is; text
      // is never trimmed.
      e.text.push_back(r.front());
      ++at_;
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t elements_ = 0;
};

// At most 19 digits, so every accepted value fits in 64 bits; leading zeros are accepted, signs
// are not.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  const auto [ptr, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Converts one release element. The build and version attributes are required and the build must
// be non-empty, but it is not checked as a number here. Without kind the item is a full update; an
// unknown kind fails the whole feed rather than skipping this release.
std::expected<UpdateItem, UpdateFeedError> release(const XmlElement& e) {
  UpdateItem item;
  const auto* build = e.attribute("build");
  const auto* version = e.attribute("version");
  if (!build || !version || build->empty()) return std::unexpected(UpdateFeedError::notAFeed);
  item.versionString = *build;
  item.displayVersionString = *version;
  if (const auto* kind = e.attribute("kind")) {
    if (*kind == "delta") {
      item.isDeltaUpdate = true;
    } else if (*kind == "information") {
      item.isInformationOnly = true;
    } else if (*kind != "full") {
      return std::unexpected(UpdateFeedError::notAFeed);
    }
  }
  // Only the first notes child and the first archive child are read.
  if (const auto* notes = e.child("notes")) {
    if (notes->text.size() > UpdateFeed::kMaxNotesBytes) return std::unexpected(UpdateFeedError::tooLarge);
    item.releaseNotes = notes->text;
  }
  if (const auto* archive = e.child("archive")) {
    const auto* url = archive->attribute("url");
    const auto* length = archive->attribute("length");
    const auto* signature = archive->attribute("signature");
    // A release without an archive child is accepted with those fields left as UpdateItem
    // initialises them, but an archive present must carry all three attributes and a decimal
    // length.
    if (!url || !length || !signature) return std::unexpected(UpdateFeedError::notAFeed);
    const auto bytes = decimal(*length);
    if (!bytes) return std::unexpected(UpdateFeedError::notAFeed);
    item.archiveURL = *url;
    item.archiveLength = *bytes;
    item.archiveSignature = *signature;
  }
  return item;
}

}  // namespace

std::expected<UpdateFeed, UpdateFeedError> UpdateFeed::parse(std::string_view document) {
  // Size is checked before UTF-8 validation and parsing, so neither runs over more than 1 MiB.
  if (document.size() > kMaxBytes) return std::unexpected(UpdateFeedError::tooLarge);
  if (!isValidUTF8(document)) return std::unexpected(UpdateFeedError::notXML);
  // The reader copies names, attributes and text into strings; allocation or length exceptions
  // there become tooLarge instead of leaving parse.
  try {
    SubsetReader reader(document);
    auto root = reader.document();
    if (!root) return std::unexpected(root.error());
    const auto* product = root->attribute("product");
    if (root->name != "appcast" || !product || *product != kProduct) return std::unexpected(UpdateFeedError::notAFeed);
    UpdateFeed feed;
    for (const auto& child : root->children) {
      // Only release children count toward kMaxReleases; others are passed over.
      if (child.name != "release") continue;
      if (feed.items.size() >= kMaxReleases) return std::unexpected(UpdateFeedError::tooLarge);
      auto item = release(child);
      if (!item) return std::unexpected(item.error());
      feed.items.push_back(std::move(*item));
    }
    return feed;
  } catch (const std::bad_alloc&) {
    return std::unexpected(UpdateFeedError::tooLarge);
  } catch (const std::length_error&) {
    return std::unexpected(UpdateFeedError::tooLarge);
  }
}

// Nine digits at most keeps every value below 10^9, inside 32 bits. A leading zero is refused, so
// "057" cannot stand beside "57" as a second spelling, and "0" itself is refused, so builds start
// at 1.
std::optional<std::uint32_t> UpdateFeed::buildNumber(std::string_view build) {
  if (build.empty() || build.size() > 9 || build.front() == '0') return std::nullopt;
  std::uint32_t value = 0;
  const auto [ptr, error] = std::from_chars(build.data(), build.data() + build.size(), value);
  if (error != std::errc() || ptr != build.data() + build.size()) return std::nullopt;
  return value;
}

std::optional<UpdateItem> UpdateFeed::newestAfter(std::uint32_t runningBuild,
                                                  const std::optional<std::string>& skippedBuild) const {
  // Skipping a build passes over it and everything before it.
  std::uint32_t floor = runningBuild;
  if (skippedBuild) {
    // A skipped build that is unparseable or not newer leaves the floor at the running build.
    // Running 50 with 55 skipped sets the floor to 55, so a feed holding 53, 55 and 57 offers 57.
    if (const auto skipped = buildNumber(*skippedBuild); skipped && *skipped > floor) floor = *skipped;
  }
  const UpdateItem* best = nullptr;
  std::uint32_t bestBuild = 0;
  for (const auto& item : items) {
    const auto build = buildNumber(item.versionString);
    if (!build || *build <= floor) continue;  // older or the same: a replay, a downgrade or skipped
    // Strictly greater, so among items sharing a build the first in feed order wins.
    if (!best || *build > bestBuild) {
      best = &item;
      bestBuild = *build;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

}  // namespace kestrune
