/*
 * Tests the records for a pinned destination folder. `DestinationDirectoryFD` holds an open
 * directory descriptor together with its canonical path and device/inode identity. It closes the
 * descriptor only when it owns it, once the last shared holder lets go. `readIdentity` reads that
 * identity from a descriptor, and a record can carry its own identity reader.
 * `ValidatedRecoveryDestination` can only be made through the preparer's key, which the tests
 * reach through a test access helper. `DestinationSafetyError` keeps its cases in a fixed order,
 * each with a user text, and compares by case and payload.
 */
#include "disk/destination_records.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <type_traits>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/validated_destination_access.hpp"

namespace kestrune {
namespace {

using E = DestinationSafetyError;

// `O_DIRECTORY` makes the open fail on anything but a directory. The result is -1 on failure.
int openDirectory(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool isOpen(int fd) {
  // `errno` is cleared first, so after the call it shows only what `fcntl` reported.
  errno = 0;
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(DestinationDirectoryFDTest, ReadIdentityGivesTheFoldersDeviceAndInode) {
  testing::TempDir dir;
  UniqueFd fd(openDirectory(dir.path()));
  ASSERT_TRUE(fd.valid());

  struct stat expected {};
  ASSERT_EQ(::stat(dir.path().c_str(), &expected), 0);
  auto identity = DestinationDirectoryFD::readIdentity(fd.get());
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->device, static_cast<std::uint64_t>(expected.st_dev));
  EXPECT_EQ(identity->inode, static_cast<std::uint64_t>(expected.st_ino));
}

TEST(DestinationDirectoryFDTest, ReadIdentityRefusesFilesAndBadDescriptors) {
  testing::TempDir dir;
  const auto file = dir.write("photo.jpg", Bytes{0xFF, 0xD8});
  UniqueFd fileFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fileFd.valid());
  auto notDirectory = DestinationDirectoryFD::readIdentity(fileFd.get());
  ASSERT_FALSE(notDirectory.has_value());
  // A descriptor of a plain file gives `NotDirectory`, not an open failure.
  EXPECT_EQ(notDirectory.error(), E(E::NotDirectory{}));

  auto negative = DestinationDirectoryFD::readIdentity(-1);
  ASSERT_FALSE(negative.has_value());
  // -1 is reported as `DirectoryOpenFailed` carrying EBADF.
  EXPECT_EQ(negative.error(), E(E::DirectoryOpenFailed{EBADF}));

  // A number that was valid a moment ago. The tests of this program run on one thread, so
  // nothing can be handed the number in between.
  int closed = openDirectory(dir.path());
  ASSERT_GE(closed, 0);
  ASSERT_EQ(::close(closed), 0);
  auto stale = DestinationDirectoryFD::readIdentity(closed);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error(), E(E::DirectoryOpenFailed{EBADF}));
}

TEST(DestinationDirectoryFDTest, ClosesTheDescriptorWhenTheLastHolderLetsGo) {
  testing::TempDir dir;
  const int fd = openDirectory(dir.path());
  ASSERT_GE(fd, 0);
  auto identity = DestinationDirectoryFD::readIdentity(fd);
  ASSERT_TRUE(identity.has_value());

  // With `true` as the default ownership, the record closes `fd` when the last `shared_ptr` to it
  // goes away.
  auto pinned = std::make_shared<DestinationDirectoryFD>(fd, dir.path(), *identity);
  EXPECT_EQ(pinned->fd(), fd);
  EXPECT_EQ(pinned->canonicalURL(), dir.path());
  EXPECT_EQ(pinned->identity(), *identity);
  EXPECT_TRUE(pinned->ownsDescriptor());

  // The resolved destination and the validated one built from it each hold another reference to
  // the same record.
  ResolvedRecoveryDestination resolved{DestinationIdentity{dir.path(), dir.path(), "/", {}, *identity}, pinned};
  auto validated = ValidatedRecoveryDestinationTestAccess::make(resolved);
  EXPECT_EQ(validated.directory(), pinned);

  pinned.reset();
  resolved.directory.reset();
  // Two of the three holders are gone; the validated destination still keeps the descriptor open.
  EXPECT_TRUE(isOpen(fd)) << "a writer still holds the folder";

  // Replacing the validated destination drops the last reference, so the descriptor is closed and
  // the `fcntl` check fails with EBADF.
  validated = ValidatedRecoveryDestinationTestAccess::make({});
  EXPECT_FALSE(isOpen(fd));
  EXPECT_EQ(errno, EBADF);
}

TEST(DestinationDirectoryFDTest, LeavesABorrowedDescriptorOpen) {
  testing::TempDir dir;
  UniqueFd fd(openDirectory(dir.path()));
  ASSERT_TRUE(fd.valid());
  { DestinationDirectoryFD borrowed(fd.get(), dir.path(), {}, false); }
  EXPECT_TRUE(isOpen(fd.get()));
}

TEST(DestinationDirectoryFDTest, UsesTheIdentityReaderItWasGiven) {
  testing::TempDir dir;
  const DestinationDirectoryIdentity moved{7, 9};
  DestinationDirectoryFD custom(openDirectory(dir.path()), dir.path(), {1, 2}, true,
                                [moved](int) -> std::expected<DestinationDirectoryIdentity, E> { return moved; });
  // The custom reader answers {7, 9} no matter which descriptor it is given, and this differs from
  // the {1, 2} stored in the record.
  EXPECT_EQ(custom.identityReader()(custom.fd()), moved);

  DestinationDirectoryFD standard(openDirectory(dir.path()), dir.path(), {1, 2});
  auto live = standard.identityReader()(standard.fd());
  ASSERT_TRUE(live.has_value());
  // Without a custom reader, the record's reader gives the same answer as `readIdentity` on the
  // live descriptor.
  EXPECT_EQ(live, DestinationDirectoryFD::readIdentity(standard.fd()));
}

TEST(ValidatedRecoveryDestinationTest, OnlyThePreparerHoldsTheKey) {
  static_assert(!std::is_default_constructible_v<ValidatedRecoveryDestination::PreparerKey>);
  static_assert(!std::is_constructible_v<ValidatedRecoveryDestination, ResolvedRecoveryDestination>);
  // Both checks are `static_assert`s, so they run at compile time; `SUCCEED` only records the test
  // as passed.
  SUCCEED();
}

TEST(DestinationSafetyErrorTest, UserTexts) {
  const std::string notVerified = "The destination's physical disk could not be verified, so nothing was written.";
  const std::string sourceChanged =
      "The card changed before recovery could begin. No recovery files were written; reconnect the same card and "
      "try again.";
  const std::string notReverified =
      "The card could not be reverified before recovery. No recovery files were written; check the connection and "
      "try again.";
  // Rows follow the order of the cases in `E::Case`, and several cases share the "not verified"
  // text.
  const std::vector<std::pair<E, std::string>> table = {
      {E::DirectoryOpenFailed{EACCES}, notVerified},
      {E::DirectoryComponentOpenFailed{3, ELOOP}, notVerified},
      {E::SamePhysicalStore{{*PhysicalStoreID::make("sdb")}},
       "Choose a destination on a different physical disk from the card being recovered."},
      {E::InvalidURL{}, notVerified},
      {E::AliasNotAllowed{}, "Choose the destination folder directly instead of through a file manager alias."},
      {E::PathResolutionFailed{}, notVerified},
      {E::NotDirectory{}, notVerified},
      {E::DirectoryNotReadOnly{}, notVerified},
      {E::DirectoryCloseOnExecUnavailable{}, notVerified},
      {E::DirectoryIdentityChanged{}, notVerified},
      {E::MountIdentityUnavailable{}, notVerified},
      {E::VolumeRootUnavailable{}, notVerified},
      {E::UnresolvedPhysicalStore{}, notVerified},
      {E::SourceIdentityChanged{}, sourceChanged},
      {E::SourceFingerprintChanged{}, sourceChanged},
      {E::SourceFingerprintIncomplete{}, notReverified},
      {E::SourceFingerprintFailed{}, notReverified},
      {E::OperationInvalidated{}, "The recovery operation is no longer current, so no recovery files were written."},
      {E::WriteProbeFailed{}, "The verified destination is not writable. Nothing was recovered."},
      {E::DestinationInsideSource{}, "Choose a folder outside the protective copy."},
  };
  // Adding a case to the variant without a row makes this count differ, so the test fails.
  ASSERT_EQ(table.size(), std::variant_size_v<E::Case>) << "every case has its row";
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Row i must build the variant alternative with index i.
    EXPECT_EQ(table[i].first.value().index(), i) << "row " << i << " is out of case order";
    EXPECT_EQ(table[i].first.description(), table[i].second) << "case " << i;
  }
}

