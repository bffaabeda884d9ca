/*
 * These tests drive PreviewTempStore against a real temporary folder: which names it recognises,
 * start-up that retires an earlier run's active folder, and writes with eviction under byte and
 * entry limits. They also cover lookups of handed-out paths, discard, clearing and batch sizing.
 * Each test builds its own StoreFolders, so two stores share a base only where a test makes them
 * on purpose. Faults come from swapping single members of Store::Operations or from altering files
 * behind the store's back. The tests then read isAvailable, the folder contents and accounting().
 */
#include "model/preview_temp_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "platform/sha256.hpp"
#include "recovery/recovery_staging_name.hpp"
#include "support/access_lists.hpp"
#include "support/gate.hpp"
#include "support/memory_reader.hpp"
#include "support/scripted_reader.hpp"
#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using Store = PreviewTempStore;
using StoreError = PreviewTempStore::StoreError;
using testing::Gate;
using testing::MemoryReader;
using testing::ScriptedReader;
using testing::TempDir;

// This is enough patterned source for every read below; the largest, offset 4096 plus 10,000
// bytes, ends at 14,096.
constexpr std::size_t kSourceBytes = 64 * 1024;

// A base folder (the application's cache folder) in a temporary folder, and the store's
// folders inside it.
class StoreFolders {
 public:
  // Only the base is made here. Root and active are left to the store's start-up, or to a test
  // that plants things in them first.
  StoreFolders() { fs::create_directory(base()); }

  // The base sits one level under the temp folder, so tests can make siblings such as "real" and
  // "linked" beside it.
  fs::path base() const { return temp_ / "thekestrune"; }
  fs::path root() const { return base() / std::string(Store::kRootFolderName); }
  fs::path active() const { return root() / std::string(Store::kActiveFolderName); }
  const TempDir& temp() const { return temp_; }

  // This returns a store over base() with live system calls and default limits unless told
  // otherwise; the link case builds its Store directly to pass another base.
  std::unique_ptr<Store> make(Store::Limits limits = {}, Store::Operations operations = Store::Operations::live(),
                              RecoveryWriter::AfterPublication afterPublication = nullptr) const {
    return std::make_unique<Store>(base(), limits, nullptr, std::move(afterPublication), std::move(operations));
  }

 private:
  TempDir temp_;
};

// Only a random id, extension, offset and size are set, so every call is a distinct photo even
// with equal sizes. The store copies size bytes starting at offset, as the digest check below
// confirms.
RecoveredFile photo(std::uint64_t offset, std::uint64_t size, std::string ext = "jpg") {
  RecoveredFile file;
  file.id = Uuid::random();
  file.ext = std::move(ext);
  file.deviceOffset = offset;
  file.size = size;
  return file;
}

// The names are sorted so comparisons do not depend on directory order. A missing folder gives an
// empty list, because the error_code overload leaves an end iterator instead of throwing.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Retired folders are picked out by the store's own prefix, the same one the tests use when
// planting "retired-" folders.
std::vector<fs::path> retiredFolders(const fs::path& root) {
  std::vector<fs::path> found;
  for (const auto& name : entries(root)) {
    if (name.starts_with(Store::kRetiredPrefix)) found.push_back(root / name);
  }
  return found;
}

// lstat reports a link's own mode, not its target's. Only permission bits are kept, and a failed
// call leaves the zeroed status, giving 0.
mode_t modeOf(const fs::path& path) {
  struct stat status {};
  ::lstat(path.c_str(), &status);
  return status.st_mode & 07777;
}

struct stat statusOf(const fs::path& path) {
  struct stat status {};
  ::lstat(path.c_str(), &status);
  return status;
}

// The default mode of 0600 matches what the store gives its own previews, so planted files look
// like the store's unless a test asks otherwise.
void writeFile(const fs::path& path, std::string_view text, mode_t mode = 0600) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms(mode));
}

// The name takes the owned form, a random id's text plus an extension, which isOwnedFileName
// accepts for allowed extensions.
std::string previewName(std::string_view ext = "jpg") { return Uuid::random().text() + "." + std::string(ext); }

// Live operations whose removals fail with EIO while `refuse` is set.
Store::Operations refusingRemovalWhile(const std::atomic<bool>& refuse) {
  // Only removal is changed. The lambda reads refuse by reference, so the atomic must outlive the
  // store that holds these operations.
  Store::Operations operations = Store::Operations::live();
  operations.unlinkat = [&refuse](int dirfd, const char* name, int flags) {
    if (refuse) {
      errno = EIO;
      return -1;
    }
    return ::unlinkat(dirfd, name, flags);
  };
  return operations;
}

// Handing a path to uid and gid 4242 needs privileges; without them lchown fails and the calling
// case is skipped.
bool giveAway(const fs::path& path) { return ::lchown(path.c_str(), 4242, 4242) == 0; }

// ---- Names ----

