#include "platform/property_list.hpp"

#include <plist/plist.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/byte_order.hpp"
#include "platform/utf8.hpp"

namespace kestrune {

// ---------------------------------------------------------------------------------------------
// The value

PropertyList::PropertyList() : value_(std::in_place_type<Dictionary>) {}

template <class T, class... Args>
PropertyList::PropertyList(std::in_place_type_t<T> type, Args&&... args) : value_(type, std::forward<Args>(args)...) {}

PropertyList PropertyList::boolean(bool value) { return PropertyList(std::in_place_type<bool>, value); }
PropertyList PropertyList::integer(std::int64_t value) { return PropertyList(std::in_place_type<std::int64_t>, value); }
PropertyList PropertyList::real(double value) { return PropertyList(std::in_place_type<double>, value); }
PropertyList PropertyList::text(std::string value) {
  return PropertyList(std::in_place_type<std::string>, std::move(value));
}
PropertyList PropertyList::data(Bytes value) { return PropertyList(std::in_place_type<Bytes>, std::move(value)); }
PropertyList PropertyList::array(Array items) { return PropertyList(std::in_place_type<Array>, std::move(items)); }
PropertyList PropertyList::dictionary(Dictionary entries) {
  return PropertyList(std::in_place_type<Dictionary>, std::move(entries));
}

namespace {

// The property list epoch, 2001-01-01T00:00:00Z, in Unix seconds.
constexpr std::chrono::seconds plistEpoch{978'307'200};

bool dateFits(PropertyList::Date value) {
  const auto sinceEpoch = value.time_since_epoch() - plistEpoch;
  return sinceEpoch.count() >= INT32_MIN && sinceEpoch.count() <= INT32_MAX;
}

}  // namespace

std::optional<PropertyList> PropertyList::date(Date value) {
  if (!dateFits(value)) return std::nullopt;
  return PropertyList(std::in_place_type<Date>, value);
}

PropertyList::Kind PropertyList::kind() const {
  switch (value_.index()) {
    case 0:
      return Kind::boolean;
    case 1:
      return Kind::integer;
    case 2:
      return Kind::real;
    case 3:
      return Kind::text;
    case 4:
      return Kind::data;
    case 5:
      return Kind::date;
    case 6:
      return Kind::array;
    default:
      return Kind::dictionary;
  }
}

std::optional<bool> PropertyList::asBool() const {
  if (const bool* value = std::get_if<bool>(&value_)) return *value;
  return std::nullopt;
}
std::optional<std::int64_t> PropertyList::asInteger() const {
  if (const std::int64_t* value = std::get_if<std::int64_t>(&value_)) return *value;
  return std::nullopt;
}
std::optional<double> PropertyList::asReal() const {
  if (const double* value = std::get_if<double>(&value_)) return *value;
  return std::nullopt;
}
const std::string* PropertyList::asText() const { return std::get_if<std::string>(&value_); }
const Bytes* PropertyList::asData() const { return std::get_if<Bytes>(&value_); }
std::optional<PropertyList::Date> PropertyList::asDate() const {
  if (const Date* value = std::get_if<Date>(&value_)) return *value;
  return std::nullopt;
}
const PropertyList::Array* PropertyList::asArray() const { return std::get_if<Array>(&value_); }
PropertyList::Array* PropertyList::asArray() { return std::get_if<Array>(&value_); }
const PropertyList::Dictionary* PropertyList::asDictionary() const { return std::get_if<Dictionary>(&value_); }
PropertyList::Dictionary* PropertyList::asDictionary() { return std::get_if<Dictionary>(&value_); }

const PropertyList* PropertyList::find(std::string_view key) const {
  const Dictionary* entries = asDictionary();
  if (!entries) return nullptr;
  const auto found = entries->find(key);
  return found == entries->end() ? nullptr : &found->second;
}

bool operator==(const PropertyList& left, const PropertyList& right) { return left.value_ == right.value_; }

std::string description(PropertyListError error) {
  switch (error) {
    case PropertyListError::tooDeep:
      return "The property list is nested too deeply.";
    case PropertyListError::tooLarge:
      return "The property list is too large.";
    case PropertyListError::malformed:
      break;
  }
  return "The property list is damaged or is not a property list.";
}

namespace {

using Limits = PropertyListLimits;

constexpr PropertyListError tooDeep = PropertyListError::tooDeep;
constexpr PropertyListError tooLarge = PropertyListError::tooLarge;
constexpr PropertyListError malformed = PropertyListError::malformed;

// ---------------------------------------------------------------------------------------------
// XML pre-scan
//
// The parser builds its tree without a depth limit and everything downstream of it (freeing,
// writing, converting) recurses, so the structure is measured here first. The scan follows
// the parser's own reading rules (double quotes hide '<' and '>' inside tags, processing
// instructions and the document type; comments and CDATA sections hide everything) and
// refuses whatever falls outside the plain form, so the two can never disagree about where an
// array or dictionary begins or ends. One pass, no recursion.

class XmlScan {
 public:
  explicit XmlScan(std::string_view text) : text_(text) {}

