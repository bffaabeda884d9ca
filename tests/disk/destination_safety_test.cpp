/*
 * Tests the path that turns a chosen folder into a validated recovery destination. The folder is
 * pinned read-only without following links, and its disk is resolved through a fake topology where
 * every folder lies on sdz. The folder is refused if it shares that disk with the card, or if the
 * operation stops being current, the source changes, the write probe fails, or the pinned folder's
 * identity moves. Separate tests cover the rule that keeps destinations out of a protective copy,
 * and `DestinationFolderSafety`, which learns an unopened source at its first check.
 */
#include "disk/destination_safety.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <linux/magic.h>

#include "disk/file_source_opener.hpp"
#include "disk/media_fakes.hpp"
#include "platform/unique_fd.hpp"
#include "support/single_disk_mounts.hpp"
#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

using E = DestinationSafetyError;
namespace fs = std::filesystem;

// sdz1 is a physical partition of the whole disk sdz. It is stored under both "/dev/sdz1" and
// "sdz1" so either spelling finds it.
std::shared_ptr<testing::MapTopology> topology() {
  auto map = std::make_shared<testing::MapTopology>();
  DiskTopologyRecord partition{.deviceIdentifier = "sdz1",
                               .isWholeDisk = false,
                               .parentWholeDiskIdentifier = "sdz",
                               .backing = DiskTopologyRecord::Backing::physical};
  map->records["/dev/sdz1"] = partition;
  map->records["sdz1"] = partition;
  map->addWholeDisk("sdz");
  return map;
}

// Counts every open. When `reader` is set, it duplicates the pinned descriptor (at 3 or above,
// close-on-exec) into a new owning record that uses that reader, keeping the live path, identity
// and other checks.
class CountingOpener final : public DestinationDirectoryOpening {
 public:
  mutable int calls = 0;
  // Replaces the identity reader of the pinned folder when set.
  DestinationDirectoryFD::IdentityReader reader;
  std::expected<std::shared_ptr<DestinationDirectoryFD>, E> openReadOnlyPinnedDirectory(
      const fs::path& url) const override {
    ++calls;
    auto pinned = LiveDestinationDirectoryOpener().openReadOnlyPinnedDirectory(url);
    if (!pinned || !reader) return pinned;
    const int fd = ::fcntl((*pinned)->fd(), F_DUPFD_CLOEXEC, 3);
    return std::make_shared<DestinationDirectoryFD>(fd, (*pinned)->canonicalURL(), (*pinned)->identity(), true, reader);
  }
};

// The device number and size are fixed, so two cards on the same disk compare equal unless a test
// changes a field.
AuthorizedMediaIdentity cardOn(const std::string& disk) {
  return AuthorizedMediaIdentity{
      .physicalStore = *PhysicalStoreID::make(disk), .rawBSDName = disk, .descriptorDevice = 0x0810, .sizeBytes = 4096};
}

// `validity` feeds the "is the operation still current" checks: entries are used in order, then
// every later call answers true. `validityCalls` counts every call, including those past the list.
struct Preparation {
  testing::TempDir temp;
  std::shared_ptr<CountingOpener> opener = std::make_shared<CountingOpener>();
  int probes = 0;
  bool probeSucceeds = true;
  std::vector<bool> validity;  // answers in order, then true
  std::size_t validityCalls = 0;

  std::expected<ValidatedRecoveryDestination, DestinationPreparationError> prepare(
      const fs::path& url, const AuthorizedMediaIdentity& source,
      std::optional<AuthorizedMediaIdentity> revalidated = std::nullopt) {
    // The preparer gets the counting probe, a factory for a resolver built on the counting opener
    // and the sdz topology, and mounts that put every folder on sdz.
    const LiveRecoveryDestinationPreparer preparer(
        [this](const ResolvedRecoveryDestination&) {
          ++probes;
          return probeSucceeds;
        },
        [this] {
          return std::make_shared<const DestinationIdentityResolver>(opener, topology(),
                                                                     testing::everyFolderOnDisk("sdz"));
        },
        testing::everyFolderOnDisk("sdz"));
    return preparer.prepare(
        url, source,
        [this] { return validityCalls < validity.size() ? validity[validityCalls++] : (++validityCalls, true); },
        [&]() -> std::expected<AuthorizedMediaIdentity, DestinationPreparationError> {
          // Without `revalidated`, revalidating returns the card unchanged.
          return revalidated.value_or(source);
        });
  }
};

