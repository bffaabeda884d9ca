/*
 * Tests KeyValueStore, a JSON-file store of booleans, 64-bit integers, reals, texts and dates,
 * where each value is read back only by its own typed getter. Every change is written through an
 * Operations table of system calls, which tests replace to make single steps fail. A failed write
 * keeps the old file whole and the new value in memory. open writes at once and refuses to do so
 * on the main thread, while openWritingBehind queues writes, merges changes made during a write,
 * and reports failures through flush. A malformed file is moved aside as ".corrupt" and the store
 * starts empty.
 */
#include "platform/key_value_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/blocking_rule.hpp"
#include "support/gate.hpp"
#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

std::string readText(const std::filesystem::path& path) {
  Bytes bytes = testing::readFile(path);
  return std::string(bytes.begin(), bytes.end());
}

void writeText(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::string> namesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// What each reader gives for one key, written as a short text so a table can state it.
std::string kindsOf(const KeyValueStore& store, std::string_view key) {
  // Every getter is tried, so a value two getters accepted would show two entries; the tables
  // expect exactly one or none.
  std::string seen;
  if (auto v = store.boolean(key)) seen += *v ? "bool:true " : "bool:false ";
  if (auto v = store.integer(key)) seen += "int:" + std::to_string(*v) + " ";
  if (auto v = store.real(key)) seen += "real:" + std::to_string(*v) + " ";
  if (auto v = store.text(key)) seen += "text:" + *v + " ";
  if (auto v = store.date(key))
    seen +=
        "date:" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(v->time_since_epoch()).count()) + " ";
  return seen;
}

TEST(KeyValueStore, KeepsKindsApartInMemoryAndOnDisk) {
  testing::TempDir dir;
  auto file = dir / "defaults.json";
  auto store = KeyValueStore::open(file);
  struct Case {
    const char* key;
    // The setter returns whether the change reached the file.
    std::function<bool(KeyValueStore&)> set;
    const char* expected;
  };
  const Case cases[] = {
      {"true", [](KeyValueStore& s) { return s.setBoolean("true", true); }, "bool:true "},
      {"false", [](KeyValueStore& s) { return s.setBoolean("false", false); }, "bool:false "},
      {"one", [](KeyValueStore& s) { return s.setInteger("one", 1); }, "int:1 "},
      {"zero", [](KeyValueStore& s) { return s.setInteger("zero", 0); }, "int:0 "},
      {"min", [](KeyValueStore& s) { return s.setInteger("min", INT64_MIN); }, "int:-9223372036854775808 "},
      // A whole real must stay a real after the round trip through the file.
      {"whole real", [](KeyValueStore& s) { return s.setReal("whole real", 2.0); }, "real:2.000000 "},
      {"real", [](KeyValueStore& s) { return s.setReal("real", 0.5); }, "real:0.500000 "},
      {"text true", [](KeyValueStore& s) { return s.setText("text true", "true"); }, "text:true "},
      {"text one", [](KeyValueStore& s) { return s.setText("text one", "1"); }, "text:1 "},
      {"empty text", [](KeyValueStore& s) { return s.setText("empty text", ""); }, "text: "},
      {"date", [](KeyValueStore& s) { return s.setDate("date", Clock::time_point(1700000000s)); }, "date:1700000000 "},
  };
  // All setters must succeed before any reading, so the later checks see a file holding every
  // case.
  for (const auto& c : cases) ASSERT_TRUE(c.set(*store)) << c.key;
  // An absent key yields nothing from every getter.
  EXPECT_EQ(kindsOf(*store, "absent"), "");

  // A second store on the same file reads only what was written, so agreeing with the table proves
  // the file form keeps each kind.
  auto reopened = KeyValueStore::open(file);
  for (const auto& c : cases) {
    EXPECT_EQ(kindsOf(*store, c.key), c.expected) << "in memory: " << c.key;
    EXPECT_EQ(kindsOf(*reopened, c.key), c.expected) << "reopened: " << c.key;
  }
}