  std::optional<PropertyListError> run() {
    if (text_.find('\0') != std::string_view::npos) return malformed;
    while (true) {
      skipSpace();
      if (at_ >= text_.size()) break;
      if (text_[at_] != '<') return malformed;
      std::optional<PropertyListError> error;
      if (startsWith("<?")) {
        error = skipPast(at_ + 2, "?>", true);
      } else if (startsWith("<!--")) {
        error = skipPast(at_ + 4, "-->", false);
      } else if (startsWith("<!DOCTYPE")) {
        error = skipDoctype();
      } else if (startsWith("<!")) {
        return malformed;
      } else {
        error = tag();
      }
      if (error) return error;
    }
    if (!rootDone_ || !open_.empty() || wrapperOpen_) return malformed;
    return std::nullopt;
  }

 private:
  struct Open {
    bool dictionary = false;
    bool haveKey = false;
  };

  static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

  bool startsWith(std::string_view prefix) const { return text_.substr(at_).starts_with(prefix); }

  void skipSpace() {
    while (at_ < text_.size() && isSpace(text_[at_])) ++at_;
  }

  // Moves past the next `terminator` at or after `from`; with `quotes`, text between double
  // quotes cannot end the search (as the parser reads processing instructions).
  std::optional<PropertyListError> skipPast(std::size_t from, std::string_view terminator, bool quotes) {
    std::size_t position = from;
    while (position < text_.size()) {
      if (text_.substr(position).starts_with(terminator)) {
        at_ = position + terminator.size();
        return std::nullopt;
      }
      if (quotes && text_[position] == '"') {
        const std::size_t closing = text_.find('"', position + 1);
        if (closing == std::string_view::npos) return malformed;
        position = closing;
      }
      ++position;
    }
    return malformed;
  }

  // The document type may come only before the root; an internal subset is refused.
  std::optional<PropertyListError> skipDoctype() {
    if (rootDone_ || wrapperOpen_ || !open_.empty() || sawDoctype_) return malformed;
    sawDoctype_ = true;
    std::size_t position = at_ + 9;
    while (position < text_.size()) {
      const char c = text_[position];
      if (c == '"') {
        const std::size_t closing = text_.find('"', position + 1);
        if (closing == std::string_view::npos) return malformed;
        position = closing + 1;
        continue;
      }
      if (c == '[' || c == '<') return malformed;
      if (c == '>') {
        at_ = position + 1;
        return std::nullopt;
      }
      ++position;
    }
    return malformed;
  }