// When there is no `DestinationSafetyError` to return, it falls back to `VolumeRootUnavailable`,
// which no test here expects, so the comparison fails.
E safetyError(const std::expected<ValidatedRecoveryDestination, DestinationPreparationError>& result) {
  EXPECT_FALSE(result);
  const auto* error = result ? nullptr : result.error().getIf<E>();
  return error ? *error : E(E::VolumeRootUnavailable{});
}

TEST(LiveRecoveryDestinationPreparer, RefusesAFolderOnTheCardsDisk) {
  Preparation preparation;
  const auto result = preparation.prepare(preparation.temp.path(), cardOn("sdz"));
  EXPECT_EQ(safetyError(result), E(E::SamePhysicalStore{{*PhysicalStoreID::make("sdz")}}));
  EXPECT_EQ(result.error().description(),
            "Choose a destination on a different physical disk from the card being recovered.");
  // The disk check refuses before the write probe runs.
  EXPECT_EQ(preparation.probes, 0);
}

TEST(LiveRecoveryDestinationPreparer, AcceptsAFolderOnAnotherDiskAfterTheProbe) {
  Preparation preparation;
  const auto result = preparation.prepare(preparation.temp.path(), cardOn("sdb"));
  ASSERT_TRUE(result) << result.error().description();
  EXPECT_EQ(preparation.probes, 1);
  // A successful preparation asks whether the operation is current 6 times.
  EXPECT_EQ(preparation.validityCalls, 6U);
  EXPECT_EQ(result->identity().backingPhysicalStores, std::set<PhysicalStoreID>{*PhysicalStoreID::make("sdz")});
  EXPECT_EQ(result->identity().volumeRootURL, fs::path("/"));
  EXPECT_EQ(result->directory()->identity(), *DestinationDirectoryFD::readIdentity(result->directory()->fd()));
}

TEST(LiveRecoveryDestinationPreparer, StopsAtEachFailedCheck) {
  {
    Preparation preparation;
    preparation.validity = {false};
    // The first check fails before anything is opened.
    EXPECT_EQ(safetyError(preparation.prepare(preparation.temp.path(), cardOn("sdb"))), E(E::OperationInvalidated{}));
    EXPECT_EQ(preparation.opener->calls, 0);
  }
  {
    Preparation preparation;
    // The sixth check fails after the probe has run, and the folder is left empty.
    preparation.validity = {true, true, true, true, true, false};
    EXPECT_EQ(safetyError(preparation.prepare(preparation.temp.path(), cardOn("sdb"))), E(E::OperationInvalidated{}));
    EXPECT_EQ(preparation.probes, 1);
    EXPECT_TRUE(fs::is_empty(preparation.temp.path()));
  }
  {
    Preparation preparation;
    auto changed = cardOn("sdb");
    // Only the device number differs from the card given at the start, and that is enough to count
    // as a different source.
    changed.descriptorDevice += 1;
    const auto result = preparation.prepare(preparation.temp.path(), cardOn("sdb"), changed);
    EXPECT_EQ(safetyError(result), E(E::SourceIdentityChanged{}));
    EXPECT_EQ(preparation.probes, 0);
  }
  {
    Preparation preparation;
    preparation.probeSucceeds = false;
    EXPECT_EQ(safetyError(preparation.prepare(preparation.temp.path(), cardOn("sdb"))), E(E::WriteProbeFailed{}));
  }
  {
    Preparation preparation;
    // The counter sits behind a `shared_ptr` so every copy of the reader shares one count. From
    // the fourth read on, the inode seems to change.
    auto reads = std::make_shared<int>(0);
    preparation.opener->reader = [reads](int fd) -> std::expected<DestinationDirectoryIdentity, E> {
      auto identity = DestinationDirectoryFD::readIdentity(fd);
      if (identity && ++*reads > 3) identity->inode += 1;
      return identity;
    };
    EXPECT_EQ(safetyError(preparation.prepare(preparation.temp.path(), cardOn("sdb"))),
              E(E::DirectoryIdentityChanged{}));
  }
}

