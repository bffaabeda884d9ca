#include "catalog/session_json.hpp"

#include <cstddef>
#include <new>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "carving/internet_date.hpp"
#include "carving/recovered_file_json.hpp"
#include "catalog/file_meta_json.hpp"
#include "platform/graphemes.hpp"

namespace kestrune {

namespace {

using Json = nlohmann::json;
using Failure = std::unexpected<SessionDecodingError>;

Failure fail(std::string_view key, std::string_view reason) {
  return Failure(SessionDecodingError{std::string(key), std::string(reason)});
}

// The deepest a session document goes is five levels (files, a file, its extents, an extent);
// unknown keys may nest a little more. Anything far deeper is refused as it is read.
constexpr std::size_t kMaximumNesting = 64;

// Null under a key reads as absent.
const Json* present(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::expected<std::string, SessionDecodingError> requiredText(const Json& object, std::string_view key) {
  const Json* value = present(object, key);
  if (value == nullptr) return fail(key, "missing");
  if (!value->is_string()) return fail(key, "expected a string");
  return value->get<std::string>();
}

std::expected<std::uint64_t, SessionDecodingError> unsignedNumber(const Json& value, std::string_view key) {
  if (!value.is_number_unsigned()) return fail(key, "expected an unsigned integer");
  return value.get<std::uint64_t>();
}

// The fields beside the catalog, in the order their faults are reported.
std::expected<void, SessionDecodingError> decodeHeader(const Json& header, Session& session) {
  auto identity = requiredText(header, "identity");
  if (!identity) return Failure(identity.error());
  session.identity = std::move(*identity);

  if (const Json* value = present(header, "mediaUUID")) {
    if (!value->is_string()) return fail("mediaUUID", "expected a string");
    session.mediaUUID = value->get<std::string>();
  }

  auto mediaName = requiredText(header, "mediaName");
  if (!mediaName) return Failure(mediaName.error());
  session.mediaName = std::move(*mediaName);

  {
    const Json* value = present(header, "sizeBytes");
    if (value == nullptr) return fail("sizeBytes", "missing");
    const auto size = unsignedNumber(*value, "sizeBytes");
    if (!size) return Failure(size.error());
    session.sizeBytes = *size;
  }

  auto fingerprint = requiredText(header, "fingerprint");
  if (!fingerprint) return Failure(fingerprint.error());
  session.fingerprint = std::move(*fingerprint);

  const auto text = requiredText(header, "savedAt");
  if (!text) return Failure(text.error());
  const auto date = parseInternetDate(*text);
  if (!date) return fail("savedAt", "not an RFC 3339 date-time without fractional seconds");
  session.savedAt = *date;
  return {};
}

std::expected<void, SessionDecodingError> decodeCheckpoint(const Json& header, Session& session) {
  if (const Json* value = present(header, "lastScannedOffset")) {
    const auto offset = unsignedNumber(*value, "lastScannedOffset");
    if (!offset) return Failure(offset.error());
    session.lastScannedOffset = *offset;
  }
  return {};
}

std::expected<RecoveredFile, SessionDecodingError> decodeFileEntry(const Json& object) {
  // The record reader folds a lone extent into none; a stored list of fewer than two pieces is
  // not what the writer writes, so it is refused rather than reinterpreted.
  if (object.is_object()) {
    if (const Json* extents = present(object, "extents");
        extents != nullptr && extents->is_array() && extents->size() < 2) {
      return fail("files", "a file lists fewer than two extents");
    }
  }
  auto file = decodeRecoveredFile(object);
  if (!file) return fail("files", file.error().description());
  return std::move(*file);
}

// Watches the document's bytes on their way to the parser, which keeps a whole text or number
// before it hands it on: a text past its bound, or a number longer than a 64-bit value, ends
// the input there, so that nothing longer than a scan writes is ever kept. Texts are measured
// in UTF-8 bytes as they read back, escapes decoded. A text takes the bound set for it when it
// follows its key directly; any other text, keys included, takes the general one.
class TextGuard {
 public:
  void expect(std::size_t bound, std::string_view key, std::string_view reason) {
    expected_ = Expected{bound, key, reason};
  }

  // False when the byte takes a text or number past its bound; the input ends before it.
  bool admit(unsigned char byte) {
    if (!inText_) return outside(byte);
    if (escape_) {
      escape_ = false;
      if (byte == 'u') {
        hexLeft_ = 4;
        unit_ = 0;
        return true;
      }
      return counted(1);
    }
    if (hexLeft_ > 0) {
      const int digit = hexValue(byte);
      if (digit >= 0) {
        unit_ = unit_ * 16 + static_cast<unsigned>(digit);
        if (--hexLeft_ > 0) return true;
        // Each half of a surrogate pair counts two of the four bytes the pair decodes to.
        return counted(unit_ < 0x80 ? 1 : unit_ < 0x800 || (unit_ >= 0xD800 && unit_ <= 0xDFFF) ? 2 : 3);
      }
      hexLeft_ = 0;  // not JSON: the parser stops at it
    }
    if (byte == '\\') {
      escape_ = true;
      return true;
    }
    if (byte == '"') {
      inText_ = false;
      return true;
    }
    return counted(1);
  }

  const std::optional<SessionDecodingError>& refusal() const { return refusal_; }

 private:
  struct Expected {
    std::size_t bound = 0;
    std::string_view key;
    std::string_view reason;
  };

  static int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool outside(unsigned char byte) {
    const bool numeric = (byte >= '0' && byte <= '9') || byte == '-' || byte == '+' || byte == '.' || byte == 'e' ||
                         byte == 'E';
    numberLength_ = numeric ? numberLength_ + 1 : 0;
    if (numberLength_ > SessionTextBounds::kNumberCharacters) {
      return refuse(SessionDecodingError{"", "a number longer than a scan writes"});
    }
    if (byte == '"') {
      current_ = expected_.value_or(Expected{SessionTextBounds::kOther, "", "a text longer than a scan writes"});
      expected_.reset();
      inText_ = true;
      length_ = 0;
      return true;
    }
    // The bound set for a key's text holds only for a text that is the key's value.
    if (byte != ' ' && byte != '\t' && byte != '\n' && byte != '\r' && byte != ':') expected_.reset();
    return true;
  }

  bool counted(std::size_t bytes) {
    length_ += bytes;
    if (length_ <= current_.bound) return true;
    return refuse(SessionDecodingError{std::string(current_.key), std::string(current_.reason)});
  }

  bool refuse(SessionDecodingError error) {
    if (!refusal_) refusal_ = std::move(error);
    return false;
  }

  std::optional<Expected> expected_;
  Expected current_;
  bool inText_ = false;
  bool escape_ = false;
  int hexLeft_ = 0;
  unsigned unit_ = 0;
  std::size_t length_ = 0;
  std::size_t numberLength_ = 0;
  std::optional<SessionDecodingError> refusal_;
};

// The document as the parser reads it: one byte at a time through the guard, and no byte past
// the one the guard refused. `Source::next()` gives a byte, or EOF at the end.
template <class Source>
class GuardedInput {
 public:
  GuardedInput(Source source, TextGuard& guard) : source_(std::move(source)), guard_(guard) {}

  // The parser's view: an input iterator pair over the guarded bytes.
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    explicit Iterator(GuardedInput* input = nullptr) : input_(input) {}
    char operator*() const { return static_cast<char>(input_->peek()); }
    Iterator& operator++() {
      input_->fetched_ = false;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    // Only the end is ever compared with.
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.atEnd() == b.atEnd(); }

   private:
    bool atEnd() const { return input_ == nullptr || input_->peek() == std::char_traits<char>::eof(); }
    GuardedInput* input_;
  };

  Iterator begin() { return Iterator(this); }
  Iterator end() { return Iterator(); }

 private:
  int peek() {
    if (!fetched_) {
      current_ = ended_ ? std::char_traits<char>::eof() : source_.next();
      if (current_ != std::char_traits<char>::eof() && !guard_.admit(static_cast<unsigned char>(current_))) {
        current_ = std::char_traits<char>::eof();
      }
      ended_ = current_ == std::char_traits<char>::eof();
      fetched_ = true;
    }
    return current_;
  }

  Source source_;
  TextGuard& guard_;
  int current_ = 0;
  bool fetched_ = false;
  bool ended_ = false;
};

struct MemorySource {
  const unsigned char* next_;
  const unsigned char* end_;
  int next() { return next_ == end_ ? std::char_traits<char>::eof() : *next_++; }
};

struct StreamSource {
  std::streambuf* buffer;
  int next() { return buffer == nullptr ? std::char_traits<char>::eof() : buffer->sbumpc(); }
};

// One value of the document built as a tree, for the few values that are read whole: a field
// beside the catalog, one file record, one metadata entry. Pointers into the tree stay valid
// because a container receives no new child while an earlier child is still open.
class ValueBuilder {
 public:
  void value(Json item) {
    ++nodes_;
    if (stack_.empty()) {
      root_ = std::move(item);
    } else if (stack_.back()->is_array()) {
      stack_.back()->push_back(std::move(item));
    } else {
      *slot_ = std::move(item);
    }
  }
  void open(Json container) {
    ++nodes_;
    Json* child = nullptr;
    if (stack_.empty()) {
      root_ = std::move(container);
      child = &root_;
    } else if (stack_.back()->is_array()) {
      stack_.back()->push_back(std::move(container));
      child = &stack_.back()->back();
    } else {
      *slot_ = std::move(container);
      child = slot_;
    }
    stack_.push_back(child);
  }
  void key(std::string name) { slot_ = &(*stack_.back())[std::move(name)]; }
  void close() { stack_.pop_back(); }
  bool complete() const { return stack_.empty(); }
  std::size_t depth() const { return stack_.size(); }
  std::size_t nodes() const { return nodes_; }
  Json take() {
    nodes_ = 0;
    slot_ = nullptr;
    return std::move(root_);
  }