  // One start or end tag at the structural level.
  std::optional<PropertyListError> tag() {
    const std::size_t nameStart = at_ + 1;
    std::size_t position = nameStart;
    while (position < text_.size()) {
      const char c = text_[position];
      if (isSpace(c) || c == '<' || c == '>') break;
      ++position;
    }
    std::size_t nameEnd = position;
    // Attributes: ignored, but double-quoted values may hold '<' and '>'.
    while (position < text_.size() && text_[position] != '>') {
      const char c = text_[position];
      if (c == '<') return malformed;
      if (c == '"') {
        const std::size_t closing = text_.find('"', position + 1);
        if (closing == std::string_view::npos) return malformed;
        position = closing;
      }
      ++position;
    }
    if (position >= text_.size()) return malformed;
    const bool selfClosing = text_[position - 1] == '/';
    if (selfClosing && nameEnd == position) --nameEnd;
    at_ = position + 1;
    std::string_view name = text_.substr(nameStart, nameEnd - nameStart);
    if (name.empty()) return malformed;
    if (name.front() == '/') {
      if (selfClosing) return malformed;
      return endTag(name.substr(1));
    }
    return startTag(name, selfClosing);
  }

  std::optional<PropertyListError> endTag(std::string_view name) {
    if (name == "plist") {
      if (!wrapperOpen_ || !open_.empty() || !rootDone_) return malformed;
      wrapperOpen_ = false;
      wrapperClosed_ = true;
      return std::nullopt;
    }
    const bool dictionary = name == "dict";
    if (!dictionary && name != "array") return malformed;
    if (open_.empty() || open_.back().dictionary != dictionary || open_.back().haveKey) return malformed;
    open_.pop_back();
    valueDone();
    return std::nullopt;
  }

  void valueDone() {
    if (open_.empty()) rootDone_ = true;
  }

  std::optional<PropertyListError> startTag(std::string_view name, bool selfClosing) {
    if (wrapperClosed_ || rootDone_) return malformed;
    if (name == "plist") {
      if (wrapperOpen_ || !open_.empty() || selfClosing) return malformed;
      wrapperOpen_ = true;
      return std::nullopt;
    }
    if (name == "key") {
      if (open_.empty() || !open_.back().dictionary || open_.back().haveKey) return malformed;
      open_.back().haveKey = true;
      return selfClosing ? std::nullopt : leafContent(name, Leaf::text);
    }
    if (!open_.empty() && open_.back().dictionary) {
      if (!open_.back().haveKey) return malformed;
      open_.back().haveKey = false;
    }
    if (++values_ > Limits::maximumValues) return tooLarge;

    if (name == "array" || name == "dict") {
      if (open_.size() + 1 > Limits::maximumDepth) return tooDeep;
      if (selfClosing) {
        valueDone();
      } else {
        open_.push_back(Open{name == "dict", false});
      }
      return std::nullopt;
    }
    Leaf leaf;
    if (name == "string") {
      leaf = Leaf::text;
    } else if (name == "integer") {
      leaf = Leaf::integer;
    } else if (name == "real") {
      leaf = Leaf::real;
    } else if (name == "date") {
      leaf = Leaf::date;
    } else if (name == "data") {
      leaf = Leaf::data;
    } else if (name == "true" || name == "false") {
      leaf = Leaf::boolean;
    } else {
      return malformed;
    }
    if (!selfClosing) {
      if (auto error = leafContent(name, leaf)) return error;
    } else if (leaf == Leaf::integer || leaf == Leaf::date) {
      return malformed;  // the parser would invent a zero
    }
    valueDone();
    return std::nullopt;
  }

  enum class Leaf { text, integer, real, date, data, boolean };