TEST(LiveDestinationDirectoryOpener, PinsWithoutFollowingAnything) {
  testing::TempDir temp;
  fs::create_directories(temp / "real/inner");
  fs::create_directory_symlink(temp / "real", temp / "linked");
  const LiveDestinationDirectoryOpener opener;

  // For a temporary folder "/tmp/x" this is 2, the index of "linked" when counting from "tmp" as
  // 0, so the symlink is the component refused.
  const auto pieces = std::distance(temp.path().begin(), temp.path().end()) - 1;  // without "/"
  const auto linked = opener.openReadOnlyPinnedDirectory(temp / "linked/inner");
  ASSERT_FALSE(linked);
  const auto* failed = linked.error().getIf<E::DirectoryComponentOpenFailed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->index, pieces);
  EXPECT_EQ(linked.error().description(),
            "The destination's physical disk could not be verified, so nothing was written.");

  EXPECT_EQ(opener.openReadOnlyPinnedDirectory("relative/folder").error(), E(E::InvalidURL{}));
  // Paths with ".." or "." components are refused, not resolved.
  EXPECT_EQ(opener.openReadOnlyPinnedDirectory(temp / "real/../real").error(), E(E::PathResolutionFailed{}));
  EXPECT_EQ(opener.openReadOnlyPinnedDirectory(temp / "./real").error(), E(E::PathResolutionFailed{}));

  const auto root = opener.openReadOnlyPinnedDirectory("/");
  ASSERT_TRUE(root);
  EXPECT_EQ((*root)->canonicalURL(), fs::path("/"));
  // The doubled and trailing slashes still pin the folder, and the canonical path is given without
  // them.
  const auto inner = opener.openReadOnlyPinnedDirectory(temp.path().string() + "//real/inner/");
  ASSERT_TRUE(inner);
  EXPECT_EQ((*inner)->canonicalURL(), temp / "real/inner");
  EXPECT_EQ(::fcntl((*inner)->fd(), F_GETFL) & O_ACCMODE, O_RDONLY);
}

TEST(DestinationIdentityResolver, AMemoryFilesystemIsUnresolved) {
  struct statfs info {};
  // The test is skipped unless /dev/shm is a writable tmpfs.
  if (::statfs("/dev/shm", &info) != 0 || info.f_type != TMPFS_MAGIC || ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no writable tmpfs at /dev/shm";
  }
  char pattern[] = "/dev/shm/kestrune-destination-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path folder(pattern);
  auto map = topology();
  // A whole disk named "tmpfs" in the map still must not make the folder resolve.
  map->addWholeDisk("tmpfs");  // even a utility that answered for the name would not be asked
  const DestinationIdentityResolver resolver(std::make_shared<LiveDestinationDirectoryOpener>(), map);
  const auto resolved = resolver.resolve(folder);
  // The folder is removed before the assertions, so a failure does not leave it behind.
  fs::remove(folder);
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error(), E(E::UnresolvedPhysicalStore{}));
}

// A protective copy as the source: its package and payload in a temporary folder.
struct CopySource {
  testing::TempDir temp;
  fs::path package = temp / "card.kestrunecopy";
  FileBackedSourceIdentity identity;

  CopySource() {
    fs::create_directories(package / "sub");
    const auto payload = temp.write("card.kestrunecopy/payload.kestrunedata", Bytes(4096));
    struct stat info {};
    ::stat(payload.c_str(), &info);
    UniqueFd fd(::open(payload.c_str(), O_RDONLY | O_CLOEXEC));
    const auto entry = FileSourceOpener::liveMountEntry()(fd.get());
    identity = FileBackedSourceIdentity{
        .canonicalPath = payload.string(),
        .device = info.st_dev,
        .inode = info.st_ino,
        .size = 4096,
        .packagePath = package.string(),
        .fileSystemPath = entry ? MountTable::fileSystemRelativePath(*entry, payload.string()) : std::nullopt,
        .packageFileSystemPath = entry ? MountTable::fileSystemRelativePath(*entry, package.string()) : std::nullopt};
  }

