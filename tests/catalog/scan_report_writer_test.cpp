// Writing the scan report file: the numbered names, and no file left behind after a failure.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "catalog/scan_report.hpp"
#include "platform/unique_fd.hpp"
#include "support/scoped_time_zone.hpp"
#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

using testing::TempDir;

// The report is a single CSV row ending in CRLF. The written file is compared against it byte for
// byte.
const Bytes kReport = {'a', ',', 'b', '\r', '\n'};
// Numbered variants insert "-N" before ".csv", as in "... 1407-2.csv".
constexpr const char* kName = "Kestrune Scan Report 2024-03-05 1407.csv";

UniqueFd openFolder(const TempDir& dir) {
  // Opens the temporary folder as a directory descriptor, the form ScanReport::write takes for its
  // target. O_DIRECTORY makes the open fail on anything but a directory.
  return UniqueFd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::vector<std::string> namesIn(const TempDir& dir) {
  // Sorted, so two listings compare equal whatever order directory_iterator yields. It is used to
  // show that a failed write adds or removes nothing.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ScanReportWrite, CreatesTheFileWithItsBytesAndMode) {
  TempDir dir;
  auto folder = openFolder(dir);
  // The mask is fixed at 022 only around the write, so the checked mode of 0644 is well defined.
  // It is restored before any assertion can return early.
  const mode_t previousMask = ::umask(022);
  const auto result = ScanReport::write(kReport, kName, folder.get());
  ::umask(previousMask);
  ASSERT_TRUE(result.has_value()) << result.error().description();
  EXPECT_EQ(*result, kName);
  EXPECT_EQ(testing::readFile(dir / kName), kReport);
  struct stat status {};
  ASSERT_EQ(::stat((dir / kName).c_str(), &status), 0);
  // Masking with 07777 drops the file-type bits and keeps the permission bits.
  EXPECT_EQ(status.st_mode & 07777, 0644U);
}

TEST(ScanReportWrite, StepsOverNamesThatExistThenRefuses) {
  TempDir dir;
  auto folder = openFolder(dir);
  // With the base name and "-2" taken, the first write lands on "-3".
  dir.write(kName, Bytes{'o', 'l', 'd'});
  dir.write("Kestrune Scan Report 2024-03-05 1407-2.csv", Bytes{'o', 'l', 'd'});
  auto third = ScanReport::write(kReport, kName, folder.get());
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(*third, "Kestrune Scan Report 2024-03-05 1407-3.csv");

  // Writing "-4" through "-9" leaves all nine candidates taken, the base name and "-2" to "-9".
  // The next write is refused with NameTaken.
  for (int n = 4; n <= 9; ++n) {
    auto next = ScanReport::write(kReport, kName, folder.get());
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, fmt::format("Kestrune Scan Report 2024-03-05 1407-{}.csv", n));
  }
  // The listing is taken before the refused write, so the refusal is shown to create nothing.
  const auto before = namesIn(dir);
  const auto refused = ScanReport::write(kReport, kName, folder.get());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ScanReportWriteError(ScanReportWriteError::NameTaken{}));
  EXPECT_EQ(refused.error().description(), "Too many reports with this name are already in that folder.");
  EXPECT_EQ(namesIn(dir), before);
  // Existing files are never opened for writing.
  EXPECT_EQ(testing::readFile(dir / kName), (Bytes{'o', 'l', 'd'}));
}

TEST(ScanReportWrite, NumbersTheStemAtTheLastDot) {
  TempDir dir;
  auto folder = openFolder(dir);
  // Only the last dot splits off the extension, so "a.b.csv" becomes "a.b-2.csv". A name with no
  // dot, or whose only dot is its first character as in ".hidden", gets the suffix at its end.
  for (const char* name : {"a.b.csv", "plain", ".hidden"}) dir.write(name, Bytes{});
  EXPECT_EQ(ScanReport::write(kReport, "a.b.csv", folder.get()).value(), "a.b-2.csv");
  EXPECT_EQ(ScanReport::write(kReport, "plain", folder.get()).value(), "plain-2");
  EXPECT_EQ(ScanReport::write(kReport, ".hidden", folder.get()).value(), ".hidden-2");
}

TEST(ScanReportWrite, CreationFailureOtherThanExistsFailsAtOnce) {
  TempDir dir;
  auto folder = openFolder(dir);
  auto operations = ScanReportFileOperations::live();
  int attempts = 0;
  // The first create reports EEXIST, so write moves on to "-2". The second reports EROFS, which
  // ends the write at once with that code after two attempts instead of trying all nine names.
  operations.openat = [&](int, const std::string&, int, mode_t) {
    ++attempts;
    errno = attempts == 1 ? EEXIST : EROFS;
    return -1;
  };
  const auto result = ScanReport::write(kReport, kName, folder.get(), operations);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ScanReportWriteError(ScanReportWriteError::Posix{EROFS}));
  EXPECT_EQ(result.error().description(), std::strerror(EROFS));
  EXPECT_EQ(attempts, 2);
}

struct FailureCase {
  // A label, a function that swaps one entry of the operation table, and the errno the failed
  // write must report. A write that returns 0 is expected to end in EIO.
  const char* name;
  void (*inject)(ScanReportFileOperations&);
  int code;
};