 private:
  Json root_;
  std::vector<Json*> stack_;
  Json* slot_ = nullptr;
  std::size_t nodes_ = 0;
};

// The largest single value read whole. A file record is about twenty values and three per
// extent, so this allows some 87,000 pieces of one fragmented photo while a junk value stops
// at a few tens of megabytes instead of growing with the file.
constexpr std::size_t kMaximumValuesPerEntry = std::size_t{1} << 18;

constexpr std::string_view kTooManyRecords = "more records than a scan keeps";
constexpr std::string_view kLabelTooLong = "a camera label longer than a scan writes";

// Reads the document as it streams: the catalog's files and metadata entries are decoded one at
// a time as each closes, so memory follows what the document validly holds rather than its
// parsed tree; values under unknown keys are passed over without being built, and the first
// fault stops the read.
class SessionStreamReader {
 public:
  // Without the catalog, files are counted and metadata passed over: what a saved scan's
  // summary needs.
  SessionStreamReader(bool readsCatalog, TextGuard& guard) : readsCatalog_(readsCatalog), guard_(guard) {}

  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return value(Json(nullptr)); }
  bool boolean(bool item) { return value(Json(item)); }
  bool number_integer(number_integer_t item) { return value(Json(item)); }
  bool number_unsigned(number_unsigned_t item) { return value(Json(item)); }
  bool number_float(number_float_t item, const string_t&) { return value(Json(item)); }
  bool string(string_t& item) { return withinCharacterBound(item) && value(Json(std::move(item))); }
  bool binary(binary_t& item) { return value(Json::binary(std::move(item))); }
  bool start_object(std::size_t) { return deeper() && open(Json::object()); }
  bool start_array(std::size_t) { return deeper() && open(Json::array()); }
  bool end_object() { return shallower() && close(); }
  bool end_array() { return shallower() && close(); }