  std::expected<void, E> check(const fs::path& folder) const {
    auto pinned = LiveDestinationDirectoryOpener().openReadOnlyPinnedDirectory(folder);
    if (!pinned) return std::unexpected(pinned.error());
    // The destination claims sdz as its disk, so `FileBackedDestinationRule` alone decides the
    // result.
    const ResolvedRecoveryDestination destination{.identity = {.requestedURL = folder,
                                                               .canonicalURL = (*pinned)->canonicalURL(),
                                                               .volumeRootURL = "/",
                                                               .backingPhysicalStores = {*PhysicalStoreID::make("sdz")},
                                                               .directoryIdentity = (*pinned)->identity()},
                                                  .directory = *pinned};
    return FileBackedDestinationRule::check(destination, identity);
  }
};

TEST(FileBackedDestinationRule, KeepsDestinationsOutOfTheCopy) {
  CopySource source;
  if (!source.identity.fileSystemPath) GTEST_SKIP() << "no mount table";
  // The package itself and a folder inside it are both refused, while its parent is accepted.
  EXPECT_EQ(source.check(source.package).error(), E(E::DestinationInsideSource{}));
  EXPECT_EQ(source.check(source.package / "sub").error(), E(E::DestinationInsideSource{}));
  EXPECT_EQ(E(E::DestinationInsideSource{}).description(), "Choose a folder outside the protective copy.");
  EXPECT_TRUE(source.check(source.temp.path()));

  // Reached under another spelling of its path, only the pinned ancestry can tell.
  auto spelled = source.identity;
  spelled.packagePath = (source.temp / "CARD.KESTRUNECOPY").string();
  // The string check finds the lower-case sub folder inside the upper-case spelling, and does not
  // count "/a" as inside "/".
  EXPECT_TRUE(FileBackedDestinationRule::isSameOrInside((source.package / "sub").string(), *spelled.packagePath));
  EXPECT_FALSE(FileBackedDestinationRule::isSameOrInside(source.temp.path().string(), *spelled.packagePath));
  EXPECT_FALSE(FileBackedDestinationRule::isSameOrInside("/a", "/"));
}

TEST(FileBackedDestinationRule, RefusesOnDoubtAboutPathsWithinTheFilesystem) {
  CopySource source;
  source.identity.fileSystemPath.reset();
  // Without the payload's path inside its filesystem, even the parent folder, which lies outside
  // the copy, is refused.
  EXPECT_EQ(source.check(source.temp.path()).error(), E(E::DestinationInsideSource{}));
}

TEST(FileBackedDestinationRule, SeesThroughABindMount) {
  CopySource source;
  if (::geteuid() != 0 || !source.identity.fileSystemPath) GTEST_SKIP() << "bind mounts need root";
  fs::create_directory(source.temp / "bound");
  // Binding "sub" at "bound" gives a folder whose path does not show it is inside the package.
  if (::mount((source.package / "sub").c_str(), (source.temp / "bound").c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "bind mounts are not available here";
  }
  const auto result = source.check(source.temp / "bound");
  ::umount2((source.temp / "bound").c_str(), MNT_DETACH);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), E(E::DestinationInsideSource{}));
}

