/*
 * Checks kernel disk names against a strict grammar and turns whole-disk names into sort keys.
 * parse walks a Cursor over the text once: it matches a family prefix, reads the letter run or
 * numbers into the SortKey, then lets partitionSuffix decide whether a partition number follows.
 * Leftover or malformed text gives no value. The public functions only narrow that result:
 * isCanonical also accepts partitions, while wholeDiskSortKey, isWholeDisk and
 * PhysicalStoreID::make refuse them.
 */
#include "disk/bsd_device_identifier.hpp"

#include <limits>

namespace kestrune {

namespace {

// Kept in 64 bits so each step can be checked after it is taken. A value of at most 4294967295,
// times 26 plus 26 or times 10 plus 9, still fits, so "4294967296" is refused at its last digit.
constexpr std::uint64_t kLargestNumber = std::numeric_limits<std::uint32_t>::max();

// isPartition stays false unless partitionSuffix reads a partition number, so a parse that ends
// after the disk part is a whole disk.
struct ParsedName {
  BSDDeviceIdentifier::SortKey key;
  bool isPartition = false;
};

// A single forward pass; every accumulated value is bounded before it can grow further, so
// an arbitrarily long hostile text costs one look at each byte and nothing more.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool atEnd() const { return pos_ == text_.size(); }

  // Moves only on a match, so a failed prefix leaves the position where it was for the next
  // candidate.
  bool take(std::string_view literal) {
    if (text_.substr(pos_).starts_with(literal)) {
      pos_ += literal.size();
      return true;
    }
    return false;
  }

  // One or more decimal digits, no leading zero unless the number is "0" itself.
  std::optional<std::uint64_t> number() {
    const std::size_t start = pos_;
    std::uint64_t value = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      // Fires at the second digit of a number that began with 0, so "01" is refused, while "0"
      // alone ends the loop and returns 0.
      if (pos_ > start && text_[start] == '0') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(text_[pos_] - '0');
      if (value > kLargestNumber) return std::nullopt;
      ++pos_;
    }
    if (pos_ == start) return std::nullopt;
    return value;
  }

  // One or more of a to z, read as a bijective base-26 number (a = 1, aa = 27).
  std::optional<std::uint64_t> letters() {
    const std::size_t start = pos_;
    std::uint64_t value = 0;
    while (pos_ < text_.size() && text_[pos_] >= 'a' && text_[pos_] <= 'z') {
      // For "ab": 1 * 26 + 2 = 28.
      value = value * 26 + static_cast<std::uint64_t>(text_[pos_] - 'a' + 1);
      if (value > kLargestNumber) return std::nullopt;
      ++pos_;
    }
    if (pos_ == start) return std::nullopt;
    return value;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// A partition number where the grammar allows one; false when what follows is malformed.
bool partitionSuffix(Cursor& cursor, bool needsSeparator, bool& isPartition) {
  // Nothing follows the disk part, so the name is a whole disk and isPartition is left untouched.
  if (cursor.atEnd()) return true;
  if (needsSeparator && !cursor.take("p")) return false;
  auto partition = cursor.number();
  if (!partition || *partition == 0) return false;
  isPartition = true;
  // Trailing text, as in sdb1x, makes the whole name malformed.
  return cursor.atEnd();
}

std::optional<ParsedName> parse(std::string_view name) {
  using Family = BSDDeviceIdentifier::Family;
  Cursor cursor(name);
  ParsedName parsed;
  auto& key = parsed.key;

  const struct {
    std::string_view prefix;
    Family family;
  } letterFamilies[] = {{"sd", Family::sd}, {"vd", Family::vd}, {"hd", Family::hd}};
  for (const auto& candidate : letterFamilies) {
    if (!cursor.take(candidate.prefix)) continue;
    key.family = candidate.family;
    auto letters = cursor.letters();
    if (!letters) return std::nullopt;
    key.letters = *letters;
    // Letter families take no separator: the letter run stops at the first digit, so sdb1 reads as
    // disk b, partition 1.
    if (!partitionSuffix(cursor, false, parsed.isPartition)) return std::nullopt;
    return parsed;
  }

  const struct {
    std::string_view prefix;
    Family family;
    bool hasPartitions;
  } numberedFamilies[] = {{"mmcblk", Family::mmcblk, true},
                          {"loop", Family::loop, true},
                          {"dm-", Family::dm, false},
                          {"md", Family::md, true}};
  for (const auto& candidate : numberedFamilies) {
    if (!cursor.take(candidate.prefix)) continue;
    key.family = candidate.family;
    auto number = cursor.number();
    if (!number) return std::nullopt;
    key.numbers[0] = *number;
    // dm- names take no partition, so dm-0p1 is refused.
    if (!candidate.hasPartitions) {
      if (!cursor.atEnd()) return std::nullopt;
      return parsed;
    }
    if (!partitionSuffix(cursor, true, parsed.isPartition)) return std::nullopt;
    return parsed;
  }

  if (cursor.take("nvme")) {
    key.family = Family::nvme;
    auto controller = cursor.number();
    if (!controller || !cursor.take("n")) return std::nullopt;
    auto nameSpace = cursor.number();
    if (!nameSpace) return std::nullopt;
    // Controller comes first, so nvme1n0 sorts after nvme0n5.
    key.numbers = {*controller, *nameSpace};
    if (!partitionSuffix(cursor, true, parsed.isPartition)) return std::nullopt;
    return parsed;
  }
  return std::nullopt;
}

}  // namespace

bool BSDDeviceIdentifier::isCanonical(std::string_view name) { return parse(name).has_value(); }

bool BSDDeviceIdentifier::isWholeDisk(std::string_view name) { return wholeDiskSortKey(name).has_value(); }

std::optional<BSDDeviceIdentifier::SortKey> BSDDeviceIdentifier::wholeDiskSortKey(std::string_view name) {
  auto parsed = parse(name);
  if (!parsed || parsed->isPartition) return std::nullopt;
  return parsed->key;
}

std::optional<PhysicalStoreID> PhysicalStoreID::make(std::string_view raw) {
  auto key = BSDDeviceIdentifier::wholeDiskSortKey(raw);
  if (!key) return std::nullopt;
  // The text is kept as given. Having parsed, it is already the canonical spelling, which is what
  // equality and hashing compare.
  return PhysicalStoreID(std::string(raw), *key);
}

}  // namespace kestrune