TEST(PreviewTempStoreNames, RecogniseTheStoresOwnFilesOnly) {
  const std::string id = Uuid::random().text();
  struct Case {
    std::string name;
    bool owned;
    bool legacy;
  };
  // Each row gives the expected answer of both predicates. A staging name is both owned and
  // legacy. Legacy IMG_ names need 5 to 20 digits, so IMG_0042 (4 digits), a 21-digit name, a
  // trailing letter or a .txt extension all fail.
  const Case cases[] = {
      {id + ".jpg", true, false},
      {id + ".CR3", true, false},
      {id + ".txt", false, false},
      {id, false, false},
      {"NOT-A-UUID.jpg", false, false},
      {std::string(RecoveryStagingName::kMarker) + id + std::string(RecoveryStagingName::kSuffix), true, true},
      {"IMG_00042.JPG", false, true},
      {"IMG_12345678901234567890.cr2", false, true},
      {"IMG_0042.jpg", false, false},
      {"IMG_123456789012345678901.jpg", false, false},
      {"IMG_00042.txt", false, false},
      {"IMG_00042a.jpg", false, false},
      {"notes.txt", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Store::isOwnedFileName(c.name), c.owned);
    EXPECT_EQ(Store::isLegacyOwnedFileName(c.name), c.legacy);
  }
  // Extensions are compared without case, so JPG passes, but other spellings such as jpeg and tif
  // are refused.
  for (const char* ext : {"jpg", "png", "cr2", "cr3", "raf", "orf", "heic", "tiff", "dng", "nef", "arw", "pef", "rw2",
                          "srw", "dcr", "erf", "JPG"}) {
    EXPECT_TRUE(Store::isAllowedExtension(ext)) << ext;
  }
  for (const char* ext : {"jpeg", "tif", "txt", "", "heic2"}) EXPECT_FALSE(Store::isAllowedExtension(ext)) << ext;
}

// ---- Start-up ----

TEST(PreviewTempStoreStartUp, TheFirstRunMakesPrivateFolders) {
  // On an empty base the store creates root and active, both at 0700, and root holds nothing but
  // active.
  StoreFolders folders;
  auto store = folders.make();
  ASSERT_TRUE(store->isAvailable());
  EXPECT_EQ(modeOf(folders.root()), 0700U);
  EXPECT_EQ(modeOf(folders.active()), 0700U);
  EXPECT_TRUE(entries(folders.active()).empty());
  EXPECT_EQ(entries(folders.root()), std::vector<std::string>{"active"});
}

// What a crashed earlier run leaves: its active folder with previews, a staging file and
// entries that are not the store's, an older retired folder and a legacy folder.
TEST(PreviewTempStoreStartUp, RetiresThePreviousRunAndRemovesOnlyWhatItMade) {
  // Every kind of leftover is seeded before start-up. The store may remove only its own regular
  // previews and staging files, and must keep the foreign file, a preview with a second link and a
  // link under a preview's name.
  StoreFolders folders;
  fs::create_directories(folders.active());
  // The old active folder starts at 0755, so the 0700 checked below belongs to a newly made active
  // folder.
  fs::permissions(folders.active(), fs::perms(0755));
  const std::string owned = previewName();
  const std::string staging =
      std::string(RecoveryStagingName::kMarker) + Uuid::random().text() + std::string(RecoveryStagingName::kSuffix);
  const std::string linked = previewName("cr2");
  const std::string planted = previewName("png");
  writeFile(folders.active() / owned, "preview");
  writeFile(folders.active() / staging, "half a preview");
  writeFile(folders.active() / "notes.txt", "the user's");
  writeFile(folders.active() / linked, "a preview with a second link");
  // A second hard link raises st_nlink to 2, so the store must leave this preview alone;
  // kept-link's contents are checked at the end.
  fs::create_hard_link(folders.active() / linked, folders.base() / "kept-link");
  writeFile(folders.base() / "outside", "not the store's");
  // This link carries a preview's name but points outside, and its target must survive start-up.
  fs::create_symlink(folders.base() / "outside", folders.active() / planted);

  // The older retired folder holds only a preview and must vanish whole. The legacy folder must
  // lose only its five-digit IMG_ file.
  const fs::path older = folders.root() / ("retired-" + Uuid::random().text());
  fs::create_directory(older);
  writeFile(older / previewName(), "old preview");
  const fs::path legacy = folders.base() / ("TheKestrunePreview-" + Uuid::random().text());
  fs::create_directory(legacy);
  writeFile(legacy / "IMG_00042.JPG", "legacy");
  writeFile(legacy / "IMG_0042.jpg", "four digits");

  auto store = folders.make();
  ASSERT_TRUE(store->isAvailable());
  EXPECT_EQ(modeOf(folders.active()), 0700U);
  EXPECT_TRUE(entries(folders.active()).empty());

  // The earlier active folder stays, holding exactly what was not the store's.
  const auto retired = retiredFolders(folders.root());
  // There is exactly one retired folder, the previous active folder renamed; the older one is
  // gone.
  ASSERT_EQ(retired.size(), 1U);
  std::vector<std::string> kept = {"notes.txt", linked, planted};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(entries(retired.front()), kept);
  EXPECT_FALSE(fs::exists(older));
  EXPECT_EQ(entries(legacy), std::vector<std::string>{"IMG_0042.jpg"});
  // The bytes behind the surviving second link are still there at full length.
  EXPECT_EQ(testing::readFile(folders.base() / "kept-link").size(), std::string("a preview with a second link").size());
  EXPECT_TRUE(fs::exists(folders.base() / "outside"));
}