TEST(KeyValueStore, ReadsAHandWrittenFileByExactKind) {
  testing::TempDir dir;
  auto file = dir / "defaults.json";
  // In this file, numbers without a fraction or exponent become integers and the others become
  // reals. A date is an object whose one member, "date", holds seconds since the epoch.
  writeText(file, R"({
    "flag": true,
    "count": 1,
    "ratio": 1.0,
    "huge": 18446744073709551615,
    "exponent": 1e3,
    "name": "x",
    "when": {"date": 1700000000.25},
    "when whole": {"date": 1700000000},
    "not a date": {"date": "yesterday"},
    "tagged twice": {"date": 1, "other": 2},
    "far future": {"date": 1e300},
    "nothing": null,
    "list": [1, 2]
  })");
  auto store = KeyValueStore::open(file);
  EXPECT_EQ(store->boolean("flag"), true);
  EXPECT_EQ(kindsOf(*store, "flag"), "bool:true ");
  EXPECT_EQ(kindsOf(*store, "count"), "int:1 ");
  EXPECT_EQ(kindsOf(*store, "ratio"), "real:1.000000 ");
  // 18446744073709551615 is 2^64 - 1, above INT64_MAX, and is not offered as a real either.
  EXPECT_EQ(kindsOf(*store, "huge"), "");  // beyond a signed 64-bit integer
  // 1e3 has an exponent, so it is a real even though its value is whole.
  EXPECT_EQ(kindsOf(*store, "exponent"), "real:1000.000000 ");
  EXPECT_EQ(kindsOf(*store, "name"), "text:x ");
  // The fraction is kept: 1700000000.25 becomes 1700000000 s plus 250 ms.
  EXPECT_EQ(store->date("when"), Clock::time_point(1700000000s + 250ms));
  EXPECT_EQ(store->date("when whole"), Clock::time_point(1700000000s));
  // These values have no known kind, so every getter gives nothing, yet contains still reports
  // them. 1e300 seconds lies beyond any 64-bit clock count.
  for (const char* key : {"not a date", "tagged twice", "far future", "nothing", "list"}) {
    EXPECT_EQ(kindsOf(*store, key), "") << key;
    EXPECT_TRUE(store->contains(key)) << key;
  }

  // Values of no known kind survive a write of another key.
  ASSERT_TRUE(store->setBoolean("flag", false));
  auto reopened = KeyValueStore::open(file);
  EXPECT_EQ(reopened->boolean("flag"), false);
  // Rewriting "flag" kept the entries of unknown kind rather than dropping them.
  EXPECT_TRUE(reopened->contains("list"));
  EXPECT_TRUE(reopened->contains("nothing"));
}

TEST(KeyValueStore, PersistsEveryChangeAcrossReopening) {
  testing::TempDir dir;
  // The folders are missing: the first write makes them, private to the user.
  auto folder = dir / "config" / "thekestrune";
  auto file = folder / "defaults.json";
  {
    // Opening does not create the missing folders; the first setter does.
    auto store = KeyValueStore::open(file);
    EXPECT_FALSE(store->contains("kestrune.defaults.showOnlyIntact"));
    EXPECT_TRUE(store->setBoolean("kestrune.defaults.showOnlyIntact", true));
    EXPECT_TRUE(store->setText("kestrune.defaults.resultsSort", "size"));
    EXPECT_TRUE(store->setInteger("gone", 5));
    EXPECT_TRUE(store->remove("gone"));
    // Removing a key that was never there still reports success.
    EXPECT_TRUE(store->remove("never there"));
    EXPECT_TRUE(store->setText("kestrune.defaults.resultsSort", "date"));
  }
  auto store = KeyValueStore::open(file);
  EXPECT_EQ(store->boolean("kestrune.defaults.showOnlyIntact"), true);
  EXPECT_EQ(store->text("kestrune.defaults.resultsSort"), "date");
  EXPECT_FALSE(store->contains("gone"));

  // Both newly made folders must get mode 0700 and the file 0600.
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "config").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(namesIn(folder), std::vector<std::string>{"defaults.json"});  // no temporary left
}

TEST(KeyValueStore, SetsAMalformedFileAside) {
  // This is 100000 nested arrays. Like a top-level array or text, trailing text, invalid UTF-8 and
  // an empty file, it must be handled as malformed, since the store needs a single object.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string cases[] = {
      "{", "not json", "", "[1, 2]", "\"a text\"", "{\"a\": 1} trailing", "{\"bad\": \"\xff\xfe\"}", deep,
  };
  for (const auto& contents : cases) {
    // Each case gets its own folder, so one case's ".corrupt" copy cannot be confused with
    // another's.
    testing::TempDir dir;
    auto file = dir / "defaults.json";
    writeText(file, contents);
    auto store = KeyValueStore::open(file);
    EXPECT_FALSE(store->contains("a")) << contents.substr(0, 20);
    // Opening renames the bad file to "defaults.json.corrupt" with its bytes unchanged, leaving
    // the original name free.
    EXPECT_FALSE(std::filesystem::exists(file)) << contents.substr(0, 20);
    EXPECT_EQ(readText(dir / "defaults.json.corrupt"), contents) << contents.substr(0, 20);

    // The next write creates a fresh file and leaves the set-aside copy as it was.
    ASSERT_TRUE(store->setInteger("a", 1));
    EXPECT_EQ(KeyValueStore::open(file)->integer("a"), 1);
    EXPECT_EQ(readText(dir / "defaults.json.corrupt"), contents) << "the damaged copy is kept";
  }
}