  // Text up to the matching end tag. Comments and CDATA sections are skipped as the parser
  // skips them (allowed only in texts and reals); any other markup is refused.
  std::optional<PropertyListError> leafContent(std::string_view name, Leaf leaf) {
    const std::size_t contentStart = at_;
    bool plain = true;
    while (true) {
      const std::size_t lt = text_.find('<', at_);
      if (lt == std::string_view::npos) return malformed;
      at_ = lt;
      if (startsWith("<!--")) {
        if (auto error = skipPast(at_ + 4, "-->", false)) return error;
        plain = false;
        continue;
      }
      if (startsWith("<![CDATA[")) {
        if (auto error = skipPast(at_ + 9, "]]>", false)) return error;
        plain = false;
        continue;
      }
      if (!startsWith("</")) return malformed;
      const std::size_t contentEnd = lt;
      at_ += 2;
      if (!startsWith(name)) return malformed;
      at_ += name.size();
      skipSpace();
      if (at_ >= text_.size() || text_[at_] != '>') return malformed;
      ++at_;
      const std::string_view content = text_.substr(contentStart, contentEnd - contentStart);
      switch (leaf) {
        case Leaf::text:
        case Leaf::real:
          return std::nullopt;
        case Leaf::boolean:
          return plain && isBlank(content) ? std::nullopt : std::optional(malformed);
        case Leaf::integer:
          return plain && isDecimalInteger(trim(content)) ? std::nullopt : std::optional(malformed);
        case Leaf::date:
          return plain && isDate(trim(content)) ? std::nullopt : std::optional(malformed);
        case Leaf::data:
          return plain && isBase64(content) ? std::nullopt : std::optional(malformed);
      }
      return malformed;
    }
  }

  static bool isBlank(std::string_view text) { return std::all_of(text.begin(), text.end(), isSpace); }

  static std::string_view trim(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
  }

  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  // The parser reads integers with strtoull in base 0 (a leading 0 means octal, 0x
  // hexadecimal) and without range checks, so only plain decimal within the signed 64-bit
  // range is let through.
  static bool isDecimalInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
      negative = text.front() == '-';
      text.remove_prefix(1);
    }
    if (text.empty() || text.size() > 19) return false;
    if (!std::all_of(text.begin(), text.end(), isDigit)) return false;
    if (text.size() > 1 && text.front() == '0') return false;
    std::uint64_t magnitude = 0;
    for (const char c : text) magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    return magnitude <= limit;
  }

  // YYYY-MM-DDTHH:MM:SSZ with a year the parser's date can hold.
  static bool isDate(std::string_view text) {
    static constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
      if (shape[i] == 'd' ? !isDigit(text[i]) : text[i] != shape[i]) return false;
    }
    const auto number = [&](std::size_t at, std::size_t length) {
      int value = 0;
      for (std::size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
      return value;
    };
    const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
    const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    return year >= 1933 && year <= 2068 && month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 &&
           minute <= 59 && second <= 60;
  }

  static bool isBase64(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) || c == '+' || c == '/' || c == '=' ||
             isSpace(c);
    });
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::vector<Open> open_;
  std::size_t values_ = 0;
  bool wrapperOpen_ = false;
  bool wrapperClosed_ = false;
  bool rootDone_ = false;
  bool sawDoctype_ = false;
};

// ---------------------------------------------------------------------------------------------
// Binary pre-scan
//
// The binary form is a table of objects that refer to each other by index, so one object may
// be reached many times (the parser copies it each time) or even from itself. The walk below
// follows references exactly as the parser will, with an explicit stack: it refuses cycles,
// more than maximumDepth nested containers, more than maximumValues values reached in total,
// and more than maximumExpandedPayload bytes of texts and data once copies are counted.
// Every offset and count is checked against the buffer before it is used.

constexpr std::uint64_t maximumExpandedPayload = 4 * static_cast<std::uint64_t>(Limits::maximumSize);

class BinaryScan {
 public:
  explicit BinaryScan(ByteView bytes) : bytes_(bytes) {}

  std::optional<PropertyListError> run() {
    if (auto error = readTrailer()) return error;
    values_ = 1;
    if (auto error = visit(topObject_)) return error;
    while (!stack_.empty()) {
      Frame& frame = stack_.back();
      if (frame.next == frame.count) {
        stack_.pop_back();
        continue;
      }
      const std::uint64_t index = frame.next++;
      const bool dictionary = frame.dictionary;
      const std::uint64_t refs = frame.refs;
      const std::uint64_t count = frame.count;
      std::uint64_t valueRef = 0;
      if (dictionary) {
        std::uint64_t keyRef = 0;
        if (!readRef(refs + index * refSize_, keyRef)) return malformed;
        if (auto error = checkKey(keyRef)) return error;
        if (!readRef(refs + (count + index) * refSize_, valueRef)) return malformed;
      } else {
        if (!readRef(refs + index * refSize_, valueRef)) return malformed;
      }
      if (++values_ > Limits::maximumValues) return tooLarge;
      if (auto error = visit(valueRef)) return error;  // may push: `frame` is not used after this
    }
    return std::nullopt;
  }