TEST(ScanReportWrite, AFailureAfterCreationLeavesNoFile) {
  const FailureCase cases[] = {
      {"write fails",
       [](auto& ops) {
         ops.write = [](int, const void*, std::size_t) -> ssize_t {
           errno = ENOSPC;
           return -1;
         };
       },
       ENOSPC},
      {"second write fails after a short one",
       [](auto& ops) {
         // The first call writes only 2 of the 5 bytes, a short write the writer must continue
         // after. The second call fails with EIO, which must be reported.
         ops.write = [calls = 0](int fd, const void* bytes, std::size_t) mutable -> ssize_t {
           if (++calls == 1) return ::write(fd, bytes, 2);
           errno = EIO;
           return -1;
         };
       },
       EIO},
      {"write makes no progress",
       [](auto& ops) { ops.write = [](int, const void*, std::size_t) -> ssize_t { return 0; }; }, EIO},
      {"fsync fails",
       [](auto& ops) {
         ops.fsync = [](int) {
           errno = EIO;
           return -1;
         };
       },
       EIO},
      {"close fails",
       [](auto& ops) {
         // The descriptor is really closed before EDQUOT is reported, so the created file still
         // exists and must be removed.
         ops.close = [](int fd) {
           ::close(fd);
           errno = EDQUOT;
           return -1;
         };
       },
       EDQUOT},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh folder so a file left by one case cannot hide another's.
    TempDir dir;
    auto folder = openFolder(dir);
    auto operations = ScanReportFileOperations::live();
    c.inject(operations);
    const auto result = ScanReport::write(kReport, kName, folder.get(), operations);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), ScanReportWriteError(ScanReportWriteError::Posix{c.code})) << c.name;
    // An empty folder shows the file created before the failure was removed.
    EXPECT_TRUE(namesIn(dir).empty()) << c.name;
  }
}

TEST(ScanReportWrite, InterruptedCallsAreRepeated) {
  TempDir dir;
  auto folder = openFolder(dir);
  auto operations = ScanReportFileOperations::live();
  // Odd calls fail with EINTR and even calls write a single byte. The five-byte report thus needs
  // five successful writes interleaved with five interruptions, and must still come out whole.
  operations.write = [calls = 0](int fd, const void* bytes, std::size_t count) mutable -> ssize_t {
    if (++calls % 2 == 1) {
      errno = EINTR;
      return -1;
    }
    return ::write(fd, bytes, std::min<std::size_t>(count, 1));  // one byte at a time
  };
  // Only the first fsync is interrupted, so a repeated fsync must succeed.
  operations.fsync = [calls = 0](int fd) mutable {
    if (++calls == 1) {
      errno = EINTR;
      return -1;
    }
    return ::fsync(fd);
  };
  const auto result = ScanReport::write(kReport, kName, folder.get(), operations);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(testing::readFile(dir / kName), kReport);
}

// Someone replaced the half-written file by another of the same name before the cleanup: the
// other file is not ours and stays.
TEST(ScanReportWrite, RemovesOnlyTheFileItCreated) {
  TempDir dir;
  auto folder = openFolder(dir);
  auto operations = ScanReportFileOperations::live();
  const auto path = dir / kName;
  // Before fsync fails, the created file is deleted and a new one is made under its name. The
  // cleanup must see it is not the file it created and call unlinkat zero times.
  operations.fsync = [&](int) {
    std::filesystem::remove(path);
    std::ofstream(path) << "someone else's";
    errno = EIO;
    return -1;
  };
  int removals = 0;
  operations.unlinkat = [&](int dirfd, const std::string& name, int flags) {
    // Removals are counted while still unlinking for real.
    ++removals;
    return ::unlinkat(dirfd, name.c_str(), flags);
  };
  const auto result = ScanReport::write(kReport, kName, folder.get(), operations);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(removals, 0);
  EXPECT_TRUE(std::filesystem::exists(path));

  // A symbolic link put in its place is not followed to decide either.
  TempDir other;
  auto otherFolder = openFolder(other);
  const auto linkPath = other / kName;
  // The created file is moved aside and a link to it takes its name. A check that followed the
  // link would find the created file, so a removal count still at 0 shows the link is not
  // followed.
  operations.fsync = [&](int) {
    const auto moved = other / "moved.csv";
    std::filesystem::rename(linkPath, moved);
    std::filesystem::create_symlink(moved, linkPath);
    errno = EIO;
    return -1;
  };
  ASSERT_FALSE(ScanReport::write(kReport, kName, otherFolder.get(), operations).has_value());
  EXPECT_EQ(removals, 0);
  EXPECT_TRUE(std::filesystem::is_symlink(linkPath));
}

TEST(ScanReport, SuggestedNameUsesTheLocalMinute) {
  const kestrune::testing::ScopedTimeZone zone("Europe/Berlin");
  // 2024-03-05T13:07:59Z is 14:07 in Berlin.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1709644079));
  // The time is cut to the local minute: 13:07:59Z gives 1407 in Berlin, with the 59 seconds
  // dropped rather than rounded up to 1408.
  EXPECT_EQ(ScanReport::suggestedFileName(now), "Kestrune Scan Report 2024-03-05 1407.csv");
}

}  // namespace
}  // namespace kestrune