  bool key(string_t& name) {
    pending_ = Text::other;
    switch (state_) {
      case State::capturing:
        expectText(name);
        if (capture_ != Capture::skip) builder_.key(std::move(name));
        return true;
      case State::inDocument:
        for (const std::string_view field : {"identity", "mediaUUID", "mediaName"}) {
          if (name != field) continue;
          pending_ = field == "mediaName" ? Text::mediumName : Text::other;
          guard_.expect(SessionTextBounds::kMediumText, field, "a medium's text longer than a disk listing gives");
        }
        topKey_ = std::move(name);
        state_ = State::afterTopKey;
        return true;
      case State::inMeta:
        if (++metaCount_ > kMaximumSessionFiles) return stop(fail("meta", kTooManyRecords));
        metaKey_ = std::move(name);
        state_ = State::afterMetaKey;
        return true;
      default:
        return stop(fail("", "not JSON"));
    }
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    if (guard_.refusal()) return stop(*guard_.refusal());
    return stop(fail("", "not JSON"));
  }

  std::expected<Session, SessionDecodingError> finish() {
    if (failure_) return Failure(*failure_);
    if (guard_.refusal()) return Failure(*guard_.refusal());
    if (state_ != State::done) return fail("", "not JSON");
    if (auto header = decodeHeader(header_, session_); !header) return Failure(header.error());
    if (!filesSeen_) return fail("files", "missing");
    if (!metaSeen_) return fail("meta", "missing");
    if (auto checkpoint = decodeCheckpoint(header_, session_); !checkpoint) return Failure(checkpoint.error());
    return std::move(session_);
  }

