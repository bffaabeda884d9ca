#include "catalog/scan_report.hpp"

#include <time.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>

#include "carving/internet_date.hpp"
#include "carving/output_name.hpp"

namespace kestrune {

namespace {

constexpr std::array<std::string_view, 16> kHeader{"index",      "suggested_name", "original_name",   "original_folder",
                                                   "listing",    "fragments",      "listed_modified", "type",
                                                   "extension",  "camera",         "camera_serial",   "capture_date",
                                                   "size_bytes", "badge",          "device_offset",   "structural_end"};

// A report of a large catalog runs to many megabytes: its cells go straight into the one
// buffer that becomes the report, with no string per cell or per row, and the buffer is
// written through a cursor rather than grown by each small append.
class Sink {
 public:
  explicit Sink(Bytes& out, std::size_t expected) : out_(out) {
    out_.resize(std::max<std::size_t>(expected, 4096));
    cursor_ = out_.data();
    end_ = out_.data() + out_.size();
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  // Leaves the buffer holding exactly what was written.
  ~Sink() { out_.resize(static_cast<std::size_t>(cursor_ - out_.data())); }

  void append(std::string_view text) {
    room(text.size());
    copy(cursor_, text.data(), text.size());
    cursor_ += text.size();
  }
  void append(char c) {
    room(1);
    *cursor_++ = static_cast<std::uint8_t>(c);
  }
  // A number's digits, written in place.
  template <typename Number>
  void appendDigits(Number value) {
    room(24);
    char* at = reinterpret_cast<char*>(cursor_);
    cursor_ = reinterpret_cast<std::uint8_t*>(std::to_chars(at, at + 24, value).ptr);
  }
  template <std::size_t kCount>
  void appendFixed(const std::array<char, kCount>& text) {
    room(kCount);
    std::memcpy(cursor_, text.data(), kCount);
    cursor_ += kCount;
  }

 private:
  // Cells are mostly short: moves of a fixed size, which the compiler writes inline, cost less
  // than a call into the library for each.
  static void copy(std::uint8_t* to, const char* from, std::size_t count) {
    if (count > 16) {
      std::memcpy(to, from, count);
    } else if (count >= 8) {
      std::memcpy(to, from, 8);
      std::memcpy(to + count - 8, from + count - 8, 8);
    } else if (count >= 4) {
      std::memcpy(to, from, 4);
      std::memcpy(to + count - 4, from + count - 4, 4);
    } else {
      for (std::size_t i = 0; i < count; ++i) to[i] = static_cast<std::uint8_t>(from[i]);
    }
  }

  void room(std::size_t count) {
    if (static_cast<std::size_t>(end_ - cursor_) >= count) return;
    const auto used = static_cast<std::size_t>(cursor_ - out_.data());
    out_.resize(std::max(out_.size() * 2, used + count));
    cursor_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }

  Bytes& out_;
  std::uint8_t* cursor_ = nullptr;
  std::uint8_t* end_ = nullptr;
};

bool needsQuotes(std::string_view cell) {
  static constexpr auto kSpecial = [] {
    std::array<bool, 256> special{};
    for (const unsigned char c : {',', '"', '\r', '\n'}) special[c] = true;
    return special;
  }();
  return std::any_of(cell.begin(), cell.end(), [](char c) { return kSpecial[static_cast<unsigned char>(c)]; });
}

// A spreadsheet reads a cell that starts with one of these as a formula; a leading quote makes
// it text. Cells with a separator, quote or line break are quoted, their quotes doubled.
void appendCell(Sink& out, std::string_view cell) {
  const bool guarded = !cell.empty() && (cell[0] == '=' || cell[0] == '+' || cell[0] == '-' || cell[0] == '@' ||
                                         cell[0] == '\t' || cell[0] == '\r');
  if (!needsQuotes(cell)) {
    if (guarded) out.append('\'');
    out.append(cell);
    return;
  }
  out.append('"');
  if (guarded) out.append('\'');
  for (std::size_t start = 0; start < cell.size();) {
    const std::size_t quote = std::min(cell.find('"', start), cell.size());
    out.append(cell.substr(start, quote - start));
    if (quote == cell.size()) break;
    out.append("\"\"");
    start = quote + 1;
  }
  out.append('"');
}

void appendNumber(Sink& out, std::int64_t value) {
  // A negative number starts with "-", and takes the guard of any such cell; digits and a sign
  // never need quotes.
  if (value < 0) out.append('\'');
  out.appendDigits(value);
}

void appendNumber(Sink& out, std::uint64_t value) { out.appendDigits(value); }

std::string_view listing(RecoveredFileOrigin origin) {
  switch (origin) {
    case RecoveredFileOrigin::carved:
      return "scan";
    case RecoveredFileOrigin::listedDeleted:
      return "deleted";
    case RecoveredFileOrigin::listedLive:
      return "live";
  }
  return "scan";
}

std::string_view badge(const FileMeta* meta) {
  if (meta == nullptr) return "unchecked";
  switch (meta->integrity) {
    case Integrity::intact:
      return "intact";
    case Integrity::partial:
      return "partial";
    case Integrity::failed:
      return "failed";
    case Integrity::unknown:
      return "unchecked";
  }
  return "unchecked";
}

void appendDate(Sink& out, const std::optional<RecoveredFile::Date>& date) {
  std::array<char, 20> text{};
  if (date && formatInternetDate(*date, text)) out.appendFixed(text);
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

Civil civilFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned shifted = (5 * dayOfYear + 2) / 153;
  const unsigned day = dayOfYear - (153 * shifted + 2) / 5 + 1;
  const unsigned month = shifted < 10 ? shifted + 3 : shifted - 9;
  return {static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

std::int64_t floorDivide(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
}

// Names formed from a capture date are in local time, "yyyy-MM-dd_HH-mm-ss" as the recovery
// names them. The C library converts one date at a time under a lock; a report of a large
// catalog asks it once per UTC day instead, for the zone's offset at the day's first and last
// second. Where the two agree, every second of the day has that offset: no zone of the tz
// database changes its offset and back within a day. A day where they differ (a change to or from summer time, a
// leap second) has each of its dates converted on its own, as does anything out of the ordinary.
class LocalNames {
 public:
  // Appends the stamp; false where the recovery's own formatter gives none.
  bool append(RecoveredFile::Date date, std::string& out) {
    const double seconds = date.time_since_epoch().count();
    // Years 1 to 9999 in UTC; near their ends, and beyond, the recovery's formatter decides.
    if (!std::isfinite(seconds) || seconds < -62135596800.0 + 86400 || seconds >= 253402300800.0 - 86400) {
      return appendSlowly(date, out);
    }
    const auto whole = static_cast<std::int64_t>(std::floor(seconds));
    const std::int64_t day = floorDivide(whole, 86400);
    const std::optional<std::int64_t> offset = offsetOfDay(day);
    if (!offset) return appendSlowly(date, out);
    const std::int64_t local = whole + *offset;
    const std::int64_t localDay = floorDivide(local, 86400);
    const Civil civil = civilFromDays(localDay);
    if (civil.year < 1 || civil.year > 9999) return appendSlowly(date, out);
    const std::int64_t second = local - localDay * 86400;
    char text[19];
    const auto put = [&](std::size_t at, std::int64_t value, std::size_t width) {
      for (std::size_t i = width; i > 0; --i, value /= 10) text[at + i - 1] = static_cast<char>('0' + value % 10);
    };
    put(0, civil.year, 4);
    text[4] = '-';
    put(5, civil.month, 2);
    text[7] = '-';
    put(8, civil.day, 2);
    text[10] = '_';
    put(11, second / 3600, 2);
    text[13] = '-';
    put(14, second / 60 % 60, 2);
    text[16] = '-';
    put(17, second % 60, 2);
    out.append(text, sizeof text);
    return true;
  }

 private:
  static bool appendSlowly(RecoveredFile::Date date, std::string& out) {
    const std::optional<std::string> stamp = OutputName::nameFormatter(date);
    if (!stamp) return false;
    out += *stamp;
    return true;
  }

  // Local time minus UTC at one second, as the C library converts it.
  static std::optional<std::int64_t> offsetAt(std::int64_t seconds) {
    const auto instant = static_cast<time_t>(seconds);
    struct tm local {};
    if (::localtime_r(&instant, &local) == nullptr) return std::nullopt;
    const std::int64_t localSeconds =
        daysFromCivil(static_cast<std::int64_t>(local.tm_year) + 1900, static_cast<unsigned>(local.tm_mon + 1),
                      static_cast<unsigned>(local.tm_mday)) *
            86400 +
        local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
    return localSeconds - seconds;
  }

  std::optional<std::int64_t> offsetOfDay(std::int64_t day) {
    if (const auto known = days_.find(day); known != days_.end()) return known->second;
    // The same zone the recovery's formatter reads, read the same way.
    if (!zoneRead_) {
      OutputName::nameFormatter(RecoveredFile::Date{});
      zoneRead_ = true;
    }
    std::optional<std::int64_t> offset = offsetAt(day * 86400);
    if (offset != offsetAt(day * 86400 + 86399)) offset = std::nullopt;
    days_.emplace(day, offset);
    return offset;
  }

  std::unordered_map<std::int64_t, std::optional<std::int64_t>> days_;
  bool zoneRead_ = false;
};

// The name recovery would give the file, with listed names preferred, as OutputName::forFile
// forms it; only the date stamp is made here, from cached offsets.
void formName(const RecoveredFile& file, const std::optional<RecoveredFile::Date>& date, LocalNames& localNames,
              std::string& out) {
  out.clear();
  if (file.originalName && !file.originalName->empty()) {
    out = OutputName::forFile(file, date, true);
    return;
  }
  if (date && localNames.append(*date, out)) {
    out += '.';
    out += file.ext;
    return;
  }
  out.clear();
  file.appendSuggestedName(out);  // the numbered name: there is no listed one
}

// The rows by value (tests, tools) or as the catalog's shared records (the application).
const RecoveredFile& row(const std::vector<RecoveredFile>& files, std::size_t index) { return files[index]; }
const RecoveredFile& row(const std::vector<SharedRecoveredFile>& files, std::size_t index) { return *files[index]; }

template <class Files>
void appendReport(Sink& out, const Files& files, const MetaMap& meta) {
  for (std::size_t i = 0; i < kHeader.size(); ++i) {
    if (i > 0) out.append(',');
    out.append(kHeader[i]);
  }
  out.append("\r\n");

  LocalNames localNames;
  std::string name;
  for (std::size_t index = 0; index < files.size(); ++index) {
    const RecoveredFile& file = row(files, index);
    const FileMeta* fileMeta = meta.valueOf(file.id);
    const std::optional<RecoveredFile::Date> nameDate =
        fileMeta != nullptr && fileMeta->date ? fileMeta->date : file.listedDate;
    const std::size_t fragments = file.extents && !file.extents->empty() ? file.extents->size() : 1;
    formName(file, nameDate, localNames, name);

    appendNumber(out, file.index);
    out.append(',');
    appendCell(out, name);
    out.append(',');
    if (file.originalName) appendCell(out, *file.originalName);
    out.append(',');
    if (file.originalFolder) appendCell(out, *file.originalFolder);
    out.append(',');
    out.append(listing(file.origin));
    out.append(',');
    appendNumber(out, static_cast<std::uint64_t>(fragments));
    out.append(',');
    appendDate(out, file.listedDate);
    out.append(',');
    appendCell(out, file.label);
    out.append(',');
    appendCell(out, file.ext);
    out.append(',');
    if (fileMeta != nullptr && fileMeta->cameraModel) appendCell(out, *fileMeta->cameraModel);
    out.append(',');
    if (fileMeta != nullptr && fileMeta->cameraSerial) appendCell(out, *fileMeta->cameraSerial);
    out.append(',');
    if (fileMeta != nullptr) appendDate(out, fileMeta->date);
    out.append(',');
    appendNumber(out, file.size);
    out.append(',');
    out.append(badge(fileMeta));
    out.append(',');
    appendNumber(out, file.deviceOffset);
    out.append(',');
    out.append(file.structuralClean ? "definitive" : "heuristic");
    out.append("\r\n");
  }
}

}  // namespace

const std::array<std::string_view, 16>& ScanReport::header() { return kHeader; }

Bytes ScanReport::csv(const std::vector<RecoveredFile>& files, const MetaMap& meta) {
  Bytes bytes;
  {
    Sink out(bytes, 256 + files.size() * 160);
    appendReport(out, files, meta);
  }
  return bytes;
}

Bytes ScanReport::csv(const std::vector<SharedRecoveredFile>& files, const MetaMap& meta) {
  Bytes bytes;
  {
    Sink out(bytes, 256 + files.size() * 160);
    appendReport(out, files, meta);
  }
  return bytes;
}

}  // namespace kestrune
