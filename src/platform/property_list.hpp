#pragma once
// Property lists (XML or binary "bplist00") read from untrusted sources: the disk utility's
// output and the property list embedded in a disk image.
//
// Reading is bounded before the parser sees the bytes: at most 16 MiB of input, at most 32
// nested arrays or dictionaries and at most 1,000,000 values. Integers are signed 64-bit;
// an integer above INT64_MAX (or below INT64_MIN) makes the whole list malformed rather
// than being wrapped or clamped. An XML integer is plain decimal ("-12", "0", "+7"); leading
// zeros and hexadecimal are refused because the parser would read them in another base.
// Texts and keys must be valid UTF-8, and keys may not hold NUL. XML dates must be "YYYY-MM-DDTHH:MM:SSZ" with a year
// from 1933 to 2068. Base64 data may hold only the Base64 alphabet and white space.
// An XML dictionary key given twice keeps its last value (the parser replaces it); in the
// binary form a repeated key makes the list malformed.
//
// The binary form's object table is walked before parsing as the parser will walk it: an
// object reached through several references counts every time (the parser copies it), texts
// and data so reached may total at most 64 MiB, and an object that contains itself is refused,
// as are sets, identifiers and 16-byte integers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/bytes.hpp"

namespace kestrune {

class PropertyList {
 public:
  using Array = std::vector<PropertyList>;
  using Dictionary = std::map<std::string, PropertyList, std::less<>>;
  // Dates are whole seconds (UTC) within ±2^31 seconds of the property list epoch,
  // 2001-01-01 (late 1932 to early 2069): the range the parser can hold.
  using Date = std::chrono::sys_seconds;

  enum class Kind { boolean, integer, real, text, data, date, array, dictionary };

  // An empty dictionary.
  PropertyList();

  // Named constructors keep Booleans and integers from converting into each other.
  static PropertyList boolean(bool value);
  static PropertyList integer(std::int64_t value);
  static PropertyList real(double value);
  static PropertyList text(std::string value);
  static PropertyList data(Bytes value);
  // Empty when the date is outside the range a property list date can hold here.
  static std::optional<PropertyList> date(Date value);
  static PropertyList array(Array items = {});
  static PropertyList dictionary(Dictionary entries = {});

  Kind kind() const;

  std::optional<bool> asBool() const;
  std::optional<std::int64_t> asInteger() const;
  std::optional<double> asReal() const;
  const std::string* asText() const;
  const Bytes* asData() const;
  std::optional<Date> asDate() const;
  const Array* asArray() const;
  Array* asArray();
  const Dictionary* asDictionary() const;
  Dictionary* asDictionary();

  // The value under key when this is a dictionary that has it.
  const PropertyList* find(std::string_view key) const;

  friend bool operator==(const PropertyList& left, const PropertyList& right);

 private:
  using Value = std::variant<bool, std::int64_t, double, std::string, Bytes, Date, Array, Dictionary>;
  template <class T, class... Args>
  explicit PropertyList(std::in_place_type_t<T> type, Args&&... args);
  Value value_;
};

enum class PropertyListError {
  tooDeep,   // arrays and dictionaries nested more than maximumDepth levels
  tooLarge,  // more than maximumSize bytes or maximumValues values
  malformed  // not a property list we can read faithfully
};
std::string description(PropertyListError error);

struct PropertyListLimits {
  static constexpr std::size_t maximumSize = 16 * 1024 * 1024;
  static constexpr std::size_t maximumDepth = 32;
  static constexpr std::size_t maximumValues = 1'000'000;
};

// XML or binary, told apart by the "bplist00" signature.
std::expected<PropertyList, PropertyListError> parsePropertyList(ByteView bytes);

// An XML property list document with its declaration and document type; dictionary keys
// come out sorted. Texts and keys are written up to their first NUL character, and the
// writer recurses once per level, so lists made in code should stay as shallow as the
// ones read are.
std::string serializeXml(const PropertyList& list);

}  // namespace kestrune