TEST(KeyValueStore, MissingFileIsAnEmptyStore) {
  testing::TempDir dir;
  // A missing file gives an empty store, and opening creates nothing.
  auto store = KeyValueStore::open(dir / "defaults.json");
  EXPECT_FALSE(store->contains("anything"));
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{});  // nothing is written by opening
}

TEST(KeyValueStore, KeepsUnicodeTexts) {
  testing::TempDir dir;
  auto file = dir / "defaults.json";
  const std::string keys[] = {"名前", "clé", "emoji 🐦"};
  // The values include quote, backslash, newline and a no-break space, so JSON escaping is
  // exercised both when writing and when reading.
  const std::string values[] = {"日本語のテキスト", "Été – «déjà»", "🦅\u00a0\"quoted\" \\ back\nline"};
  {
    auto store = KeyValueStore::open(file);
    for (std::size_t i = 0; i < std::size(keys); ++i) ASSERT_TRUE(store->setText(keys[i], values[i]));
    // Text that is not UTF-8 has no JSON form: refused, not mangled.
    EXPECT_FALSE(store->setText("broken", "\xc3("));
    // Invalid UTF-8 in a key is refused just as it is in a value.
    EXPECT_FALSE(store->setBoolean("\xff", true));
    EXPECT_FALSE(store->contains("broken"));
  }
  auto store = KeyValueStore::open(file);
  for (std::size_t i = 0; i < std::size(keys); ++i) EXPECT_EQ(store->text(keys[i]), values[i]) << keys[i];
}

TEST(KeyValueStore, DatesAndRealsRoundTrip) {
  testing::TempDir dir;
  auto file = dir / "defaults.json";
  // Microseconds must survive the round trip, and so must a date before 1970 with a fraction, here
  // -86400.5 s.
  const Clock::time_point when = Clock::time_point(1700000000s + 123456us);
  const Clock::time_point before1970 = Clock::time_point(-86400s - 500ms);
  {
    auto store = KeyValueStore::open(file);
    ASSERT_TRUE(store->setDate("lastScanStarted", when));
    ASSERT_TRUE(store->setDate("old", before1970));
    // One third and the smallest subnormal check that reals are written with enough digits to read
    // back bit-exact.
    ASSERT_TRUE(store->setReal("third", 1.0 / 3.0));
    ASSERT_TRUE(store->setReal("tiny", std::numeric_limits<double>::denorm_min()));
    // JSON cannot spell these; the store refuses rather than write null.
    EXPECT_FALSE(store->setReal("nan", std::nan("")));
    EXPECT_FALSE(store->setReal("infinity", std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(store->contains("nan"));
  }
  auto store = KeyValueStore::open(file);
  EXPECT_EQ(store->date("lastScanStarted"), when);
  EXPECT_EQ(store->date("old"), before1970);
  EXPECT_EQ(store->real("third"), 1.0 / 3.0);
  EXPECT_EQ(store->real("tiny"), std::numeric_limits<double>::denorm_min());
  // A date is not also an integer: the integer getter gives nothing for it.
  EXPECT_EQ(store->integer("lastScanStarted"), std::nullopt);
}

TEST(KeyValueStore, AFailedWriteLeavesTheOldFileWhole) {
  // Each case makes one system call fail. In shortThenFail the first write call writes only 3
  // bytes and the next call fails, so a partly written temporary file exists when the write gives
  // up.
  enum class Failing { openat, write, shortThenFail, fileSync, rename };
  struct Case {
    const char* name;
    Failing failing;
  };
  const Case cases[] = {{"open", Failing::openat},
                        {"write", Failing::write},
                        {"write after a short write", Failing::shortThenFail},
                        {"fsync", Failing::fileSync},
                        {"rename", Failing::rename}};
  for (const auto& c : cases) {
    testing::TempDir dir;
    auto file = dir / "defaults.json";
    // A first good write through the live operations produces the file whose bytes must survive
    // each failure.
    ASSERT_TRUE(KeyValueStore::open(file)->setText("kept", "old"));
    const std::string before = readText(file);

    auto operations = KeyValueStore::Operations::live();
    // This copy of the real operations lets the short-write case call the real write for its first
    // 3 bytes.
    auto live = operations;
    int writes = 0;
    if (c.failing == Failing::openat) {
      operations.openat = [](int, const char*, int, mode_t) {
        errno = EACCES;
        return -1;
      };
    } else if (c.failing == Failing::write) {
      operations.write = [](int, const void*, std::size_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
      };
    } else if (c.failing == Failing::shortThenFail) {
      operations.write = [&](int fd, const void* data, std::size_t) -> ssize_t {
        if (writes++ == 0) return live.write(fd, data, 3);
        errno = EIO;
        return -1;
      };
    } else if (c.failing == Failing::fileSync) {
      operations.fsync = [](int) {
        errno = EIO;
        return -1;
      };
    } else {
      operations.renameat = [](int, const char*, int, const char*) {
        errno = EXDEV;
        return -1;
      };
    }

    auto store = KeyValueStore::open(file, operations);
    // A failed durable write makes the setter return false, but the value is kept in memory, the
    // file keeps its bytes, and the temporary file is removed in every case, including a failed
    // open.
    EXPECT_FALSE(store->setText("kept", "new")) << c.name;
    EXPECT_EQ(store->text("kept"), "new") << c.name << ": kept in memory for this run";
    EXPECT_EQ(readText(file), before) << c.name;
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"defaults.json"}) << c.name << ": temporary removed";
  }
}

