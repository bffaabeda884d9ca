/*
 * Keeps the settings as one JSON object in memory under mutex_, read once by open and rewritten
 * whole after each change. A setter checks that its value can be serialised, stores it, then calls
 * persist. persist either writes the file at once or, for a store with a Writer, counts the change
 * in changes_ and queues writeBehind. writeBehind advances written_ and wakes flush, which waits
 * for the count it saw at entry. writeFile replaces the file through a fresh temporary in the same
 * folder: write, fsync, rename, then fsync the folder.
 */
#include "platform/key_value_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <nlohmann/json.hpp>
#include <random>
#include <utility>

#include "platform/blocking_rule.hpp"
#include "platform/dispatch.hpp"
#include "platform/posix.hpp"
#include "platform/unique_fd.hpp"
#include "platform/xdg_dirs.hpp"

namespace kestrune {

using Json = nlohmann::json;

// Only forward-declared in the header, so only this file depends on the JSON library's type.
struct KeyValueStore::Values {
  Json object = Json::object();
};

// The queue that writeBehind tasks are posted to; it exists only for a store opened with
// openWritingBehind.
struct KeyValueStore::Writer {
  SerialQueue queue{"thekestrune.defaults", QualityOfService::utility};
};

namespace {

// The file is ours and small; anything far larger, or nested deeper than anything we write,
// is not ours and is treated as damaged rather than parsed.
constexpr std::size_t maximumFileSize = 16 * 1024 * 1024;
constexpr int maximumNesting = 64;

// A date is stored as an object with this single member holding seconds since 1970. That keeps it
// apart from a plain real.
constexpr std::string_view dateTag = "date";
// Beyond this many seconds from 1970 a date no longer fits the clock's nanosecond count.
constexpr double maximumDateSeconds = 9.0e9;

// Counts bracket depth outside strings, tracking backslash escapes so that "\"" does not end a
// string. For example, {"a":"[["} has depth 1. It runs before parsing, so the parser never meets
// deeper nesting than the limit.
bool nestingWithinLimit(std::string_view text) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"')
      inString = true;
    else if (c == '[' || c == '{') {
      if (++depth > maximumNesting) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// Whether the text can go into the file: the serialiser refuses text that is not UTF-8.
bool serialisable(std::string_view text) {
  try {
    (void)Json(std::string(text)).dump();
    return true;
  } catch (const Json::exception&) {
    return false;
  }
}

// A bare name such as "defaults.json" has an empty parent, which is mapped to "." so the folder
// can still be opened.
std::filesystem::path folderOf(const std::filesystem::path& file) {
  auto parent = file.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

UniqueFd openFolder(const std::filesystem::path& folder) {
  return UniqueFd(posix::retryEINTR([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
}

struct Loaded {
  Json object = Json::object();
  bool damaged = false;
};

// Returns an empty undamaged result when there is nothing to read. It sets damaged only when the
// text is too big, too deep, not JSON or not an object.
Loaded load(const std::filesystem::path& file) {
  Loaded result;
  // A FIFO put in the file's place must not hang start-up.
  auto opened = posix::openRegularFile(AT_FDCWD, file.c_str(), O_RDONLY);
  if (!opened) return result;  // missing, unreadable or not a file: nothing to keep
  const UniqueFd fd = std::move(opened->fd);
  const struct stat& info = opened->status;
  if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > maximumFileSize) {
    result.damaged = true;
    return result;
  }

  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = posix::retryEINTR([&] { return ::read(fd.get(), buffer, sizeof buffer); });
    // A read error is not damage: the store starts empty but the file is not set aside.
    if (n < 0) return result;
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Checked again while reading because the file can grow after it was stat'ed.
    if (text.size() > maximumFileSize) {
      result.damaged = true;
      return result;
    }
  }

  if (!nestingWithinLimit(text)) {
    result.damaged = true;
    return result;
  }
  // Without exceptions, malformed text yields a discarded value. A top-level array or number is
  // valid JSON but still counts as damaged.
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    result.damaged = true;
    return result;
  }
  result.object = std::move(parsed);
  return result;
}

// rename replaces any earlier "<name>.corrupt", so only the latest damaged file is kept.
void setAside(const std::filesystem::path& file) {
  std::filesystem::path corrupt = file;
  corrupt += ".corrupt";
  ::rename(file.c_str(), corrupt.c_str());
}

// Gives 16 lowercase hex digits, lowest nibble first. The counter makes successive calls in one
// process differ, while the random seed and the pid make different runs and processes differ.
std::string uniqueSuffix() {
  static std::atomic<std::uint64_t> counter{0};
  static const std::uint64_t seed = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }();
  std::uint64_t value = seed ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ULL) ^ static_cast<std::uint64_t>(::getpid());
  static constexpr char hex[] = "0123456789abcdef";
  std::string suffix;
  for (int i = 0; i < 16; ++i, value >>= 4) suffix.push_back(hex[value & 0xF]);
  return suffix;
}

}  // namespace

KeyValueStore::Operations KeyValueStore::Operations::live() {
  Operations operations;
  operations.openat = [](int directory, const char* name, int flags, mode_t mode) {
    return ::openat(directory, name, flags, mode);
  };
  operations.write = [](int fd, const void* data, std::size_t size) { return ::write(fd, data, size); };
  operations.fsync = [](int fd) {
    blocking_rule::requireOffMain("fsync");
    return ::fsync(fd);
  };
  operations.renameat = [](int fromDirectory, const char* from, int toDirectory, const char* to) {
    return ::renameat(fromDirectory, from, toDirectory, to);
  };
  return operations;
}

KeyValueStore::KeyValueStore(std::filesystem::path file, Operations operations)
    : file_(std::move(file)), operations_(std::move(operations)), values_(std::make_unique<Values>()) {}

KeyValueStore::~KeyValueStore() {
  // The last change reaches the file before the store goes; the queue then joins its thread.
  if (writer_) flush();
}

// The constructor is private, so make_shared cannot reach it and the object is built with new.
std::shared_ptr<KeyValueStore> KeyValueStore::open(std::filesystem::path file, Operations operations) {
  std::shared_ptr<KeyValueStore> store(new KeyValueStore(std::move(file), std::move(operations)));
  Loaded loaded = load(store->file_);
  // Kept aside rather than overwritten, so that the next write cannot destroy what a person
  // may still want to look at or mend.
  if (loaded.damaged) setAside(store->file_);
  store->values_->object = std::move(loaded.object);
  return store;
}

std::shared_ptr<KeyValueStore> KeyValueStore::openWritingBehind(std::filesystem::path file, Operations operations) {
  auto store = open(std::move(file), std::move(operations));
  // Set only after open has loaded, so loading never queues a write.
  store->writer_ = std::make_unique<Writer>();
  return store;
}

// Waits only for changes counted when the call began. For example, with changes_ 3 and written_ 1,
// it returns once a writeBehind that took its snapshot at 3 or later has finished, even if more
// changes arrived meanwhile.
bool KeyValueStore::flush(std::optional<std::chrono::steady_clock::duration> limit) {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = changes_;
  const auto done = [&] { return written_ >= target; };
  if (!writer_) return lastWriteSucceeded_;
  if (limit) {
    if (!writtenChanged_.wait_for(lock, *limit, done)) return false;
  } else {
    writtenChanged_.wait(lock, done);
  }
  return lastWriteSucceeded_;
}

void KeyValueStore::writeBehind() {
  std::string contents;
  std::uint64_t carried = 0;
  {
    std::lock_guard lock(mutex_);
    // Cleared under the same lock as the snapshot, so a change made after this point queues a new
    // write rather than being lost.
    writeQueued_ = false;
    carried = changes_;
    try {
      // Only the snapshot is taken under the lock; the slow disk work below runs unlocked so
      // setters are not held up.
      contents = values_->object.dump(2) + "\n";
    } catch (const Json::exception&) {
      contents.clear();
    }
  }
  const bool ok = !contents.empty() && writeFile(contents);
  {
    std::lock_guard lock(mutex_);
    // written_ advances even when the write failed, so flush never waits forever;
    // lastWriteSucceeded_ then tells it the file lacks the changes.
    written_ = std::max(written_, carried);
    lastWriteSucceeded_ = ok;
  }
  writtenChanged_.notify_all();
}

std::filesystem::path KeyValueStore::defaultFile() {
  auto folder = XdgDirs::applicationConfigFolder();
  if (folder.empty()) return {};
  return folder / "defaults.json";
}

std::optional<bool> KeyValueStore::boolean(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_->object.find(key);
  if (it == values_->object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<std::int64_t> KeyValueStore::integer(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_->object.find(key);
  if (it == values_->object.end()) return std::nullopt;
  // Parsed non-negative integers come back as unsigned JSON numbers; they read as integers only
  // while they fit int64_t.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto value = it->get<std::uint64_t>();
    if (value <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(value);
  }
  return std::nullopt;
}

std::optional<double> KeyValueStore::real(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_->object.find(key);
  if (it == values_->object.end() || !it->is_number_float()) return std::nullopt;
  return it->get<double>();
}

std::optional<std::string> KeyValueStore::text(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_->object.find(key);
  if (it == values_->object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::chrono::system_clock::time_point> KeyValueStore::date(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_->object.find(key);
  // Only an object with exactly one member, a numeric "date", is a date. Any other object is
  // refused.
  if (it == values_->object.end() || !it->is_object() || it->size() != 1) return std::nullopt;
  auto tagged = it->find(dateTag);
  if (tagged == it->end() || !tagged->is_number()) return std::nullopt;
  double seconds = tagged->get<double>();
  if (!std::isfinite(seconds) || std::fabs(seconds) > maximumDateSeconds) return std::nullopt;
  // Rounded to whole microseconds: 1.0000004 seconds becomes 1000000 µs.
  auto micros = std::chrono::round<std::chrono::microseconds>(std::chrono::duration<double>(seconds));
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(micros));
}

bool KeyValueStore::contains(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return values_->object.contains(key);
}

template <class Value>
bool KeyValueStore::store(std::string_view key, Value&& value) {
  // Checked before taking the lock, and a refused key leaves the values untouched.
  if (!serialisable(key)) return false;
  std::lock_guard lock(mutex_);
  // Replaces any previous value under the key, whatever kind it was.
  values_->object[std::string(key)] = std::forward<Value>(value);
  return persist();
}

bool KeyValueStore::setBoolean(std::string_view key, bool value) { return store(key, Json(value)); }

bool KeyValueStore::setInteger(std::string_view key, std::int64_t value) { return store(key, Json(value)); }

bool KeyValueStore::setReal(std::string_view key, double value) {
  // JSON has no spelling for NaN or the infinities; the serialiser would write null.
  if (!std::isfinite(value)) return false;
  return store(key, Json(value));
}

bool KeyValueStore::setText(std::string_view key, std::string_view value) {
  if (!serialisable(value)) return false;
  return store(key, Json(std::string(value)));
}

bool KeyValueStore::setDate(std::string_view key, std::chrono::system_clock::time_point value) {
  double seconds = std::chrono::duration<double>(value.time_since_epoch()).count();
  return store(key, Json::object({{std::string(dateTag), seconds}}));
}

bool KeyValueStore::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = values_->object.find(key);
  // Removing an absent key changes nothing and writes nothing.
  if (it == values_->object.end()) return true;
  values_->object.erase(it);
  return persist();
}

// Without a writer, the file is written while the caller still holds mutex_, so other readers and
// setters wait for the disk.
bool KeyValueStore::persist() {
  if (writer_) {
    ++changes_;
    // A write already queued has not taken its snapshot yet: it carries this change too.
    if (!writeQueued_) {
      writeQueued_ = true;
      // Captures this; the destructor's flush waits for the queued task before the store goes.
      writer_->queue.async([this] { writeBehind(); });
    }
    return true;
  }
  std::string contents;
  try {
    contents = values_->object.dump(2) + "\n";
  } catch (const Json::exception&) {
    return false;
  }
  lastWriteSucceeded_ = writeFile(contents);
  return lastWriteSucceeded_;
}

bool KeyValueStore::writeFile(const std::string& contents) const {
  std::filesystem::path folder = folderOf(file_);
  std::string name = file_.filename().string();
  if (name.empty()) return false;
  UniqueFd directory = openFolder(folder);
  // A missing folder is created once and opened again; any other failure gives up.
  if (!directory && errno == ENOENT) {
    XdgDirs::makeFolder(folder);
    directory = openFolder(folder);
  }
  if (!directory) return false;

  std::string temporary;
  UniqueFd out;
  // Up to 16 fresh names are tried, and only a name clash (EEXIST) leads to a retry. O_EXCL and
  // O_NOFOLLOW keep the code from writing through an existing file or a symlink; the mode is 0600.
  for (int attempt = 0; attempt < 16 && !out; ++attempt) {
    temporary = "." + name + ".tmp-" + uniqueSuffix();
    out = UniqueFd(posix::retryEINTR([&] {
      return operations_.openat(directory.get(), temporary.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    }));
    if (!out && errno != EEXIST) return false;
  }
  if (!out) return false;

  // The temporary is closed, then unlinked, so a failed write leaves no stray file behind.
  auto discard = [&] {
    out.reset();
    ::unlinkat(directory.get(), temporary.c_str(), 0);
    return false;
  };

  std::size_t written = 0;
  while (written < contents.size()) {
    ssize_t n = posix::retryEINTR(
        [&] { return operations_.write(out.get(), contents.data() + written, contents.size() - written); });
    // A write of zero bytes counts as failure; otherwise the loop could spin without progress.
    if (n <= 0) return discard();
    written += static_cast<std::size_t>(n);
  }
  // Data is synced before the rename, so the settings name never points at a partly written file.
  if (posix::retryEINTR([&] { return operations_.fsync(out.get()); }) != 0) return discard();
  out.reset();
  // Both names are in the same folder, so the rename replaces the old file in one step.
  if (operations_.renameat(directory.get(), temporary.c_str(), directory.get(), name.c_str()) != 0) {
    ::unlinkat(directory.get(), temporary.c_str(), 0);
    return false;
  }
  // The rename itself is only durable once the folder's entries are.
  return posix::retryEINTR([&] { return operations_.fsync(directory.get()); }) == 0;
}

}  // namespace kestrune