TEST(FileBackedDestinationRule, AnAncestryTooDeepToWalkIsInside) {
  testing::TempDir temp;
  UniqueFd current(::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // This builds a chain of "d" folders 8 levels deeper than `maximumAncestryLevels`.
  for (int level = 0; level < FileBackedDestinationRule::maximumAncestryLevels + 8; ++level) {
    ASSERT_EQ(::mkdirat(current.get(), "d", 0700), 0);
    current.reset(::openat(current.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(current);
  }
  const DestinationDirectoryIdentity nowhere{1, 1};
  // A walk that reaches the limit without finding the target counts as inside, even for an
  // identity no folder has.
  EXPECT_TRUE(FileBackedDestinationRule::pinnedAncestry(current.get(), nowhere));
  UniqueFd shallow(::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A shallow walk finishes without finding {1, 1}, so the result is false.
  EXPECT_FALSE(FileBackedDestinationRule::pinnedAncestry(shallow.get(), nowhere));
  const auto own = DestinationDirectoryFD::readIdentity(shallow.get());
  // The temporary folder is an ancestor of the deep one, so its own identity is found.
  EXPECT_TRUE(FileBackedDestinationRule::pinnedAncestry(current.get(), *own));
  std::error_code ignored;
  // Errors are ignored, so cleanup of the deep chain cannot fail the test.
  fs::remove_all(temp / "d", ignored);
}

TEST(DestinationFolderSafety, OffersAFolderOnlyWhileTheSessionIsCurrent) {
  testing::TempDir temp;
  bool current = true;
  const DestinationFolderSafety safety{
      .source = cardOn("sdb"),
      .isCurrent = [&] { return current; },
      .revalidateSource =
          [] { return std::expected<AuthorizedMediaIdentity, DestinationPreparationError>(cardOn("sdb")); },
      .learnedSource = nullptr};
  const DestinationIdentityResolver resolver(std::make_shared<LiveDestinationDirectoryOpener>(), topology(),
                                             testing::everyFolderOnDisk("sdz"));
  // The answer is true only while the session is current and the card is on another disk than the
  // folder.
  EXPECT_TRUE(safety.canCreateDirectory(temp.path(), resolver));
  current = false;
  EXPECT_FALSE(safety.canCreateDirectory(temp.path(), resolver));
  const DestinationFolderSafety sameDisk{
      .source = cardOn("sdz"),
      .isCurrent = [] { return true; },
      .revalidateSource =
          [] { return std::expected<AuthorizedMediaIdentity, DestinationPreparationError>(cardOn("sdz")); },
      .learnedSource = nullptr};
  EXPECT_FALSE(sameDisk.canCreateDirectory(temp.path(), resolver));
}

// A source nothing has opened yet is what the first check finds; a source that is another one at
// a later check is refused, and the disk of the one learnt first is still the one kept apart.
TEST(DestinationFolderSafety, ASourceLearntAtTheFirstCheckHoldsForTheLaterOnes) {
  testing::TempDir temp;
  std::string opened = "sdb";
  int opens = 0;
  const DestinationFolderSafety safety{
      .source = std::nullopt,
      .isCurrent = [] { return true; },
      .revalidateSource =
          [&] {
            ++opens;
            return std::expected<AuthorizedMediaIdentity, DestinationPreparationError>(cardOn(opened));
          },
      .learnedSource = std::make_shared<LearnedSourceIdentity>()};
  // Building the safety object does not call `revalidateSource`.
  EXPECT_EQ(opens, 0) << "made without opening the source";
  const DestinationIdentityResolver resolver(std::make_shared<LiveDestinationDirectoryOpener>(), topology(),
                                             testing::everyFolderOnDisk("sdz"));
  EXPECT_TRUE(safety.canCreateDirectory(temp.path(), resolver));
  EXPECT_EQ(opens, 1);
  EXPECT_TRUE(safety.canCreateDirectory(temp.path(), resolver));
  opened = "sdz";
  // The learned source was on sdb, so a later check that opens sdz is refused.
  EXPECT_FALSE(safety.canCreateDirectory(temp.path(), resolver)) << "the source changed between checks";

  const DestinationFolderSafety onTheFolderDisk{
      .source = std::nullopt,
      .isCurrent = [] { return true; },
      .revalidateSource =
          [] { return std::expected<AuthorizedMediaIdentity, DestinationPreparationError>(cardOn("sdz")); },
      .learnedSource = std::make_shared<LearnedSourceIdentity>()};
  // The source learned at the first check is on sdz, the folder's own disk.
  EXPECT_FALSE(onTheFolderDisk.canCreateDirectory(temp.path(), resolver));
  const DestinationFolderSafety neither{
      .source = std::nullopt,
      .isCurrent = [] { return true; },
      .revalidateSource =
          [] { return std::expected<AuthorizedMediaIdentity, DestinationPreparationError>(cardOn("sdb")); },
      .learnedSource = nullptr};
  // With no given source and nowhere to learn one, the check refuses.
  EXPECT_FALSE(neither.canCreateDirectory(temp.path(), resolver)) << "no source to compare with";
}

}  // namespace
}  // namespace kestrune