TEST(KeyValueStore, ConcurrentWritersLoseNothing) {
  testing::TempDir dir;
  auto file = dir / "defaults.json";
  // The threads copy the shared_ptr, so the store outlives none of them. After join, a fresh open
  // must show all 20 keys: no write may replace another thread's change with an older snapshot.
  auto store = KeyValueStore::open(file);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([store, t] {
      for (int i = 0; i < 5; ++i) {
        std::string key = "k" + std::to_string(t) + "." + std::to_string(i);
        store->setInteger(key, t * 100 + i);
        (void)store->integer(key);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  auto reopened = KeyValueStore::open(file);
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(reopened->integer("k" + std::to_string(t) + "." + std::to_string(i)), t * 100 + i);
    }
  }
}

// The main thread hands a change over and goes on: the write happens behind it, and changes made
// while a write is under way go into one more write, not one each.
TEST(KeyValueStore, WritingBehindCoalescesChangesAndHasThemAllInTheFileByTheEnd) {
  testing::TempDir dir;
  auto file = dir / "defaults.json";
  auto operations = KeyValueStore::Operations::live();
  const auto live = operations;
  // The first rename calls held->pass(), and waitForWaiting(1) below returns once that call is
  // under way. This holds the first write mid-way until held->open() releases it.
  const auto held = testing::Gate::make();
  auto renames = std::make_shared<std::atomic<int>>(0);
  operations.renameat = [live, held, renames](int from, const char* a, int to, const char* b) {
    if ((*renames)++ == 0) held->pass();
    return live.renameat(from, a, to, b);
  };
  {
    // MainThreadScope marks this thread as main, where a durable write stops the process (see the
    // death test), so every write here must go behind.
    const blocking_rule::MainThreadScope mainThread;
    auto store = KeyValueStore::openWritingBehind(file, operations);
    EXPECT_TRUE(store->setBoolean("first", true));
    ASSERT_TRUE(held->waitForWaiting(1));
    // These five changes arrive while the first write is held, so they are merged into one second
    // write, for two renames in all.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(store->setInteger("k" + std::to_string(i), i));
    EXPECT_EQ(store->integer("k4"), 4) << "read back at once, from memory";
    held->open();
    // flush waits for queued writes and returns true when they reached the file.
    EXPECT_TRUE(store->flush());
    EXPECT_EQ(renames->load(), 2) << "the five changes made during the first write went in one more";
    EXPECT_EQ(KeyValueStore::open(file)->integer("k4"), 4);
    // This change may still be queued when the store is destroyed at the end of the block;
    // reopening checks that it was written by then.
    EXPECT_TRUE(store->setText("last", "kept"));
  }
  // The store is gone: its last change is in the file.
  auto reopened = KeyValueStore::open(file);
  EXPECT_EQ(reopened->boolean("first"), true);
  EXPECT_EQ(reopened->text("last"), "kept");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"defaults.json"});
}

TEST(KeyValueStore, AFailedWriteBehindIsToldByFlush) {
  testing::TempDir dir;
  auto operations = KeyValueStore::Operations::live();
  // Every fsync fails, so the queued write fails. The setter still returns true because it only
  // queues, and only flush reports the failure.
  operations.fsync = [](int) {
    errno = EIO;
    return -1;
  };
  auto store = KeyValueStore::openWritingBehind(dir / "defaults.json", operations);
  EXPECT_TRUE(store->setBoolean("a", true)) << "queued";
  EXPECT_FALSE(store->flush());
  EXPECT_EQ(store->boolean("a"), true) << "kept in memory for this run";
}

// The main thread may not block in a durable write: a store that writes at once stops the
// process when it is changed there.
TEST(KeyValueStoreDeathTest, AStoreThatWritesAtOnceStopsTheProcessWhenChangedOnTheMainThread) {
  // The threadsafe style runs the death statement in a freshly started process, which death tests
  // need once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempDir dir;
  // A store made by open writes at once, so the setter reaches fsync on the main thread and the
  // process must die with this message.
  EXPECT_DEATH(
      {
        const blocking_rule::MainThreadScope mainThread;
        KeyValueStore::open(dir / "defaults.json")->setBoolean("a", true);
      },
      "the main thread blocked in fsync");
}

}  // namespace
}  // namespace kestrune