  std::expected<SessionSummary, SessionDecodingError> finishSummary() {
    auto session = finish();
    if (!session) return Failure(session.error());
    return SessionSummary{
        std::move(session->identity), session->sizeBytes, std::move(session->fingerprint), session->savedAt, fileCount_,
        session->lastScannedOffset};
  }

 private:
  enum class State { start, inDocument, afterTopKey, inFiles, inMeta, afterMetaKey, capturing, done };
  enum class Capture { header, file, meta, skip };

  static bool isHeaderKey(std::string_view key) {
    return key == "identity" || key == "mediaUUID" || key == "mediaName" || key == "sizeBytes" ||
           key == "fingerprint" || key == "savedAt" || key == "lastScannedOffset";
  }

  // The texts whose bound is not in bytes alone, checked once they are whole (the guard has
  // already kept them within their bytes).
  enum class Text { other, cameraLabel, mediumName };

  // Sets the bound of the text a key of a file record or a metadata entry may hold.
  void expectText(std::string_view name) {
    const std::size_t depth = capture_ == Capture::skip ? skipDepth_ : builder_.depth();
    if (depth != 1) return;
    const bool file = capture_ == Capture::file || (capture_ == Capture::skip && resumeState_ == State::inFiles);
    const bool meta = capture_ == Capture::meta || (capture_ == Capture::skip && resumeState_ == State::inMeta);
    if (file && name == "originalName") {
      guard_.expect(SessionTextBounds::kFileName, "files", "a file name longer than a listing gives");
    } else if (file && name == "originalFolder") {
      guard_.expect(SessionTextBounds::kFolder, "files", "a folder longer than a listing gives");
    } else if (meta && (name == "cameraModel" || name == "cameraSerial")) {
      // The written string holds the text and at least its two quotation marks.
      guard_.expect(SessionTextBounds::kCameraLabelJSON - 2, "meta", kLabelTooLong);
      pending_ = Text::cameraLabel;
    }
  }

  bool withinCharacterBound(const string_t& text) {
    const Text kind = std::exchange(pending_, Text::other);
    if (kind == Text::cameraLabel && writeSessionJSON(text).size() > SessionTextBounds::kCameraLabelJSON) {
      return stop(fail("meta", kLabelTooLong));
    }
    if (kind == Text::mediumName && countGraphemes(text) > SessionTextBounds::kMediumNameCharacters) {
      return stop(fail("mediaName", "a medium's name longer than a disk listing gives"));
    }
    return true;
  }

  bool deeper() { return ++depth_ <= kMaximumNesting || stop(fail("", "nested too deeply")); }
  bool shallower() {
    --depth_;
    return true;
  }

  bool stop(SessionDecodingError error) {
    if (!failure_) failure_ = std::move(error);
    return false;
  }
  bool stop(const Failure& error) { return stop(error.error()); }

  void beginCapture(Capture capture, State resume) {
    capture_ = capture;
    resumeState_ = resume;
    skipDepth_ = 0;
    state_ = State::capturing;
  }

  bool value(Json item) {
    pending_ = Text::other;
    switch (state_) {
      case State::capturing:
        if (capture_ == Capture::skip) return true;
        builder_.value(std::move(item));
        return withinBound();
      case State::afterTopKey:
        state_ = State::inDocument;
        if (topKey_ == "files") {
          // Null reads as absent, as for every key.
          if (!item.is_null()) return stop(fail("files", "expected an array"));
          filesSeen_ = false;
          session_.files.clear();
          return true;
        }
        if (topKey_ == "meta") {
          if (!item.is_null()) return stop(fail("meta", "expected an object"));
          metaSeen_ = false;
          session_.meta.clear();
          return true;
        }
        if (isHeaderKey(topKey_)) header_[topKey_] = std::move(item);
        return true;
      case State::inFiles:
        return counted() && addFile(item);
      case State::afterMetaKey:
        state_ = State::inMeta;
        return !readsCatalog_ || addMeta(item);
      default:
        return stop(fail("", "expected an object"));
    }
  }

