// thekestrune-authopen -stdoutpipe /dev/NAME TEXT
//
// Opens one whole physical disk read-only and hands the descriptor back over its standard
// output, which must be a Unix stream socket, as one SCM_RIGHTS message carrying one data
// byte. It may run as root through the administrator prompt, so it trusts nothing it is
// given: the device must be named directly under /dev, be a block device reached without a
// link, be a whole disk the application can name, not be a virtual device, be a disk the card
// list could offer, and hold nothing the running system uses.
//
// TEXT names the disk ("SD/MMC Reader, 31.9 GB"). The prompt cannot be given words of its own,
// but it shows the command line, so the application passes the disk's model and size there and
// the helper refuses a disk that they do not describe: what the administrator agreed to is
// what gets opened.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "helpers/authopen/authopen_exit_code.hpp"
#include "helpers/authopen/card_disk_policy.hpp"
#include "platform/disk_prompt_text.hpp"

namespace {

using namespace kestrune::authopen;

#ifdef KESTRUNE_AUTHOPEN_ACCEPT_LOOP_DEVICES
constexpr bool kLoopDevicesAreCards = true;
#else
constexpr bool kLoopDevicesAreCards = false;
#endif

int verdictCode(kestrune::CardDiskVerdict verdict) {
  using kestrune::CardDiskVerdict;
  switch (verdict) {
    case CardDiskVerdict::card:
      return kSuccess;
    case CardDiskVerdict::noMedium:
      return kNoMedium;
    case CardDiskVerdict::systemDisk:
      return kSystemDisk;
    case CardDiskVerdict::notAWholePhysicalDisk:
    case CardDiskVerdict::notOffered:
      return kBadDevice;
  }
  return kBadDevice;
}

bool allDigits(std::string_view text) {
  if (text.empty() || text.size() > 10) return false;
  if (text.size() > 1 && text.front() == '0') return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool allLetters(std::string_view text) {
  if (text.empty() || text.size() > 8) return false;
  for (char c : text) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

// The whole-disk names a card can have (and the kinds of disk a reader can show up as).
bool isWholeDiskName(std::string_view name) {
  for (std::string_view prefix : {"sd", "vd", "hd"}) {
    if (name.starts_with(prefix)) return allLetters(name.substr(prefix.size()));
  }
  if (name.starts_with("mmcblk")) return allDigits(name.substr(6));
  if (name.starts_with("nvme")) {
    const auto rest = name.substr(4);
    const auto n = rest.find('n');
    return n != std::string_view::npos && allDigits(rest.substr(0, n)) && allDigits(rest.substr(n + 1));
  }
  // Only in the test build, which is never installed: loop devices are virtual.
  if (kLoopDevicesAreCards && name.starts_with("loop")) return allDigits(name.substr(4));
  return false;
}

bool isUnixStreamSocket(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) return false;
  int domain = 0;
  int type = 0;
  socklen_t length = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_UNIX) return false;
  length = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}

int openFailureCode(int code) {
  switch (code) {
    case ENOMEDIUM:
      return kNoMedium;
    case EACCES:
    case EPERM:
    case EROFS:
      return kPermissionDenied;
    default:
      return kOpenFailed;
  }
}

int sendDescriptor(int socket, int fd) {
  char data = 0;
  iovec vector{.iov_base = &data, .iov_len = 1};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  for (;;) {
    const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    if (sent == 1) return kSuccess;
    if (sent < 0 && errno == EINTR) continue;
    return kSendFailed;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing here may take long; a stuck device open is ended by the alarm.
  ::alarm(30);
  if (argc != 4 || std::string_view(argv[1]) != "-stdoutpipe") return kBadCall;
  if (!isUnixStreamSocket(STDOUT_FILENO)) return kBadCall;

  const std::string_view path(argv[2]);
  constexpr std::string_view prefix = "/dev/";
  if (!path.starts_with(prefix)) return kBadDevice;
  const std::string_view name = path.substr(prefix.size());
  if (!isWholeDiskName(name)) return kBadDevice;

  struct stat named {};
  if (::lstat(argv[2], &named) != 0 || !S_ISBLK(named.st_mode)) return kBadDevice;
  const kestrune::CardDiskPolicy policy({}, kestrune::CardDiskOperations::live(), kLoopDevicesAreCards);
  if (const int verdict = verdictCode(policy.judge(name, ::major(named.st_rdev), ::minor(named.st_rdev)));
      verdict != kSuccess) {
    return verdict;
  }
  if (kestrune::DiskPromptText::read("/sys", name) != std::string_view(argv[3])) return kBadCall;

  // Not O_EXCL: that would claim the device and fail on a card whose volume is mounted.
  int fd = -1;
  do {
    fd = ::open(argv[2], O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return openFailureCode(errno);

  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISBLK(opened.st_mode) || opened.st_rdev != named.st_rdev) {
    ::close(fd);
    return kBadDevice;
  }
  const int result = sendDescriptor(STDOUT_FILENO, fd);
  ::close(fd);
  return result;
}