 private:
  struct Frame {
    std::uint64_t object = 0;
    std::uint64_t refs = 0;  // offset of the first reference
    std::uint64_t count = 0;
    std::uint64_t next = 0;
    bool dictionary = false;
  };

  // Big-endian unsigned number of `width` (1 to 8) bytes at `at`, inside [0, limit).
  bool readNumber(std::uint64_t at, unsigned width, std::uint64_t limit, std::uint64_t& out) const {
    if (width == 0 || width > 8 || at > limit || limit - at < width) return false;
    out = readUnsigned(bytes_.data() + at, width, ByteOrder::big);
    return true;
  }

  std::optional<PropertyListError> readTrailer() {
    constexpr std::size_t header = 8, trailer = 32;
    if (bytes_.size() < header + trailer + 1) return malformed;
    const std::uint64_t trailerAt = bytes_.size() - trailer;
    offsetSize_ = bytes_[static_cast<std::size_t>(trailerAt + 6)];
    refSize_ = bytes_[static_cast<std::size_t>(trailerAt + 7)];
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return malformed;
    std::uint64_t tableAt = 0;
    readNumber(trailerAt + 8, 8, bytes_.size(), objectCount_);
    readNumber(trailerAt + 16, 8, bytes_.size(), topObject_);
    readNumber(trailerAt + 24, 8, bytes_.size(), tableAt);
    if (objectCount_ == 0 || topObject_ >= objectCount_) return malformed;
    if (tableAt <= header || tableAt >= trailerAt) return malformed;
    if (objectCount_ > (trailerAt - tableAt) / offsetSize_) return malformed;
    tableAt_ = tableAt;
    return std::nullopt;
  }

  // Where object `index` starts; objects lie between the header and the offset table.
  bool objectOffset(std::uint64_t index, std::uint64_t& out) const {
    if (index >= objectCount_) return false;
    std::uint64_t offset = 0;
    if (!readNumber(tableAt_ + index * offsetSize_, offsetSize_, bytes_.size(), offset)) return false;
    if (offset < 8 || offset >= tableAt_) return false;
    out = offset;
    return true;
  }

  bool readRef(std::uint64_t at, std::uint64_t& out) const {
    return readNumber(at, refSize_, tableAt_, out) && out < objectCount_;
  }

  // The length that follows a marker: its low four bits, or when those are all set, an
  // integer object of 1, 2, 4 or 8 bytes. `at` moves past what was read.
  bool readLength(std::uint8_t marker, std::uint64_t& at, std::uint64_t& length) const {
    const unsigned low = marker & 0x0F;
    if (low != 0x0F) {
      length = low;
      return true;
    }
    if (at >= tableAt_) return false;
    const std::uint8_t intMarker = bytes_[static_cast<std::size_t>(at)];
    if ((intMarker & 0xF0) != 0x10 || (intMarker & 0x0F) > 3) return false;
    const unsigned width = 1u << (intMarker & 0x0F);
    if (!readNumber(at + 1, width, tableAt_, length)) return false;
    at += 1 + width;
    return true;
  }

  // A payload of `length` units of `unit` bytes at `at` must fit before the offset table; its
  // size (times `expansion` for the parser's re-encoding) counts towards the copies made.
  std::optional<PropertyListError> payload(std::uint64_t at, std::uint64_t length, unsigned unit, unsigned expansion) {
    if (length > (tableAt_ - at) / unit) return malformed;
    const std::uint64_t size = length * unit * expansion;
    if (size > maximumExpandedPayload - payload_) return tooLarge;
    payload_ += size;
    return std::nullopt;
  }