  bool open(Json container) {
    pending_ = Text::other;
    const bool isArray = container.is_array();
    switch (state_) {
      case State::capturing:
        if (capture_ == Capture::skip) {
          ++skipDepth_;
          return true;
        }
        builder_.open(std::move(container));
        return withinBound();
      case State::start:
        if (isArray) return stop(fail("", "expected an object"));
        state_ = State::inDocument;
        return true;
      case State::afterTopKey:
        if (topKey_ == "files") {
          if (!isArray) return stop(fail("files", "expected an array"));
          filesSeen_ = true;
          session_.files.clear();
          state_ = State::inFiles;
          return true;
        }
        if (topKey_ == "meta") {
          if (isArray) return stop(fail("meta", "expected an object"));
          metaSeen_ = true;
          session_.meta.clear();
          state_ = State::inMeta;
          return true;
        }
        if (!isHeaderKey(topKey_)) {
          beginCapture(Capture::skip, State::inDocument);
          ++skipDepth_;
          return true;
        }
        beginCapture(Capture::header, State::inDocument);
        builder_.open(std::move(container));
        return true;
      case State::inFiles:
        if (!counted()) return false;
        if (!readsCatalog_) {
          if (!container.is_object()) return stop(fail("files", "expected an object"));
          beginCapture(Capture::skip, State::inFiles);
          ++skipDepth_;
          return true;
        }
        beginCapture(Capture::file, State::inFiles);
        builder_.open(std::move(container));
        return true;
      case State::afterMetaKey:
        if (!readsCatalog_) {
          beginCapture(Capture::skip, State::inMeta);
          ++skipDepth_;
          return true;
        }
        beginCapture(Capture::meta, State::inMeta);
        builder_.open(std::move(container));
        return true;
      default:
        return stop(fail("", "not JSON"));
    }
  }

  bool close() {
    switch (state_) {
      case State::capturing:
        if (capture_ == Capture::skip) {
          if (--skipDepth_ == 0) state_ = resumeState_;
          return true;
        }
        builder_.close();
        if (!builder_.complete()) return true;
        state_ = resumeState_;
        if (capture_ == Capture::file) return addFile(builder_.take());
        if (capture_ == Capture::meta) return addMeta(builder_.take());
        header_[topKey_] = builder_.take();
        return true;
      case State::inFiles:
      case State::inMeta:
        state_ = State::inDocument;
        return true;
      case State::inDocument:
        state_ = State::done;
        return true;
      default:
        return stop(fail("", "not JSON"));
    }
  }

  // Every record of the catalog is counted as it starts, so that the reader stops at the first
  // one past what a scan writes.
  bool counted() { return ++fileCount_ <= kMaximumSessionFiles || stop(fail("files", kTooManyRecords)); }

  bool withinBound() {
    if (builder_.nodes() <= kMaximumValuesPerEntry) return true;
    const char* key = capture_ == Capture::file ? "files" : capture_ == Capture::meta ? "meta" : topKey_.c_str();
    return stop(fail(key, "a value is too large"));
  }

  bool addFile(const Json& object) {
    if (!readsCatalog_) return stop(fail("files", "expected an object"));
    auto file = decodeFileEntry(object);
    if (!file) return stop(file.error());
    session_.files.push_back(std::move(*file));
    return true;
  }

  bool addMeta(const Json& object) {
    auto meta = decodeFileMeta(object);
    if (!meta) return stop(fail("meta", meta.error().description()));
    session_.meta.insert_or_assign(metaKey_, std::move(*meta));
    return true;
  }

