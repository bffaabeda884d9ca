/*
 * Checks posix::openRegularFile, which opens a path relative to a directory descriptor. It returns
 * the descriptor with its stat result, or a RegularFileRefusal naming the failing stage (open,
 * status or type) with its errno.
 */
#include "platform/posix.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/fifo.hpp"
#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

using Stage = posix::RegularFileRefusal::Stage;

TEST(OpenRegularFile, OpensOnlyRegularFilesAndNeverWaits) {
  testing::TempDir temp;
  std::ofstream(temp / "file") << "abc";
  std::filesystem::create_directory(temp / "folder");
  ASSERT_TRUE(testing::makeFifo(temp / "fifo"));
  std::filesystem::create_symlink(temp / "file", temp / "link");

  const auto file = posix::openRegularFile(AT_FDCWD, (temp / "file").c_str(), O_RDONLY);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status.st_size, 3);
  char buffer[4] = {};
  EXPECT_EQ(::read(file->fd.get(), buffer, sizeof buffer), 3);
  EXPECT_NE(::fcntl(file->fd.get(), F_GETFD) & FD_CLOEXEC, 0);

  // The open uses O_NONBLOCK, so a FIFO without a writer returns at once; withoutWaitingOn reports
  // it came back promptly, and the type check then refuses it.
  const auto [fifo, prompt] = testing::withoutWaitingOn(
      temp / "fifo", [&] { return posix::openRegularFile(AT_FDCWD, (temp / "fifo").c_str(), O_RDONLY); });
  EXPECT_TRUE(prompt);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().stage, Stage::type);

  EXPECT_EQ(posix::openRegularFile(AT_FDCWD, (temp / "folder").c_str(), O_RDONLY).error().stage, Stage::type);
  const auto missing = posix::openRegularFile(AT_FDCWD, (temp / "missing").c_str(), O_RDONLY);
  EXPECT_EQ(missing.error().stage, Stage::open);
  EXPECT_EQ(missing.error().code, ENOENT);
  const auto link = posix::openRegularFile(AT_FDCWD, (temp / "link").c_str(), O_RDONLY | O_NOFOLLOW);
  // With O_NOFOLLOW a symbolic link fails at the open itself with ELOOP.
  EXPECT_EQ(link.error().code, ELOOP);

  // Through injected calls: the flags they see, and a failing status.
  int seenFlags = 0;
  // The overload that takes the open and stat calls shows that O_NONBLOCK, O_CLOEXEC and O_NOCTTY
  // are added to the caller's flags, and that a failing stat is reported at the status stage with
  // its errno.
  const auto failing = posix::openRegularFile(
      O_RDONLY,
      [&](int flags) {
        seenFlags = flags;
        return ::open((temp / "file").c_str(), flags);
      },
      [](int, struct stat*) {
        errno = EIO;
        return -1;
      });
  EXPECT_EQ(seenFlags & (O_NONBLOCK | O_CLOEXEC | O_NOCTTY), O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  EXPECT_EQ(failing.error().stage, Stage::status);
  EXPECT_EQ(failing.error().code, EIO);
}

}  // namespace
}  // namespace kestrune