TEST(PreviewTempStoreStartUp, PutsBackAPermissiveRoot) {
  StoreFolders folders;
  fs::create_directory(folders.root());
  fs::permissions(folders.root(), fs::perms(0755));
  // The root starts at 0755 with a named-user access list. Start-up must bring it back to 0700 and
  // strip both the access and default lists.
  const bool listed = testing::giveNamedUserAccessList(folders.root());
  auto store = folders.make();
  ASSERT_TRUE(store->isAvailable());
  EXPECT_EQ(modeOf(folders.root()), 0700U);
  // The mode check above runs on every filesystem; only the access-list checks depend on support
  // for them.
  if (!listed) GTEST_SKIP() << "this filesystem keeps no access lists";
  EXPECT_FALSE(testing::hasAttribute(folders.root(), PrivateMetadata::kAccessACL));
  EXPECT_FALSE(testing::hasAttribute(folders.root(), PrivateMetadata::kDefaultACL));
}

TEST(PreviewTempStoreStartUp, IsUnavailableWhereItCannotTrustTheFolders) {
  struct Case {
    const char* what;
    // Prepares the folders; false skips the case (a step only root may take).
    std::function<bool(const StoreFolders&)> prepare;
    // limits, change and base have defaults, so most cases give only a description and a
    // preparation.
    Store::Limits limits{};
    std::function<void(Store::Operations&)> change = nullptr;
    // This overrides the base path; only the link case uses it, passing the symlinked folder.
    fs::path (*base)(const StoreFolders&) = nullptr;
  };
  const Case cases[] = {
      {"active is a file",
       [](const StoreFolders& f) {
         fs::create_directory(f.root());
         writeFile(f.active(), "not a folder");
         return true;
       }},
      {"active is a link to a folder",
       [](const StoreFolders& f) {
         fs::create_directory(f.root());
         fs::create_directory(f.base() / "elsewhere");
         fs::create_directory_symlink(f.base() / "elsewhere", f.active());
         return true;
       }},
      {"active belongs to another user",
       [](const StoreFolders& f) {
         fs::create_directories(f.active());
         // This case and the next need another owner; prepare returns lchown's result so they are
         // skipped without privileges.
         return giveAway(f.active());
       }},
      {"the base belongs to another user", [](const StoreFolders& f) { return giveAway(f.base()); }},
      {"the base is a link",
       [](const StoreFolders& f) {
         fs::create_directory(f.temp() / "real");
         fs::create_directory_symlink(f.temp() / "real", f.temp() / "linked");
         return true;
       },
       {},
       nullptr,
       [](const StoreFolders& f) { return f.temp() / "linked"; }},
      {"the root has too many entries",
       [](const StoreFolders& f) {
         fs::create_directory(f.root());
         // Six entries in the root exceed a maxRootEntries of five.
         for (int i = 0; i < 6; ++i) writeFile(f.root() / ("entry" + std::to_string(i)), "x");
         return true;
       },
       {.maxRootEntries = 5}},
      {"retired folders hold too many entries",
       [](const StoreFolders& f) {
         const fs::path retired = f.root() / ("retired-" + Uuid::random().text());
         fs::create_directories(retired);
         // Four foreign files in a retired folder exceed a maxRetiredEntries of three.
         for (int i = 0; i < 4; ++i) writeFile(retired / ("foreign" + std::to_string(i)), "x");
         return true;
       },
       {.maxRetiredEntries = 3}},
      {"a filesystem without POSIX modes",
       [](const StoreFolders&) { return true; },
       {},
       [](Store::Operations& operations) { operations.posixModeSupport = [](int) -> std::int64_t { return 0; }; }},
      {"the root cannot be made private",
       [](const StoreFolders&) { return true; },
       {},
       [](Store::Operations& operations) {
         // Every fchmod on private metadata fails with EPERM, so the root can never be tightened.
         operations.privateMetadata.fchmod = [](int, mode_t) {
           errno = EPERM;
           return -1;
         };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StoreFolders folders;
    if (!c.prepare(folders)) {
      std::printf("skipped: %s (needs root)\n", c.what);
      continue;
    }
    // This snapshot of the base is compared only in the no-modes case.
    const auto before = entries(folders.base());
    Store::Operations operations = Store::Operations::live();
    if (c.change) c.change(operations);
    const fs::path base = c.base ? c.base(folders) : folders.base();
    Store store(base, c.limits, nullptr, nullptr, operations);
    EXPECT_FALSE(store.isAvailable());
    // A write on an unavailable store must fail whatever its input; a cancel callback that answers
    // false never cancels.
    EXPECT_FALSE(store.write(photo(0, 10), *MemoryReader::make(testing::patternedBytes(64)), [] { return false; }));
    if (std::string(c.what) == "a filesystem without POSIX modes") {
      EXPECT_EQ(entries(folders.base()), before) << "nothing is made on such a filesystem";
    }
  }
}

TEST(PreviewTempStoreStartUp, ASecondStoreOnTheSameFoldersStaysOutOfTheFirstsWay) {
  StoreFolders folders;
  auto first = folders.make();
  const auto source = MemoryReader::make(testing::patternedBytes(kSourceBytes));
  const auto url = first->write(photo(0, 1000), *source, [] { return false; });
  ASSERT_TRUE(url);

  // A second store made while the first lives reports unavailable and must not retire the first's
  // folder. After it is dropped, the first's preview still validates.
  auto second = folders.make();
  EXPECT_FALSE(second->isAvailable());
  second.reset();
  EXPECT_EQ(first->validatedURL(*url), *url);
  EXPECT_TRUE(first->isAvailable());

  // Once the first is gone, the next start-up retires its folder.
  first.reset();
  auto third = folders.make();
  EXPECT_TRUE(third->isAvailable());
  // The third store's start-up retired the first's active folder together with its preview.
  EXPECT_FALSE(fs::exists(*url));
}

// ---- Writing ----

TEST(PreviewTempStoreWrite, PublishesAPrivateCopyOfThePhoto) {
  StoreFolders folders;
  auto store = folders.make();
  const Bytes bytes = testing::patternedBytes(kSourceBytes, 7);
  const auto source = MemoryReader::make(bytes);
  // The photo starts at offset 4096, is 10,000 bytes long and has the extension JPG. The published
  // name must use lower-case .jpg, and the copy must equal source bytes 4096 to 14,095.
  const auto url = store->write(photo(4096, 10'000, "JPG"), *source, [] { return false; });
  ASSERT_TRUE(url);

  EXPECT_EQ(url->parent_path(), folders.active());
  const std::string name = url->filename().string();
  ASSERT_TRUE(name.ends_with(".jpg")) << name;
  // Stripping the four characters of ".jpg" must leave a Uuid whose text round-trips to the same
  // name.
  const auto id = Uuid::parse(name.substr(0, name.size() - 4));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->text() + ".jpg", name) << "the identifier in its upper-case text form";
  const auto status = statusOf(*url);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0600U);
  // A single link plus owner-only mode means nothing else can reach or read the copy.
  EXPECT_EQ(status.st_nlink, 1U);
  EXPECT_EQ(Sha256::digest(testing::readFile(*url)), Sha256::digest(ByteView(bytes.data() + 4096, 10'000)));
  EXPECT_EQ(entries(folders.active()), std::vector<std::string>{name}) << "no staging file is left";
  EXPECT_EQ(store->validatedURL(*url), *url);
  // One preview of 10,000 bytes is published and the other two fields stay zero.
  EXPECT_EQ(store->accounting(), (Store::Accounting{1, 10'000, 0, 0}));
}

// Eviction follows publication order, not size: 1, 2 and 1 units published, 2 more asked for.
TEST(PreviewTempStoreWrite, MakesRoomByEvictingTheOldestPublicationsFirst) {
  StoreFolders folders;
  // The limit is 4096 bytes. Once 1024 + 2048 + 1024 = 4096 are published, a 2048-byte write needs
  // 2048 freed. Evicting first frees only 1024, so second goes too, leaving third and fourth at
  // 3072 bytes.
  auto store = folders.make({.maxActiveEntries = 8, .maxActiveBytes = 4096});
  const auto source = MemoryReader::make(testing::patternedBytes(kSourceBytes));
  const auto write = [&](std::uint64_t size) { return store->write(photo(0, size), *source, [] { return false; }); };
  const auto first = write(1024);
  const auto second = write(2048);
  const auto third = write(1024);
  ASSERT_TRUE(first && second && third);

  const auto fourth = write(2048);
  ASSERT_TRUE(fourth);
  EXPECT_FALSE(fs::exists(*first));
  EXPECT_FALSE(fs::exists(*second));
  EXPECT_TRUE(fs::exists(*third));
  // An evicted preview is simply gone; the store stays available.
  EXPECT_EQ(store->validatedURL(*first), std::nullopt);
  EXPECT_TRUE(store->isAvailable());
  EXPECT_EQ(store->validatedURL(*third), *third);
  EXPECT_EQ(store->accounting().publishedBytes, 3072U);

  // The entry bound evicts exactly one, the oldest.
  StoreFolders small;
  // With three entries allowed and ample bytes, the fourth write evicts only urls[0].
  auto bounded = small.make({.maxActiveEntries = 3, .maxActiveBytes = 1 << 20});
  std::vector<fs::path> urls;
  for (int i = 0; i < 4; ++i) {
    const auto url = bounded->write(photo(0, 100), *source, [] { return false; });
    ASSERT_TRUE(url);
    urls.push_back(*url);
  }
  EXPECT_FALSE(fs::exists(urls[0]));
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(fs::exists(urls[static_cast<std::size_t>(i)]));
}

TEST(PreviewTempStoreWrite, RefusesBeforeEvictingAnything) {
  StoreFolders folders;
  auto store = folders.make({.maxActiveEntries = 8, .maxActiveBytes = 4096});
  const auto source = MemoryReader::make(testing::patternedBytes(kSourceBytes));
  const auto first = store->write(photo(0, 2048), *source, [] { return false; });
  const auto second = store->write(photo(0, 2048), *source, [] { return false; });
  ASSERT_TRUE(first && second);

  struct Case {
    const char* what;
    RecoveredFile file;
    StoreError error;
  };
  // A disallowed extension fails with writeFailed. An empty file and 4097 bytes against a
  // 4096-byte limit fail with quotaExceeded. All three are refused before eviction, so both
  // 2048-byte previews stay valid.
  const Case cases[] = {
      {"an extension that is not a photo's", photo(0, 1024, "txt"), StoreError::writeFailed},
      {"an empty file", photo(0, 0), StoreError::quotaExceeded},
      {"one byte over the limit", photo(0, 4097), StoreError::quotaExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(store->write(c.file, *source, [] { return false; }), std::unexpected(c.error));
    EXPECT_EQ(store->validatedURL(*first), *first);
    EXPECT_EQ(store->validatedURL(*second), *second);
  }
  EXPECT_TRUE(store->isAvailable());

  // Exactly the limit fits once the others have made room.
  EXPECT_TRUE(store->write(photo(0, 4096), *source, [] { return false; }));
  EXPECT_EQ(store->accounting(), (Store::Accounting{1, 4096, 0, 0}));
}

TEST(PreviewTempStoreWrite, ACancelledCopyLeavesNothingBehind) {
  StoreFolders folders;
  auto store = folders.make();
  // Two pieces of the writer's buffer: the copy is cut after the first.
  const std::uint64_t size = RecoveryWriter::kPreviewBufferSize + 4096;
  const auto source = MemoryReader::make(testing::patternedBytes(size));
  std::atomic<int> asked = 0;
  // The cancel callback answers true from its third call on. The copy must then stop, remove its
  // staging file and count nothing.
  const auto result = store->write(photo(0, size), *source, [&] { return ++asked >= 3; });
  EXPECT_EQ(result, std::unexpected(StoreError::writeFailed));
  EXPECT_TRUE(entries(folders.active()).empty());
  EXPECT_EQ(store->accounting(), Store::Accounting{});
  EXPECT_TRUE(store->isAvailable());
}

TEST(PreviewTempStoreWrite, AClearDuringACopyKeepsThatCopyFromBeingPublished) {
  StoreFolders folders;
  auto store = folders.make();
  auto gate = Gate::make();
  const auto source = ScriptedReader::make(MemoryReader::make(testing::patternedBytes(kSourceBytes)));
  // The scripted call blocks the reader until the gate opens, holding the write mid-copy with one
  // entry reserved.
  source->onCall(1, ScriptedReader::Block{gate});
  const auto earlier =
      store->write(photo(0, 100), *MemoryReader::make(testing::patternedBytes(100)), [] { return false; });
  ASSERT_TRUE(earlier);

  auto copy =
      std::async(std::launch::async, [&] { return store->write(photo(0, 5000), *source, [] { return false; }); });
  // Waiting for one waiter at the gate ensures the clear below runs while the copy is in flight.
  ASSERT_TRUE(gate->waitForWaiting(1));
  EXPECT_EQ(store->accounting().reservedEntries, 1);
  // The clear removes the published preview but not the in-flight staging file. Once released,
  // that write must fail instead of publishing into the cleared folder.
  EXPECT_TRUE(store->clearActive());
  EXPECT_FALSE(fs::exists(*earlier));
  EXPECT_EQ(entries(folders.active()).size(), 1U) << "the writer's staging file is left to the writer";
  gate->open();

  EXPECT_EQ(copy.get(), std::unexpected(StoreError::writeFailed));
  EXPECT_TRUE(store->isAvailable());
  EXPECT_TRUE(entries(folders.active()).empty());
  // After the aborted write the store still publishes normally.
  EXPECT_TRUE(store->write(photo(0, 100), *source, [] { return false; }));
}

TEST(PreviewTempStoreWrite, FailuresOfTheWriterLeaveTheStoreAsItWas) {
  StoreFolders folders;
  Store::Operations operations = Store::Operations::live();
  // Every write to the staging file fails with ENOSPC. The write returns writeFailed, leaves no
  // staging file and the store stays available.
  operations.writer.write = [](int, const void*, std::int64_t) -> std::int64_t {
    errno = ENOSPC;
    return -1;
  };
  auto store = folders.make({}, operations);
  const auto source = MemoryReader::make(testing::patternedBytes(kSourceBytes));
  EXPECT_EQ(store->write(photo(0, 1000), *source, [] { return false; }), std::unexpected(StoreError::writeFailed));
  EXPECT_TRUE(store->isAvailable());
  EXPECT_TRUE(entries(folders.active()).empty());

  // A source that fails to read is the photo's fault, not the folder's.
  const auto failing = ScriptedReader::failingFrom(testing::patternedBytes(kSourceBytes), 0);
  auto healthy = StoreFolders();
  auto second = healthy.make();
  EXPECT_EQ(second->write(photo(0, 1000), *failing, [] { return false; }), std::unexpected(StoreError::writeFailed));
  EXPECT_TRUE(second->isAvailable());
}

TEST(PreviewTempStoreWrite, AnEvictionThatFailsQuarantinesTheStore) {
  StoreFolders folders;
  std::atomic<bool> refuseRemoval = false;
  // With room for one entry, the second write must evict the first. Removal now fails with EIO, so
  // the write returns unavailable and the active folder is renamed into a retired one.
  auto store = folders.make({.maxActiveEntries = 1, .maxActiveBytes = 1 << 20}, refusingRemovalWhile(refuseRemoval));
  const auto source = MemoryReader::make(testing::patternedBytes(kSourceBytes));
  ASSERT_TRUE(store->write(photo(0, 100), *source, [] { return false; }));
  refuseRemoval = true;
  EXPECT_EQ(store->write(photo(0, 100), *source, [] { return false; }), std::unexpected(StoreError::unavailable));
  EXPECT_FALSE(store->isAvailable());
  EXPECT_FALSE(fs::exists(folders.active())) << "the active folder was set aside";
  EXPECT_EQ(retiredFolders(folders.root()).size(), 1U);
}

TEST(PreviewTempStoreWrite, APublicationThatDoesNotCheckOutIsNeverHandedOut) {
  StoreFolders folders;
  // Something swaps the file between the rename and the store's check.
  auto store = folders.make({}, Store::Operations::live(), [](const fs::path& url) {
    fs::remove(url);
    writeFile(url, "someone else's");
  });
  const auto source = MemoryReader::make(testing::patternedBytes(kSourceBytes));
  EXPECT_EQ(store->write(photo(0, 1000), *source, [] { return false; }), std::unexpected(StoreError::writeFailed));
  EXPECT_FALSE(store->isAvailable());
}

// What one write looks at does not grow with the previews already kept: with ten times as
// many, it proves no more of them.
TEST(PreviewTempStoreWrite, TheWorkOfAWriteDoesNotGrowWithTheStore) {
  StoreFolders folders;
  bool watching = false;
  std::set<std::string> looked;
  // Each owned preview name the store stats or opens while watching is recorded, leaving out
  // staging names, so the set counts the distinct previews one write inspects.
  const auto note = [&](const char* name) {
    const std::string_view entry(name);
    if (watching && Store::isOwnedFileName(entry) && !RecoveryStagingName::isHiddenStagingName(entry) &&
        !RecoveryStagingName::isVisibleStagingName(entry)) {
      looked.emplace(entry);
    }
  };
  Store::Operations operations = Store::Operations::live();
  operations.fstatat = [&](int dirfd, const char* name, struct stat* status, int flags) {
    note(name);
    return ::fstatat(dirfd, name, status, flags);
  };
  operations.openat = [&](int dirfd, const char* name, int flags) {
    note(name);
    return ::openat(dirfd, name, flags);
  };
  auto store = folders.make({}, operations);
  const auto source = MemoryReader::make(testing::patternedBytes(16));
  // Sixteen-byte photos are written until published reaches the target. Default limits must hold
  // 600 of them, or keep returns false and the assertion fails.
  const auto keep = [&](std::int64_t published) {
    while (store->accounting().published < published) {
      if (!store->write(photo(0, 16), *source, [] { return false; })) return false;
    }
    return true;
  };
  const auto previewsOneWriteLooksAt = [&] {
    looked.clear();
    watching = true;
    const bool written = store->write(photo(0, 16), *source, [] { return false; }).has_value();
    watching = false;
    EXPECT_TRUE(written);
    return looked.size();
  };

  ASSERT_TRUE(keep(60));
  const std::size_t few = previewsOneWriteLooksAt();
  ASSERT_TRUE(keep(600));
  const std::size_t many = previewsOneWriteLooksAt();
  // At 60 kept, a write checks some other previews; at 600 it checks no more than at 60, so the
  // work per write stays bounded.
  EXPECT_GT(few, 1U) << "a write proves previews besides its own";
  EXPECT_LE(many, few);
  EXPECT_TRUE(store->isAvailable());
}

// A preview altered behind the store's back is found by the writes that follow, before every
// recorded preview has had a write of its own, and at once by a clear; either sets the active
// folder aside.
TEST(PreviewTempStoreWrite, APreviewAlteredBehindItsBackIsFoundByTheWritesThatFollow) {
  struct Case {
    const char* what;
    std::function<bool(const fs::path&)> alter;
  };
  const Case cases[] = {
      {"removed", [](const fs::path& url) { return fs::remove(url); }},
      {"replaced by another file of the same size",
       [](const fs::path& url) {
         const fs::path other = url.string() + ".new";
         // "someone else's 1" is 16 bytes, the same size as each 16-byte photo, so only the
         // contents differ.
         writeFile(other, "someone else's 1");
         return ::rename(other.c_str(), url.c_str()) == 0;
       }},
      {"readable by others", [](const fs::path& url) { return ::chmod(url.c_str(), 0644) == 0; }},
      {"given a second link",
       [](const fs::path& url) { return ::link(url.c_str(), (url.string() + "2").c_str()) == 0; }},
      {"grown", [](const fs::path& url) { return static_cast<bool>(std::ofstream(url, std::ios::app) << "x"); }},
      {"given an access list", [](const fs::path& url) { return testing::giveNamedUserAccessList(url); }},
  };
  const auto source = MemoryReader::make(testing::patternedBytes(16));
  const auto write = [&](Store& store) { return store.write(photo(0, 16), *source, [] { return false; }); };
  const auto publish = [&](Store& store, int count) {
    std::vector<fs::path> urls;
    for (int i = 0; i < count; ++i) {
      const auto url = write(store);
      if (!url) return std::vector<fs::path>{};
      urls.push_back(*url);
    }
    return urls;
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    constexpr int kKept = 100;
    StoreFolders folders;
    auto store = folders.make();
    const auto urls = publish(*store, kKept);
    ASSERT_EQ(urls.size(), static_cast<std::size_t>(kKept));
    // The preview altered is number 50 of 100, in the middle of the recorded set.
    if (!c.alter(urls[kKept / 2])) {
      std::printf("[ SKIPPED  ] %s: this filesystem does not allow it\n", c.what);
      continue;
    }
    int writes = 0;
    while (writes < kKept && write(*store)) ++writes;
    EXPECT_LT(writes, kKept);
    EXPECT_FALSE(store->isAvailable());
    EXPECT_FALSE(fs::exists(folders.active())) << "the active folder was set aside";

    StoreFolders cleared;
    auto other = cleared.make();
    const auto others = publish(*other, 40);
    ASSERT_EQ(others.size(), 40U);
    // A clear checks every recorded preview, so altering number 20 of 40 makes the clear fail and
    // the store quarantine at once.
    ASSERT_TRUE(c.alter(others[20]));
    EXPECT_FALSE(other->clearActive());
    EXPECT_FALSE(other->isAvailable());
  }
}

// ---- Lookups and removal ----

TEST(PreviewTempStoreValidation, OnlyAnAlteredPreviewOfItsOwnQuarantines) {
  StoreFolders folders;
  auto store = folders.make();
  const auto source = MemoryReader::make(testing::patternedBytes(kSourceBytes));
  const auto url = store->write(photo(0, 1000), *source, [] { return false; });
  ASSERT_TRUE(url);

  writeFile(folders.base() / "elsewhere.jpg", "x");
  const fs::path planted = folders.active() / previewName();
  writeFile(planted, "planted");
  // None of these is a preview this store recorded: a path outside active, an unpublished name, a
  // planted file with an owned name, a staging name and a foreign name. A preview's name under
  // root and the url with a trailing separator also count. Each lookup gives nullopt without
  // quarantining.
  const fs::path foreign[] = {
      folders.base() / "elsewhere.jpg",
      folders.active() / previewName(),  // never published
      planted,                           // a preview name the store did not write
      folders.active() / (std::string(RecoveryStagingName::kMarker) + Uuid::random().text() +
                          std::string(RecoveryStagingName::kSuffix)),
      folders.active() / "notes.txt",
      folders.root() / url->filename(),
      *url / "",
  };
  for (const auto& path : foreign) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(store->validatedURL(path), std::nullopt);
    EXPECT_TRUE(store->isAvailable());
  }
  EXPECT_EQ(store->validatedURL(*url), *url);

  // The same name, another file.
  fs::remove(*url);
  writeFile(*url, "swapped");
  // A recorded name whose file changed quarantines the store. Active is set aside, and later
  // writes and lookups fail.
  EXPECT_EQ(store->validatedURL(*url), std::nullopt);
  EXPECT_FALSE(store->isAvailable());
  EXPECT_FALSE(fs::exists(folders.active()));
  EXPECT_EQ(store->write(photo(0, 1000), *source, [] { return false; }), std::unexpected(StoreError::unavailable));
  EXPECT_EQ(store->validatedURL(*url), std::nullopt);
}

TEST(PreviewTempStoreValidation, DiscardRemovesOnlyItsOwnPreviews) {
  StoreFolders folders;
  auto store = folders.make();
  const auto source = MemoryReader::make(testing::patternedBytes(kSourceBytes));
  const auto kept = store->write(photo(0, 1000), *source, [] { return false; });
  const auto dropped = store->write(photo(0, 1000), *source, [] { return false; });
  ASSERT_TRUE(kept && dropped);

  writeFile(folders.base() / "other.jpg", "x");
  // Discarding a path the store never published returns true and touches nothing, whether it lies
  // outside active or carries an unpublished preview name.
  EXPECT_TRUE(store->discard(folders.base() / "other.jpg"));
  EXPECT_TRUE(store->discard(folders.active() / previewName()));
  EXPECT_TRUE(fs::exists(folders.base() / "other.jpg"));

  EXPECT_TRUE(store->discard(*dropped));
  EXPECT_FALSE(fs::exists(*dropped));
  EXPECT_EQ(store->accounting().published, 1);
  EXPECT_TRUE(store->isAvailable());

  // Removed behind the store's back.
  fs::remove(*kept);
  // Discarding a recorded preview that is already gone fails and quarantines the store.
  EXPECT_FALSE(store->discard(*kept));
  EXPECT_FALSE(store->isAvailable());
}

TEST(PreviewTempStoreClear, RemovesEveryPreviewAndLeftoverStagingFile) {
  StoreFolders folders;
  auto store = folders.make();
  const auto source = MemoryReader::make(testing::patternedBytes(kSourceBytes));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store->write(photo(0, 500), *source, [] { return false; }));
  const std::string staging =
      std::string(RecoveryStagingName::kMarker) + Uuid::random().text() + std::string(RecoveryStagingName::kSuffix);
  writeFile(folders.active() / staging, "left over");
  writeFile(folders.active() / "notes.txt", "not the store's");

  // The three previews and the staging leftover are removed and notes.txt is kept. Accounting
  // returns to zero and the store stays writable.
  EXPECT_TRUE(store->clearActive());
  EXPECT_EQ(entries(folders.active()), std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(store->accounting(), Store::Accounting{});
  EXPECT_TRUE(store->isAvailable());
  EXPECT_TRUE(store->write(photo(0, 500), *source, [] { return false; }));
}

TEST(PreviewTempStoreClear, AnUnavailableStoreReportsFailure) {
  // A start-up that failed holds no folder.
  StoreFolders failed;
  Store::Operations noModes = Store::Operations::live();
  noModes.posixModeSupport = [](int) -> std::int64_t { return 0; };
  // Without modes start-up fails, so clearActive has no folder to work in and reports false.
  EXPECT_FALSE(failed.make({}, noModes)->clearActive());

  // A quarantined store still removes what it recorded, through the folder it holds.
  StoreFolders folders;
  std::atomic<bool> refuseRemoval = false;
  auto store = folders.make({.maxActiveEntries = 1, .maxActiveBytes = 1 << 20}, refusingRemovalWhile(refuseRemoval));
  const auto source = MemoryReader::make(testing::patternedBytes(kSourceBytes));
  const auto url = store->write(photo(0, 500), *source, [] { return false; });
  ASSERT_TRUE(url);
  refuseRemoval = true;
  ASSERT_FALSE(store->write(photo(0, 500), *source, [] { return false; }));
  ASSERT_FALSE(store->isAvailable());
  refuseRemoval = false;
  // After quarantine, the active folder survives as the only retired folder, still holding the
  // recorded preview.
  const auto retired = retiredFolders(folders.root());
  ASSERT_EQ(retired.size(), 1U);
  ASSERT_TRUE(fs::exists(retired.front() / url->filename()));
  // The store is unavailable, so clearActive reports false. Removal works again, though, so the
  // recorded preview goes from the retired folder.
  EXPECT_FALSE(store->clearActive());
  EXPECT_FALSE(fs::exists(retired.front() / url->filename()));
}

TEST(PreviewTempStoreBatch, TakesTheLongestLeadingRunThatFits) {
  StoreFolders folders;
  auto store = folders.make({.maxActiveEntries = 4, .maxActiveBytes = 4096});
  const auto files = [](std::initializer_list<std::uint64_t> sizes) {
    std::vector<SharedRecoveredFile> list;
    for (const auto size : sizes) list.push_back(std::make_shared<RecoveredFile>(photo(0, size)));
    return list;
  };
  struct Case {
    const char* what;
    std::vector<SharedRecoveredFile> files;
    std::size_t taken;
  };
  // The limits are 4 entries and 4096 bytes, and the batch is the longest prefix whose count and
  // bytes both fit. 3072 + 2048 exceeds 4096, so one file is taken. 4097 alone exceeds the limit,
  // so none. Five empty files stop at four entries. 1024 + 1024 + 2048 = 4096 fits exactly.
  const Case cases[] = {
      {"more files than entries", files({1, 1, 1, 1, 1, 1}), 4},
      {"the bytes run out", files({3072, 2048, 1}), 1},
      {"nothing", files({}), 0},
      {"a first file too large", files({4097, 1}), 0},
      {"empty files count as entries", files({0, 0, 0, 0, 0}), 4},
      {"all of them", files({1024, 1024, 2048}), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto batch = store->leadingBatchThatFits(c.files);
    ASSERT_EQ(batch.size(), c.taken);
    // The batch must hold the same shared pointers as the start of the input, in the same order.
    EXPECT_TRUE(std::equal(batch.begin(), batch.end(), c.files.begin()));
  }
}

}  // namespace
}  // namespace kestrune
