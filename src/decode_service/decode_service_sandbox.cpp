#include "decode_service/decode_service_sandbox.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "decode_service/fd_region.hpp"
#include "platform/posix.hpp"
#include "platform/unique_fd.hpp"
#include "shared/decode_protocol.hpp"

namespace kestrune {

namespace {

// The kernel headers of older distributions stop at ABI 2; the layout is stable and the kernel
// accepts a larger structure as long as the fields it does not know are zero.
struct RulesetAttributes {
  std::uint64_t handledAccessFs = 0;
  std::uint64_t handledAccessNet = 0;
  std::uint64_t scoped = 0;
};
constexpr std::uint64_t kFsAbi1 = (1ULL << 13) - 1;  // EXECUTE … MAKE_SYM
constexpr std::uint64_t kFsRefer = 1ULL << 13;
constexpr std::uint64_t kFsTruncate = 1ULL << 14;
constexpr std::uint64_t kFsIoctlDev = 1ULL << 15;
constexpr std::uint64_t kNetBindTcp = 1ULL << 0;
constexpr std::uint64_t kNetConnectTcp = 1ULL << 1;
constexpr std::uint64_t kScopeAbstractUnixSocket = 1ULL << 0;
constexpr std::uint64_t kScopeSignal = 1ULL << 1;
constexpr std::uint64_t kReadFile = 1ULL << 2;
constexpr std::uint64_t kReadDir = 1ULL << 3;

long landlockCreateRuleset(const RulesetAttributes* attributes, std::size_t size, std::uint32_t flags) {
  return ::syscall(SYS_landlock_create_ruleset, attributes, size, flags);
}

// 256 MiB photos are staged whole; the staged copy is the only file the service writes.
constexpr rlim_t kFileSizeCap = static_cast<rlim_t>(DecodeRange::kMaximumSize);
constexpr rlim_t kDescriptorCap = 64;
// A backstop against a decoder that allocates without bound: far above 16 requests' reply
// memory and decoders' working sets, far below what would hurt the machine.
constexpr rlim_t kAddressSpaceCap = rlim_t{16} << 30;

}  // namespace

std::vector<int> DecodeServiceSandbox::inheritedDescriptors() {
  std::vector<int> out;
  DIR* directory = ::opendir("/proc/self/fd");
  if (directory == nullptr) {
    // Without /proc every descriptor above the standard ones and the socket counts as stray.
    for (int fd = 0; fd < 1024; ++fd) {
      if (::fcntl(fd, F_GETFD) >= 0) out.push_back(fd);
    }
    return out;
  }
  const int own = ::dirfd(directory);
  while (const struct ::dirent* entry = ::readdir(directory)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    out.push_back(static_cast<int>(fd));
  }
  ::closedir(directory);
  return out;
}

pid_t DecodeServiceSandbox::dieWithParent() {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) return -1;
  const pid_t parent = ::getppid();
  // Reparented already: the application died before the signal was armed.
  return parent <= 1 ? -1 : parent;
}

void DecodeServiceSandbox::closeStrayDescriptors(const std::vector<int>& inherited, int keepAbove) {
  for (int fd : inherited) {
    if (fd > keepAbove) ::close(fd);
  }
}

bool DecodeServiceSandbox::redirectStandardStreamsToNull() {
  UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null) return false;
  return ::dup2(null.get(), STDIN_FILENO) >= 0 && ::dup2(null.get(), STDOUT_FILENO) >= 0;
}

bool DecodeServiceSandbox::unshareNamespaces() { return ::unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWIPC) == 0; }

bool DecodeServiceSandbox::setNoNewPrivileges() { return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0; }

