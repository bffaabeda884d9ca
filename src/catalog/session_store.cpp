/*
 * Finds, checks and locks the sessions folder, lists its entries, and builds and recognises
 * session and staging file names. openSessionsDirectory walks from the data folder down two levels
 * by descriptor, never following a symbolic link. At each level it checks owner and device and
 * tightens permissions. It ends by taking a non-blocking exclusive lock, which lasts as long as
 * the returned SessionsDirectory keeps its descriptor. listFolder serves both ownedSessionFiles
 * and stagingResidues and runs each name through a name test and then regularFile.
 * exactRegularFile and unlinkExactRegularFile find a listed file again by device and inode before
 * acting on it.
 */
#include "catalog/session_store_internal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/path_component.hpp"
#include "platform/posix.hpp"
#include "platform/private_metadata.hpp"
#include "platform/sha256.hpp"
#include "platform/utf8.hpp"
#include "platform/uuid.hpp"
#include "platform/xdg_dirs.hpp"

namespace kestrune::SessionStore {

namespace {

// O_DIRECTORY refuses anything but a folder, O_NOFOLLOW refuses a symbolic link as the last
// component, and O_CLOEXEC keeps the descriptor out of child processes.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Used when the caller gives no synchronizer; true only when fsync finally returns 0.
bool defaultSynchronize(int fd, const Operations& operations) {
  return posix::retryEINTR([&] { return operations.fsync(fd); }) == 0;
}

std::optional<OwnedSessionFile> recordFrom(const std::string& name, const struct stat& status) {
  OwnedSessionFile record;
  record.name = name;
  // Whole seconds plus the nanosecond part as a fraction: tv_sec 10 with tv_nsec 500000000 gives
  // 10.5.
  record.modifiedAt = static_cast<double>(status.st_mtim.tv_sec) + static_cast<double>(status.st_mtim.tv_nsec) / 1e9;
  // A negative st_size is recorded as 0 rather than wrapping to a huge unsigned value.
  record.size = status.st_size < 0 ? 0 : static_cast<std::uint64_t>(status.st_size);
  record.device = static_cast<std::uint64_t>(status.st_dev);
  record.inode = static_cast<std::uint64_t>(status.st_ino);
  return record;
}

// Fixed ranges rather than isalnum, so the current locale cannot widen what counts as a name
// character.
bool isASCIIAlphanumeric(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Opens "." afresh because fdopendir takes ownership of the descriptor it is given; closedir then
// closes that copy, and directoryFD stays open for the caller. Every entry except "." and ".."
// counts toward the limit, including names the test refuses. Going over the limit fails the whole
// listing rather than returning part of it.
StagingResidueScanOutcome listFolder(int directoryFD, std::int64_t limit, bool (*accepts)(std::string_view),
                                     const Operations& operations) {
  if (limit < 0 || limit > kMaximumDirectoryEntries) return std::nullopt;
  const int listingFD = operations.openat(directoryFD, ".", kDirectoryFlags, 0);
  if (listingFD < 0) return std::nullopt;
  DIR* stream = ::fdopendir(listingFD);
  if (stream == nullptr) {
    ::close(listingFD);
    return std::nullopt;
  }
  std::vector<OwnedSessionFile> records;
  // Reserves at most kSessionCap + 1 records, so a large limit does not allocate room for
  // thousands of entries in advance.
  records.reserve(static_cast<std::size_t>(std::min<std::int64_t>(limit, kSessionCap + 1)));
  std::int64_t counted = 0;
  bool failed = false;
  for (;;) {
    // readdir returns null both at the end and on error; errno, cleared first, is the only way to
    // tell them apart.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      failed = errno != 0;
      break;
    }
    const std::size_t length = ::strnlen(entry->d_name, sizeof(entry->d_name));
    if (length == 0 || length > 255) continue;
    // Ill-formed sequences become U+FFFD, so a hostile name never reaches the name tests as
    // anything but well-formed text.
    const std::string name = repairedUTF8(std::string_view(entry->d_name, length));
    if (name == "." || name == "..") continue;
    // Example: with limit 2 and entries a, b, c, the third entry raises counted to 3 and the
    // listing fails.
    if (++counted > limit) {
      failed = true;
      break;
    }
    if (!accepts(name)) continue;
    // An entry that vanished, is not a regular file, belongs to someone else or has another hard
    // link is skipped without failing the listing.
    if (auto record = regularFile(name, directoryFD, operations)) records.push_back(std::move(*record));
  }
  ::closedir(stream);
  // Checked after closedir so the stream is closed on every path.
  if (failed) return std::nullopt;
  return records;
}

}  // namespace

std::filesystem::path defaultDataDirectory() { return XdgDirs::dataHome(); }

SessionsDirectoryOutcome openSessionsDirectory(const std::optional<std::filesystem::path>& dataDirectory,
                                               bool createIfMissing, const DirectorySynchronizer& hierarchySynchronizer,
                                               const Operations& operations) {
  using Case = SessionsDirectoryOutcome::Case;
  // An explicit folder always wins; the XDG default is used only without one.
  std::filesystem::path base = dataDirectory ? *dataDirectory : defaultDataDirectory();
  if (base.empty()) return {Case::unavailable, nullptr};
  // A new account may not have its data folder yet; the XDG rules say to make it.
  if (!dataDirectory && createIfMissing) {
    if (auto made = XdgDirs::makeFolder(base); !made.empty()) base = std::move(made);
  }

  UniqueFd parent(operations.openat(AT_FDCWD, base.c_str(), kDirectoryFlags, 0));
  // errno is read right after the failed openat: ENOENT means missing, any other error
  // unavailable.
  if (!parent) return {errno == ENOENT ? Case::missing : Case::unavailable, nullptr};
  const uid_t owner = operations.geteuid();
  struct stat status {};
  if (operations.fstat(parent.get(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != owner) {
    return {Case::unavailable, nullptr};
  }
  // Every child folder must sit on this device, so a folder mounted from elsewhere partway down is
  // refused.
  const dev_t homeDevice = status.st_dev;

  // Each pass replaces parent with the folder it opened, so after both names parent is the
  // sessions folder.
  for (const std::string_view component : {kFolderName, kSessionsFolderName}) {
    const std::string name(component);
    UniqueFd folder(operations.openat(parent.get(), name.c_str(), kDirectoryFlags, 0));
    if (!folder) {
      if (errno != ENOENT) return {Case::unavailable, nullptr};
      if (!createIfMissing) return {Case::missing, nullptr};
      // After a successful mkdirat, the parent is flushed so the new entry survives a crash before
      // anything is written inside it. EEXIST means another process made the folder at the same
      // moment, and the reopen below picks it up.
      if (operations.mkdirat(parent.get(), name.c_str(), 0700) == 0) {
        const bool durable =
            hierarchySynchronizer ? hierarchySynchronizer(parent.get()) : defaultSynchronize(parent.get(), operations);
        if (!durable) return {Case::unavailable, nullptr};
      } else if (errno != EEXIST) {
        return {Case::unavailable, nullptr};
      }
      // The folder can disappear between creation and reopening; ENOENT then reports missing.
      folder.reset(operations.openat(parent.get(), name.c_str(), kDirectoryFlags, 0));
      if (!folder) return {errno == ENOENT ? Case::missing : Case::unavailable, nullptr};
    }
    if (operations.fstat(folder.get(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != owner ||
        status.st_dev != homeDevice) {
      return {Case::unavailable, nullptr};
    }
    // Existing folders are also forced back to 0700, then flushed so the permission change is
    // durable.
    if (!configurePrivatePermissions(folder.get(), 0700, operations)) return {Case::unavailable, nullptr};
    if (posix::retryEINTR([&] { return operations.fsync(folder.get()); }) != 0) return {Case::unavailable, nullptr};
    parent = std::move(folder);
  }

  // LOCK_NB makes a second holder fail at once with unavailable instead of waiting.
  if (operations.flock(parent.get(), LOCK_EX | LOCK_NB) != 0) return {Case::unavailable, nullptr};
  return {Case::opened, std::make_shared<SessionsDirectory>(std::move(parent))};
}

bool configurePrivatePermissions(int fd, mode_t mode, const Operations& operations) {
  // Passes this store's injected calls on to the shared step, so it uses the same system calls as
  // the rest of the store.
  const PrivateMetadata::Operations calls{
      .fstat = operations.fstat,
      .fchmod = operations.fchmod,
      .fgetxattr = operations.fgetxattr,
      .fremovexattr = operations.fremovexattr,
      .geteuid = operations.geteuid,
  };
  return PrivateMetadata::applyPrivateMetadata(fd, mode, calls);
}

OwnedSessionFilesOutcome ownedSessionFiles(int directoryFD, std::int64_t maximumDirectoryEntries,
                                           const Operations& operations) {
  return listFolder(directoryFD, maximumDirectoryEntries, &isOwnedSessionFileName, operations);
}

StagingResidueScanOutcome stagingResidues(int directoryFD, std::int64_t maximumDirectoryEntries,
                                          const Operations& operations) {
  return listFolder(directoryFD, maximumDirectoryEntries, &isOwnedStagingFileName, operations);
}

std::optional<OwnedSessionFile> regularFile(const std::string& name, int directoryFD, const Operations& operations) {
  struct stat status {};
  // With AT_SYMLINK_NOFOLLOW a symbolic link is examined as itself, so it fails the S_ISREG test.
  if (operations.fstatat(directoryFD, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (!S_ISREG(status.st_mode) || status.st_uid != operations.geteuid() || status.st_nlink != 1) return std::nullopt;
  return recordFrom(name, status);
}

bool exactRegularFile(const OwnedSessionFile& record, const std::string& name, int directoryFD,
                      const Operations& operations) {
  const auto found = regularFile(name, directoryFD, operations);
  // Compares device and inode only, so a file whose size or modification time changed still counts
  // as the same file.
  return found && found->sameFile(record);
}

bool unlinkExactRegularFile(const OwnedSessionFile& record, int directoryFD, const Operations& operations) {
  if (!exactRegularFile(record, record.name, directoryFD, operations)) return false;
  return unlinkEntry(record.name, directoryFD, operations);
}

bool unlinkEntry(const std::string& name, int directoryFD, const Operations& operations) {
  // Flags 0 removes a file entry, never a folder.
  return posix::retryEINTR([&] { return operations.unlinkat(directoryFD, name.c_str(), 0); }) == 0;
}

std::string fileName(std::string_view identity) {
  const std::string readable = PathSanitizer::component(identity, "session", 48);
  const auto digest = Sha256::digest(ByteView(reinterpret_cast<const std::uint8_t*>(identity.data()), identity.size()));
  // Twelve hex digits are the first six digest bytes. They keep apart identities that sanitise to
  // the same readable text, unless their digests begin alike.
  return readable + "-" + toHex(digest).substr(0, 12) + ".json";
}

bool isOwnedSessionFileName(std::string_view name) {
  constexpr std::string_view suffix = ".json";
  // Example: "Card_01-0123456789ab.json" passes. The split is at the last hyphen, so the head may
  // hold hyphens; "A-B.json" fails because its tail is one character.
  if (!name.ends_with(suffix)) return false;
  const std::string_view stem = name.substr(0, name.size() - suffix.size());
  const std::size_t hyphen = stem.rfind('-');
  if (hyphen == std::string_view::npos) return false;
  const std::string_view head = stem.substr(0, hyphen);
  const std::string_view tail = stem.substr(hyphen + 1);
  // The head must start with a letter or digit, so dot-prefixed staging names can never pass as
  // session files.
  if (head.empty() || head.size() > 48 || !isASCIIAlphanumeric(static_cast<unsigned char>(head.front()))) return false;
  for (const char c : head) {
    if (!isASCIIAlphanumeric(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  if (tail.size() != 12) return false;
  for (const char c : tail) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool isOwnedStagingFileName(std::string_view name) {
  if (!name.starts_with(kStagingPrefix) || !name.ends_with(kStagingSuffix)) return false;
  // Rules out an empty middle, which would otherwise slip between prefix and suffix.
  if (name.size() <= kStagingPrefix.size() + kStagingSuffix.size()) return false;
  const std::string_view middle =
      name.substr(kStagingPrefix.size(), name.size() - kStagingPrefix.size() - kStagingSuffix.size());
  const auto uuid = Uuid::parse(middle);
  // Only a middle that equals the parsed UUID's own printed form is accepted, so any other
  // spelling parse might accept is refused.
  return uuid && uuid->text() == middle;
}

std::string freshStagingName() {
  return std::string(kStagingPrefix) + Uuid::random().text() + std::string(kStagingSuffix);
}

}  // namespace kestrune::SessionStore
