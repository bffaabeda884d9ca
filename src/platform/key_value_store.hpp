#pragma once
// The user's lasting settings: a small typed store kept as one JSON file (by default
// defaults.json in the application's config folder). Booleans, integers, reals, texts and dates
// are kept apart: a value is read back only as the kind it was stored as, so a Boolean never
// reads as an integer and an integer never as a Boolean or a real.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

class KeyValueStore {
 public:
  // The system calls a write goes through, so that tests can fail them.
  struct Operations {
    std::function<int(int directory, const char* name, int flags, mode_t mode)> openat;
    std::function<ssize_t(int fd, const void* data, std::size_t size)> write;
    std::function<int(int fd)> fsync;
    std::function<int(int fromDirectory, const char* from, int toDirectory, const char* to)> renameat;

    static Operations live();
  };

  // The store kept in `file`. A missing file is an empty store. A file that cannot be understood
  // is set aside as "<name>.corrupt" and the store starts empty. Never fails.
  static std::shared_ptr<KeyValueStore> open(std::filesystem::path file, Operations operations = Operations::live());
  // The same store, but a change is written by a thread of the store's own, so that no caller
  // (the main thread above all) waits for the disk. Changes that come while a write is queued
  // join it: one write carries them all. flush() and the destructor wait for the last one.
  static std::shared_ptr<KeyValueStore> openWritingBehind(std::filesystem::path file,
                                                          Operations operations = Operations::live());

  // $XDG_CONFIG_HOME/thekestrune/defaults.json, or empty when no config folder is known.
  static std::filesystem::path defaultFile();

  ~KeyValueStore();
  KeyValueStore(const KeyValueStore&) = delete;
  KeyValueStore& operator=(const KeyValueStore&) = delete;

  // Each gives the value only when it was stored as that kind.
  std::optional<bool> boolean(std::string_view key) const;
  std::optional<std::int64_t> integer(std::string_view key) const;
  std::optional<double> real(std::string_view key) const;
  std::optional<std::string> text(std::string_view key) const;
  // Dates keep microsecond precision.
  std::optional<std::chrono::system_clock::time_point> date(std::string_view key) const;

  bool contains(std::string_view key) const;

  // Every change is written to the file atomically: at once, or behind the caller for a store
  // that writes behind. The result says whether it reached the disk (for a store that writes
  // behind: that its write is queued; flush() tells); the value is kept in memory for this run
  // either way. A key or text that is not valid UTF-8, and a real that is not finite, cannot be
  // kept in the file and are refused (false, nothing changes).
  bool setBoolean(std::string_view key, bool value);
  bool setInteger(std::string_view key, std::int64_t value);
  bool setReal(std::string_view key, double value);
  bool setText(std::string_view key, std::string_view value);
  bool setDate(std::string_view key, std::chrono::system_clock::time_point value);
  bool remove(std::string_view key);

  const std::filesystem::path& file() const { return file_; }

  // Any thread but the store's writer. Waits, at most `limit` when given, until every change
  // made before the call is in the file or its write failed; true when the file holds them all.
  // For a store that writes at once: whether the last write reached the disk.
  bool flush(std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);

 private:
  struct Values;
  struct Writer;
  KeyValueStore(std::filesystem::path file, Operations operations);

  // Both with mutex_ held.
  bool persist();
  template <class Value>
  bool store(std::string_view key, Value&& value);
  // Without the lock: writes the contents to the file atomically and durably.
  bool writeFile(const std::string& contents) const;
  // The writer's task: the values as they are when it runs.
  void writeBehind();

  const std::filesystem::path file_;
  const Operations operations_;
  mutable std::mutex mutex_;
  std::unique_ptr<Values> values_;
  // Set for a store that writes behind; its counters are under mutex_.
  std::unique_ptr<Writer> writer_;
  std::uint64_t changes_ = 0;
  std::uint64_t written_ = 0;
  bool writeQueued_ = false;
  bool lastWriteSucceeded_ = true;
  std::condition_variable writtenChanged_;
};

}  // namespace kestrune