TEST(DestinationSafetyErrorTest, EqualityComparesCaseAndPayload) {
  auto sdb = *PhysicalStoreID::make("sdb");
  auto sdc = *PhysicalStoreID::make("sdc");
  EXPECT_EQ(E(E::DirectoryOpenFailed{EIO}), E(E::DirectoryOpenFailed{EIO}));
  EXPECT_NE(E(E::DirectoryOpenFailed{EIO}), E(E::DirectoryOpenFailed{EACCES}));
  EXPECT_NE(E(E::DirectoryComponentOpenFailed{1, ELOOP}), E(E::DirectoryComponentOpenFailed{2, ELOOP}));
  EXPECT_NE(E(E::DirectoryComponentOpenFailed{1, ELOOP}), E(E::DirectoryComponentOpenFailed{1, ENOENT}));
  // The order in which stores are listed does not change equality, but the set of stores does.
  EXPECT_EQ(E(E::SamePhysicalStore{{sdb, sdc}}), E(E::SamePhysicalStore{{sdc, sdb}}));
  EXPECT_NE(E(E::SamePhysicalStore{{sdb}}), E(E::SamePhysicalStore{{sdb, sdc}}));
  // Cases that share a user text are still different errors.
  EXPECT_NE(E(E::SourceIdentityChanged{}), E(E::SourceFingerprintChanged{}));
  EXPECT_NE(E(E::InvalidURL{}), E(E::NotDirectory{}));

  const E error = E::DirectoryComponentOpenFailed{4, ELOOP};
  ASSERT_TRUE(error.is<E::DirectoryComponentOpenFailed>());
  // `getIf` returns a pointer to the payload when the case matches, and `nullptr` otherwise.
  EXPECT_EQ(error.getIf<E::DirectoryComponentOpenFailed>()->index, 4);
  EXPECT_EQ(error.getIf<E::DirectoryOpenFailed>(), nullptr);
}

}  // namespace
}  // namespace kestrune