  bool readsCatalog_;
  TextGuard& guard_;
  Text pending_ = Text::other;
  std::size_t depth_ = 0;
  std::int64_t fileCount_ = 0;
  std::int64_t metaCount_ = 0;
  State state_ = State::start;
  State resumeState_ = State::start;
  Capture capture_ = Capture::skip;
  std::size_t skipDepth_ = 0;
  std::string topKey_;
  std::string metaKey_;
  ValueBuilder builder_;
  Json header_ = Json::object();
  bool filesSeen_ = false;
  bool metaSeen_ = false;
  Session session_;
  std::optional<SessionDecodingError> failure_;
};

void appendKey(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

}  // namespace

std::string SessionDecodingError::description() const {
  if (key.empty()) return fmt::format("The saved session is invalid: {}.", reason);
  return fmt::format("The saved session is invalid: \"{}\": {}.", key, reason);
}

std::string SessionEncodingError::description() const {
  return fmt::format("The session could not be written: {}.", reason);
}

std::string writeSessionJSON(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<std::string, SessionEncodingError> encodeSessionDocument(const Session& session) {
  return encodeSessionDocument(session, session.meta);
}

std::expected<std::string, SessionEncodingError> encodeSessionDocument(const Session& session,
                                                                       const std::map<std::string, FileMeta>& meta) {
  const auto savedAt = formatInternetDate(session.savedAt);
  if (!savedAt) return std::unexpected(SessionEncodingError{"the save date has no four-digit year"});
  try {
    std::string out;
    out.reserve(256 + session.files.size() * 420);
    out += '{';
    appendKey(out, "identity");
    out += writeSessionJSON(session.identity);
    if (session.mediaUUID) {
      out += ',';
      appendKey(out, "mediaUUID");
      out += writeSessionJSON(*session.mediaUUID);
    }
    out += ',';
    appendKey(out, "mediaName");
    out += writeSessionJSON(session.mediaName);
    out += ',';
    appendKey(out, "sizeBytes");
    out += std::to_string(session.sizeBytes);
    out += ',';
    appendKey(out, "fingerprint");
    out += writeSessionJSON(session.fingerprint);
    out += ',';
    appendKey(out, "savedAt");
    out += writeSessionJSON(*savedAt);
    out += ',';
    appendKey(out, "files");
    out += '[';
    bool first = true;
    for (const RecoveredFile& file : session.files) {
      if (!first) out += ',';
      first = false;
      out += writeSessionJSON(encodeRecoveredFile(file));
    }
    out += "],";
    appendKey(out, "meta");
    out += '{';
    first = true;
    for (const auto& [key, entry] : meta) {
      if (!first) out += ',';
      first = false;
      out += writeSessionJSON(key);
      out += ':';
      out += writeSessionJSON(encodeFileMeta(entry));
    }
    out += '}';
    if (session.lastScannedOffset) {
      out += ',';
      appendKey(out, "lastScannedOffset");
      out += std::to_string(*session.lastScannedOffset);
    }
    out += '}';
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(SessionEncodingError{"not enough memory"});
  } catch (const std::length_error&) {
    return std::unexpected(SessionEncodingError{"not enough memory"});
  }
}

namespace {

template <class Result, class Source>
std::expected<Result, SessionDecodingError> readDocument(Source source, bool readsCatalog) {
  try {
    TextGuard guard;
    GuardedInput<Source> input(std::move(source), guard);
    SessionStreamReader reader(readsCatalog, guard);
    Json::sax_parse(input.begin(), input.end(), &reader);
    if constexpr (std::is_same_v<Result, Session>) {
      return reader.finish();
    } else {
      return reader.finishSummary();
    }
  } catch (const std::bad_alloc&) {
    return fail("", "not enough memory");
  } catch (const std::length_error&) {
    return fail("", "not enough memory");
  } catch (const nlohmann::json::exception& error) {
    return fail("", error.what());
  }
}

template <class Result>
std::expected<Result, SessionDecodingError> readBytes(ByteView document, bool readsCatalog) {
  return readDocument<Result>(MemorySource{document.data(), document.data() + document.size()}, readsCatalog);
}

template <class Result>
std::expected<Result, SessionDecodingError> readStream(std::istream& document, bool readsCatalog) {
  return readDocument<Result>(StreamSource{document.rdbuf()}, readsCatalog);
}

}  // namespace

std::expected<Session, SessionDecodingError> decodeSession(ByteView document) {
  return readBytes<Session>(document, true);
}

std::expected<Session, SessionDecodingError> decodeSession(std::istream& document) {
  return readStream<Session>(document, true);
}

std::expected<SessionSummary, SessionDecodingError> decodeSessionSummary(ByteView document) {
  return readBytes<SessionSummary>(document, false);
}

std::expected<SessionSummary, SessionDecodingError> decodeSessionSummary(std::istream& document) {
  return readStream<SessionSummary>(document, false);
}

}  // namespace kestrune