int DecodeServiceSandbox::landlockAbi() {
  const long abi = landlockCreateRuleset(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

std::vector<std::string> DecodeServiceSandbox::libraryPaths() {
  return {"/usr/lib", "/usr/lib64", "/lib", "/lib64", "/usr/local/lib"};
}

bool DecodeServiceSandbox::restrictFilesystem(const std::vector<std::string>& readOnlyPaths,
                                              DecodeSandboxReport& report) {
  const int abi = landlockAbi();
  report.landlockAbi = abi;
  if (abi < 1) return true;  // no Landlock here: the other layers still apply

  RulesetAttributes attributes;
  attributes.handledAccessFs = kFsAbi1;
  if (abi >= 2) attributes.handledAccessFs |= kFsRefer;
  if (abi >= 3) attributes.handledAccessFs |= kFsTruncate;
  if (abi >= 4) attributes.handledAccessNet = kNetBindTcp | kNetConnectTcp;
  if (abi >= 5) attributes.handledAccessFs |= kFsIoctlDev;
  if (abi >= 6) attributes.scoped = kScopeAbstractUnixSocket | kScopeSignal;
  std::size_t size = sizeof(std::uint64_t);
  if (abi >= 4) size = 2 * sizeof(std::uint64_t);
  if (abi >= 6) size = sizeof attributes;

  UniqueFd ruleset(static_cast<int>(landlockCreateRuleset(&attributes, size, 0)));
  if (!ruleset) return false;
  for (const std::string& path : readOnlyPaths) {
    UniqueFd parent(::open(path.c_str(), O_PATH | O_CLOEXEC | O_DIRECTORY));
    if (!parent) continue;  // a folder this system does not have
    struct landlock_path_beneath_attr rule {};
    // Shared objects are mapped, not executed: reading is all a lazy load needs.
    rule.allowed_access = kReadFile | kReadDir;
    rule.parent_fd = parent.get();
    if (::syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) return false;
  }
  if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) return false;
  report.landlockApplied = true;
  return true;
}

bool DecodeServiceSandbox::setResourceLimits() {
  bool ok = true;
  auto limit = [&](int resource, rlim_t value) {
    struct ::rlimit current {};
    if (::getrlimit(resource, &current) != 0) {
      ok = false;
      return;
    }
    // Never raise a limit the parent set lower.
    const rlim_t capped = current.rlim_max == RLIM_INFINITY || value < current.rlim_max ? value : current.rlim_max;
    struct ::rlimit wanted {
      capped, capped
    };
    if (::setrlimit(resource, &wanted) != 0) ok = false;
  };
  limit(RLIMIT_CORE, 0);
  limit(RLIMIT_NOFILE, kDescriptorCap);
  limit(RLIMIT_FSIZE, kFileSizeCap);
  // A write past the cap must fail with EFBIG, not end the process.
  ::signal(SIGXFSZ, SIG_IGN);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers reserve terabytes of address space for their shadow memory.
  limit(RLIMIT_AS, kAddressSpaceCap);
#endif
  return ok;
}

bool DecodeServiceSandbox::applySystemCallFilter(bool logOnly, bool denyOpening, DecodeSandboxReport& report) {
  bool useLog = false;
  if (logOnly && seccomp_api_get() >= 3) useLog = true;
  scmp_filter_ctx filter = seccomp_init(useLog ? SCMP_ACT_LOG : SCMP_ACT_KILL_PROCESS);
  if (filter == nullptr) return false;
  struct Release {
    scmp_filter_ctx filter;
    ~Release() { seccomp_release(filter); }
  } release{filter};

  if (seccomp_attr_set(filter, SCMP_FLTATR_CTL_TSYNC, 1) != 0) return false;

  static constexpr int kAllowed[] = {
      // descriptors and reads
      SCMP_SYS(read),
      SCMP_SYS(write),
      SCMP_SYS(readv),
      SCMP_SYS(writev),
      SCMP_SYS(pread64),
      SCMP_SYS(pwrite64),
      SCMP_SYS(preadv),
      SCMP_SYS(preadv2),
      SCMP_SYS(lseek),
      SCMP_SYS(close),
      SCMP_SYS(fstat),
      SCMP_SYS(newfstatat),
      SCMP_SYS(statx),
      SCMP_SYS(fcntl),
      SCMP_SYS(dup),
      SCMP_SYS(dup3),
      SCMP_SYS(ftruncate),
      SCMP_SYS(fchmod),
      SCMP_SYS(fsync),
      SCMP_SYS(fdatasync),
      SCMP_SYS(memfd_create),
      // the image library asks for the file-creation mask under load before it tries a temporary
      // file; asking is harmless, and the file itself is refused (by Landlock or the filter)
      SCMP_SYS(umask),
      // memory
      SCMP_SYS(mmap),
      SCMP_SYS(munmap),
      SCMP_SYS(mprotect),
      SCMP_SYS(mremap),
      SCMP_SYS(madvise),
      SCMP_SYS(brk),
      // threads and time
      SCMP_SYS(futex),
      SCMP_SYS(set_robust_list),
      SCMP_SYS(get_robust_list),
      SCMP_SYS(rseq),
      SCMP_SYS(sched_yield),
      SCMP_SYS(sched_getaffinity),
      SCMP_SYS(gettid),
      SCMP_SYS(getpid),
      SCMP_SYS(getppid),
      SCMP_SYS(getuid),
      SCMP_SYS(geteuid),
      SCMP_SYS(getgid),
      SCMP_SYS(getegid),
      SCMP_SYS(clock_gettime),
      SCMP_SYS(clock_getres),
      SCMP_SYS(clock_nanosleep),
      SCMP_SYS(nanosleep),
      SCMP_SYS(gettimeofday),
      SCMP_SYS(getrandom),
      SCMP_SYS(restart_syscall),
      // signals: abort() and the runtime's own handlers
      SCMP_SYS(rt_sigaction),
      SCMP_SYS(rt_sigprocmask),
      SCMP_SYS(rt_sigreturn),
      SCMP_SYS(sigaltstack),
      // the connection (and the journal's already-open socket)
      SCMP_SYS(recvmsg),
      SCMP_SYS(sendmsg),
      SCMP_SYS(sendto),
      SCMP_SYS(recvfrom),
      SCMP_SYS(shutdown),
      SCMP_SYS(poll),
      SCMP_SYS(ppoll),
      // ending
      SCMP_SYS(exit),
      SCMP_SYS(exit_group),
  };
  for (int call : kAllowed) {
    // A call this architecture does not have resolves to a pseudo number; skipping it is right.
    if (call < 0) continue;
    if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) != 0) return false;
  }
  // Threads, never processes: clone must carry CLONE_THREAD. clone3 passes its flags in memory
  // the filter cannot read, so it reports "not implemented" and the C library falls back.
  if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                       SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)) != 0) {
    return false;
  }
  if (seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) != 0) return false;
  // Opening is confined to the library folders by Landlock where the kernel has it. Without it
  // nothing would stop a decoder from opening any of the user's files, so opening is refused
  // outright: every lazy load happened during the warm-up. EACCES is what Landlock would answer.
  for (int call : {SCMP_SYS(openat), SCMP_SYS(open)}) {
    if (call < 0) continue;
    if (seccomp_rule_add(filter, denyOpening ? SCMP_ACT_ERRNO(EACCES) : SCMP_ACT_ALLOW, call, 0) != 0) return false;
  }
  // Signals only to this process: abort(), raise() and pthread_kill() name it, and a decoder has
  // no business signalling anything else (Landlock's signal scope needs ABI 6). tkill names a
  // thread without its process, so only the main thread, whose id is the process id, passes. No
  // process namespace is made, so this id is the one the kernel compares.
  const auto self = static_cast<scmp_datum_t>(::getpid());
  for (int call : {SCMP_SYS(tgkill), SCMP_SYS(tkill)}) {
    if (call < 0) continue;
    if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1, SCMP_A0(SCMP_CMP_EQ, self)) != 0) return false;
    if (seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), call, 1, SCMP_A0(SCMP_CMP_NE, self)) != 0) return false;
  }
  // Thread names are set through prctl; nothing else of prctl is needed.
  if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(prctl), 1, SCMP_A0(SCMP_CMP_EQ, PR_SET_NAME)) != 0) {
    return false;
  }
  // A library that tries the network fails quietly instead of ending the process.
  if (seccomp_rule_add(filter, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket), 0) != 0) return false;
  if (seccomp_rule_add(filter, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socketpair), 0) != 0) return false;

  if (seccomp_load(filter) != 0) return false;
  report.seccompApplied = true;
  report.seccompLogOnly = useLog;
  report.fileOpeningDenied = denyOpening;
  report.signalsConfinedToSelf = true;
  return true;
}

}  // namespace kestrune