  // Keys must be texts without NUL characters. The parser cuts a one-byte key at its first
  // NUL (silently renaming it) but keeps a UTF-16 key's NUL inside the length it records, and
  // reading such a key back out of the tree fails an assertion in the parser and aborts.
  std::optional<PropertyListError> checkKey(std::uint64_t index) {
    std::uint64_t at = 0;
    if (!objectOffset(index, at)) return malformed;
    const std::uint8_t marker = bytes_[static_cast<std::size_t>(at++)];
    const unsigned type = marker >> 4;
    if (type != 0x5 && type != 0x6) return malformed;
    std::uint64_t length = 0;
    if (!readLength(marker, at, length)) return malformed;
    const unsigned unit = type == 0x5 ? 1 : 2;
    if (auto error = payload(at, length, unit, unit)) return error;
    const std::uint64_t size = length * unit;  // fits before the offset table: checked above
    for (std::uint64_t i = 0; i < size; i += unit) {
      bool nul = true;
      for (unsigned k = 0; k < unit; ++k) nul = nul && bytes_[static_cast<std::size_t>(at + i + k)] == 0;
      if (nul) return malformed;
    }
    return std::nullopt;
  }

  std::optional<PropertyListError> visit(std::uint64_t index) {
    std::uint64_t at = 0;
    if (!objectOffset(index, at)) return malformed;
    const std::uint8_t marker = bytes_[static_cast<std::size_t>(at++)];
    const unsigned low = marker & 0x0F;
    switch (marker >> 4) {
      case 0x0:  // only false and true; null and fill bytes are not values
        return marker == 0x08 || marker == 0x09 ? std::nullopt : std::optional(malformed);
      case 0x1:  // 1, 2, 4 or 8 bytes; 16-byte integers exist only for values above INT64_MAX
        if (low > 3) return malformed;
        return at + (1u << low) <= tableAt_ ? std::nullopt : std::optional(malformed);
      case 0x2:  // float or double
        if (low != 2 && low != 3) return malformed;
        return at + (1u << low) <= tableAt_ ? std::nullopt : std::optional(malformed);
      case 0x3:
        return marker == 0x33 ? checkDate(at) : malformed;
      case 0x4: {
        std::uint64_t length = 0;
        if (!readLength(marker, at, length)) return malformed;
        return payload(at, length, 1, 1);
      }
      case 0x5: {
        std::uint64_t length = 0;
        if (!readLength(marker, at, length)) return malformed;
        return payload(at, length, 1, 1);
      }
      case 0x6: {  // UTF-16: up to three bytes of UTF-8 for every two read
        std::uint64_t length = 0;
        if (!readLength(marker, at, length)) return malformed;
        return payload(at, length, 2, 2);
      }
      case 0xA:
      case 0xD: {
        const bool dictionary = (marker >> 4) == 0xD;
        if (stack_.size() + 1 > Limits::maximumDepth) return tooDeep;
        for (const Frame& open : stack_)
          if (open.object == index) return malformed;  // reaches itself
        std::uint64_t count = 0;
        if (!readLength(marker, at, count)) return malformed;
        const std::uint64_t perEntry = refSize_ * (dictionary ? 2u : 1u);
        if (at > tableAt_ || count > (tableAt_ - at) / perEntry) return malformed;
        stack_.push_back(Frame{index, at, count, 0, dictionary});
        return std::nullopt;
      }
      default:  // identifiers, sets and unassigned markers
        return malformed;
    }
  }

  std::optional<PropertyListError> checkDate(std::uint64_t at) const {
    std::uint64_t raw = 0;
    if (!readNumber(at, 8, tableAt_, raw)) return malformed;
    double seconds = 0;
    static_assert(sizeof seconds == sizeof raw);
    std::memcpy(&seconds, &raw, sizeof seconds);
    if (!std::isfinite(seconds) || seconds < INT32_MIN || seconds >= static_cast<double>(INT32_MAX) + 1.0)
      return malformed;
    return std::nullopt;
  }

  ByteView bytes_;
  unsigned offsetSize_ = 0;
  unsigned refSize_ = 0;
  std::uint64_t objectCount_ = 0;
  std::uint64_t topObject_ = 0;
  std::uint64_t tableAt_ = 0;
  std::uint64_t values_ = 0;
  std::uint64_t payload_ = 0;
  std::vector<Frame> stack_;
};

// ---------------------------------------------------------------------------------------------
// From the parser's tree to ours

struct PlistDeleter {
  void operator()(void* node) const noexcept { ::plist_free(node); }
};
using PlistOwner = std::unique_ptr<void, PlistDeleter>;

struct FreeDeleter {
  void operator()(void* memory) const noexcept { std::free(memory); }
};

// Depth is bounded by the pre-scan, but the walk needs no recursion anyway.
std::expected<PropertyList, PropertyListError> convert(plist_t rootNode) {
  PropertyList root;
  std::vector<std::pair<plist_t, PropertyList*>> pending{{rootNode, &root}};
  while (!pending.empty()) {
    const auto [node, out] = pending.back();
    pending.pop_back();
    switch (::plist_get_node_type(node)) {
      case PLIST_BOOLEAN: {
        std::uint8_t value = 0;
        ::plist_get_bool_val(node, &value);
        *out = PropertyList::boolean(value != 0);
        break;
      }
      case PLIST_UINT: {
        // The node holds 64 bits and, out of sight, whether they are signed. A value read
        // as unsigned above INT64_MAX differs from a fresh (signed) node of the same bits.
        std::uint64_t value = 0;
        ::plist_get_uint_val(node, &value);
        if (value > static_cast<std::uint64_t>(INT64_MAX)) {
          const PlistOwner probe(::plist_new_uint(value));
          if (!probe || !::plist_compare_node_value(node, probe.get())) return std::unexpected(malformed);
        }
        *out = PropertyList::integer(static_cast<std::int64_t>(value));
        break;
      }
      case PLIST_REAL: {
        double value = 0;
        ::plist_get_real_val(node, &value);
        *out = PropertyList::real(value);
        break;
      }
      case PLIST_STRING: {
        std::uint64_t length = 0;
        const char* text = ::plist_get_string_ptr(node, &length);
        std::string value = text ? std::string(text, static_cast<std::size_t>(length)) : std::string();
        if (!isValidUTF8(value)) return std::unexpected(malformed);
        *out = PropertyList::text(std::move(value));
        break;
      }
      case PLIST_DATA: {
        std::uint64_t length = 0;
        const char* data = ::plist_get_data_ptr(node, &length);
        const auto* begin = reinterpret_cast<const std::uint8_t*>(data);
        *out = PropertyList::data(data ? Bytes(begin, begin + length) : Bytes());
        break;
      }
      case PLIST_DATE: {
        std::int32_t seconds = 0, microseconds = 0;
        ::plist_get_date_val(node, &seconds, &microseconds);
        auto value = PropertyList::date(PropertyList::Date(plistEpoch + std::chrono::seconds(seconds)));
        if (!value) return std::unexpected(malformed);
        *out = std::move(*value);
        break;
      }
      case PLIST_ARRAY: {
        const std::uint32_t size = ::plist_array_get_size(node);
        *out = PropertyList::array(PropertyList::Array(size));
        PropertyList::Array& items = *out->asArray();  // sized once: the addresses below stay valid
        for (std::uint32_t i = 0; i < size; ++i) {
          plist_t item = ::plist_array_get_item(node, i);
          if (!item) return std::unexpected(malformed);
          pending.emplace_back(item, &items[i]);
        }
        break;
      }
      case PLIST_DICT: {
        *out = PropertyList::dictionary();
        PropertyList::Dictionary& entries = *out->asDictionary();
        plist_dict_iter iterator = nullptr;
        ::plist_dict_new_iter(node, &iterator);
        const std::unique_ptr<void, FreeDeleter> iteratorOwner(iterator);
        if (!iterator) return std::unexpected(malformed);
        while (true) {
          char* rawKey = nullptr;
          plist_t item = nullptr;
          ::plist_dict_next_item(node, iterator, &rawKey, &item);
          const std::unique_ptr<char, FreeDeleter> key(rawKey);
          if (!item) break;
          if (!key || !isValidUTF8(key.get())) return std::unexpected(malformed);
          const auto [entry, inserted] = entries.try_emplace(std::string(key.get()));
          if (!inserted) return std::unexpected(malformed);
          pending.emplace_back(item, &entry->second);  // map nodes never move
        }
        break;
      }
      default:  // keys out of place, identifiers
        return std::unexpected(malformed);
    }
  }
  return root;
}

[[noreturn]] void failSerializing(const char* what) {
  std::fprintf(stderr, "kestrune: writing a property list: %s failed\n", what);
  std::abort();
}

// A node for the value; arrays and dictionaries come back empty, to be filled by the caller.
plist_t newNode(const PropertyList& value) {
  plist_t node = nullptr;
  switch (value.kind()) {
    case PropertyList::Kind::boolean:
      node = ::plist_new_bool(*value.asBool() ? 1 : 0);
      break;
    case PropertyList::Kind::integer:
      // Signed values travel as their two's complement bits; a fresh node is signed.
      node = ::plist_new_uint(static_cast<std::uint64_t>(*value.asInteger()));
      break;
    case PropertyList::Kind::real:
      node = ::plist_new_real(*value.asReal());
      break;
    case PropertyList::Kind::text:
      node = ::plist_new_string(value.asText()->c_str());
      break;
    case PropertyList::Kind::data: {
      const Bytes& bytes = *value.asData();
      node = ::plist_new_data(bytes.empty() ? "" : reinterpret_cast<const char*>(bytes.data()), bytes.size());
      break;
    }
    case PropertyList::Kind::date: {
      // PropertyList::date() admits only dates that fit.
      const auto seconds = (value.asDate()->time_since_epoch() - plistEpoch).count();
      node = ::plist_new_date(static_cast<std::int32_t>(seconds), 0);
      break;
    }
    case PropertyList::Kind::array:
      node = ::plist_new_array();
      break;
    case PropertyList::Kind::dictionary:
      node = ::plist_new_dict();
      break;
  }
  if (!node) failSerializing("plist_new");
  return node;
}

}  // namespace

std::expected<PropertyList, PropertyListError> parsePropertyList(ByteView bytes) {
  if (bytes.size() > Limits::maximumSize) return std::unexpected(tooLarge);
  // A private, NUL-terminated copy: the parser is not trusted to stop at the length alone.
  const std::string copy(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const bool binary = copy.starts_with("bplist00");
  const auto scanned = binary ? BinaryScan(bytes).run() : XmlScan(copy).run();
  if (scanned) return std::unexpected(*scanned);

  plist_t raw = nullptr;
  const auto length = static_cast<std::uint32_t>(copy.size());
  if (binary) {
    ::plist_from_bin(copy.data(), length, &raw);
  } else {
    ::plist_from_xml(copy.data(), length, &raw);
  }
  const PlistOwner tree(raw);
  if (!tree) return std::unexpected(malformed);
  return convert(tree.get());
}

std::string serializeXml(const PropertyList& list) {
  const PlistOwner root(newNode(list));
  std::vector<std::pair<const PropertyList*, plist_t>> pending{{&list, root.get()}};
  while (!pending.empty()) {
    const auto [value, node] = pending.back();
    pending.pop_back();
    if (const PropertyList::Array* items = value->asArray()) {
      for (const PropertyList& item : *items) {
        plist_t child = newNode(item);
        ::plist_array_append_item(node, child);
        pending.emplace_back(&item, child);
      }
    } else if (const PropertyList::Dictionary* entries = value->asDictionary()) {
      for (const auto& [key, item] : *entries) {
        plist_t child = newNode(item);
        ::plist_dict_set_item(node, key.c_str(), child);
        pending.emplace_back(&item, child);
      }
    }
  }
  char* xml = nullptr;
  std::uint32_t length = 0;
  ::plist_to_xml(root.get(), &xml, &length);
  if (!xml) failSerializing("plist_to_xml");
  std::string result(xml, length);
  ::plist_to_xml_free(xml);
  return result;
}

}  // namespace kestrune
