/*
 * Answers lookups against the live cache folder that create opened, through cacheDirectoryFD_ and
 * the injected InspectionOperations and POSIXOperations tables. entryKind sorts names into
 * payload, legacy payload, staging or unrelated. regularEntry reads a name's status without
 * following links, and privateRegularEntry pairs an open of the file with that name check.
 * contains, load and status each take lock_ before using these helpers, so only one of them works
 * on the folder at a time. directoryEntries lists the folder through a descriptor of its own and
 * gives up past maximumEntries_ names.
 */
#include "thumbnails/thumbnail_disk_cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/posix.hpp"
#include "platform/private_metadata.hpp"

namespace kestrune {
namespace {

constexpr std::string_view kPayloadSuffix = ".ksthumb";
constexpr std::string_view kLegacySuffix = ".png";
constexpr std::string_view kStagingPrefix = ".thumbnail-";
constexpr std::string_view kStagingSuffix = ".partial";
constexpr std::size_t kLongestName = 255;

// Parsing and then rendering back must give the same text, so only one spelling of each id is
// recognised.
bool isCanonicalUuid(std::string_view text) {
  const auto parsed = Uuid::parse(text);
  return parsed && parsed->text() == text;
}

struct DirectoryStreamDeleter {
  void operator()(DIR* stream) const noexcept { ::closedir(stream); }
};
using DirectoryStream = std::unique_ptr<DIR, DirectoryStreamDeleter>;

// The shared private-metadata calls over this cache's own tables: the mode change is the
// writer table's, the status and attribute reads the inspection table's.
PrivateMetadata::Operations privateCalls(const ThumbnailDiskCache::InspectionOperations& inspection,
                                         const POSIXOperations* operations) {
  // A null operations pointer falls back to the live mode change; attribute removal always uses
  // the live call.
  const auto& live = PrivateMetadata::Operations::live();
  return PrivateMetadata::Operations{
      .fstat = inspection.status,
      .fchmod = operations ? std::function<int(int, mode_t)>(operations->changeMode) : live.fchmod,
      .fgetxattr = inspection.attribute,
      .fremovexattr = live.fremovexattr,
      .geteuid = inspection.effectiveUser,
  };
}

// Both seconds and nanoseconds must match; comparing seconds alone would miss a change within the
// same second.
bool sameInstant(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

// The production table: each entry makes the matching system call directly.
ThumbnailDiskCache::InspectionOperations ThumbnailDiskCache::InspectionOperations::live() {
  InspectionOperations table;
  table.statusAt = [](int dirfd, const std::string& name, struct stat* status, std::int32_t flags) -> std::int32_t {
    return ::fstatat(dirfd, name.c_str(), status, flags);
  };
  table.status = [](int fd, struct stat* status) -> std::int32_t { return ::fstat(fd, status); };
  table.effectiveUser = [] { return ::geteuid(); };
  table.attribute = [](int fd, const char* attribute, void* value, std::size_t size) -> ssize_t {
    return ::fgetxattr(fd, attribute, value, size);
  };
  return table;
}

ThumbnailDiskCache::ThumbnailDiskCache(Passkey, std::uint64_t diskCapBytes, std::int64_t maximumPayloadBytes,
                                       std::int64_t maximumEntries, POSIXOperations operations,
                                       InspectionOperations inspection)
    : diskCapBytes_(diskCapBytes),
      maximumPayloadBytes_(maximumPayloadBytes),
      maximumEntries_(maximumEntries),
      operations_(std::move(operations)),
      inspection_(std::move(inspection)) {}

ThumbnailDiskCache::~ThumbnailDiskCache() = default;

// Example: "<uuid>.ksthumb" is a payload, "<uuid>.png" a legacy payload and
// ".thumbnail-<uuid>.partial" a staging file, where the uuid part must be canonical text; anything
// else is unrelated.
ThumbnailDiskCache::EntryKind ThumbnailDiskCache::entryKind(std::string_view name) {
  if (name.ends_with(kPayloadSuffix) && isCanonicalUuid(name.substr(0, name.size() - kPayloadSuffix.size()))) {
    return EntryKind::payload;
  }
  if (name.ends_with(kLegacySuffix) && isCanonicalUuid(name.substr(0, name.size() - kLegacySuffix.size()))) {
    return EntryKind::legacyPayload;
  }
  // The length test keeps the middle's computed length from going below zero;
  // ".thumbnail-.partial" itself has an empty middle, which is not a UUID.
  if (name.size() >= kStagingPrefix.size() + kStagingSuffix.size() && name.starts_with(kStagingPrefix) &&
      name.ends_with(kStagingSuffix)) {
    const auto middle = name.substr(kStagingPrefix.size(), name.size() - kStagingPrefix.size() - kStagingSuffix.size());
    if (isCanonicalUuid(middle)) return EntryKind::staging;
  }
  return EntryKind::unrelated;
}

std::string ThumbnailDiskCache::entryName(const Uuid& id) { return id.text() + std::string(kPayloadSuffix); }

bool ThumbnailDiskCache::hasNoExtendedACL(int fd, const InspectionOperations& inspection) {
  return PrivateMetadata::hasNoExtendedACL(fd, privateCalls(inspection, nullptr));
}

bool ThumbnailDiskCache::applyPrivateMetadata(int fd, mode_t mode, const POSIXOperations& operations,
                                              const InspectionOperations& inspection) {
  return PrivateMetadata::applyPrivateMetadata(fd, mode, privateCalls(inspection, &operations));
}

// Requiring st_size >= 0 keeps the later casts to unsigned sizes in range.
bool ThumbnailDiskCache::isRegularFileOfUser(const struct stat& status) const {
  return S_ISREG(status.st_mode) && status.st_uid == inspection_.effectiveUser() && status.st_size >= 0;
}

// The status of the name as it stands now, read relative to the cache folder with
// AT_SYMLINK_NOFOLLOW, so a link is seen as a link and refused as not regular.
std::optional<ThumbnailDiskCache::RegularEntry> ThumbnailDiskCache::regularEntry(const std::string& name) const {
  struct stat status {};
  if (posix::retryEINTR(
          [&] { return inspection_.statusAt(cacheDirectoryFD_.get(), name, &status, AT_SYMLINK_NOFOLLOW); }) != 0) {
    return std::nullopt;
  }
  if (!isRegularFileOfUser(status)) return std::nullopt;
  return RegularEntry{
      static_cast<std::uint64_t>(status.st_dev),        static_cast<std::uint64_t>(status.st_ino),
      static_cast<std::uint64_t>(status.st_nlink),      status.st_mode,
      static_cast<std::int64_t>(status.st_size),        static_cast<std::int64_t>(status.st_mtim.tv_sec),
      static_cast<std::int64_t>(status.st_mtim.tv_nsec)};
}

std::expected<posix::RegularFile, posix::RegularFileRefusal> ThumbnailDiskCache::openEntry(
    const std::string& name) const {
  return posix::openRegularFile(
      O_RDONLY | O_NOFOLLOW, [&](int flags) { return ::openat(cacheDirectoryFD_.get(), name.c_str(), flags); },
      [&](int fd, struct stat* status) { return inspection_.status(fd, status); });
}

// First the opened file must be private: permission bits exactly 0600, one link and no extended
// ACL. Then the name is read again and must give the same device and inode with one link, so the
// answer describes the file the name still leads to.
std::optional<ThumbnailDiskCache::RegularEntry> ThumbnailDiskCache::privateRegularEntry(const std::string& name) const {
  auto file = openEntry(name);
  if (!file) return std::nullopt;
  const UniqueFd fd = std::move(file->fd);
  const struct stat& status = file->status;
  if (!isRegularFileOfUser(status) || (status.st_mode & 0777) != 0600 || status.st_nlink != 1 ||
      !hasNoExtendedACL(fd.get(), inspection_)) {
    return std::nullopt;
  }
  const auto named = regularEntry(name);
  if (!named || named->linkCount != 1 || named->device != static_cast<std::uint64_t>(status.st_dev) ||
      named->inode != static_cast<std::uint64_t>(status.st_ino)) {
    return std::nullopt;
  }
  return named;
}

// Fails instead of giving a partial listing, on a read error or once more than maximumEntries_
// names are seen, unrelated ones included. With maximumEntries_ at 1000, a folder of 1001 names
// gives nothing.
std::optional<ThumbnailDiskCache::DirectorySnapshot> ThumbnailDiskCache::directoryEntries() const {
  // A descriptor of its own, so the listing has its own read position.
  const int fd = posix::retryEINTR(
      [&] { return ::openat(cacheDirectoryFD_.get(), ".", O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return std::nullopt;
  DirectoryStream stream(::fdopendir(fd));
  // fdopendir failed, so the descriptor is still ours and is closed here.
  if (!stream) {
    ::close(fd);
    return std::nullopt;
  }
  DirectorySnapshot snapshot;
  for (;;) {
    // errno is reset on every pass, so when readdir returns null, errno tells the end of the
    // listing (0) apart from an error.
    errno = 0;
    const struct dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) break;
    const std::size_t length = ::strnlen(entry->d_name, sizeof(entry->d_name));
    if (length == 0 || length > kLongestName) continue;
    // The raw bytes stay the name: a name that is not valid UTF-8 is unrelated and never
    // looked at again, and a re-spelled name could denote a different file.
    std::string name(entry->d_name, length);
    if (name == "." || name == "..") continue;
    ++snapshot.nameCount;
    if (snapshot.nameCount > maximumEntries_) return std::nullopt;
    const EntryKind kind = entryKind(name);
    if (kind == EntryKind::unrelated) continue;
    const auto status = regularEntry(name);
    // Entries that vanished, are not regular files or belong to another user are left out without
    // failing the snapshot.
    if (!status) continue;
    snapshot.entries.push_back(CacheEntry{std::move(name), kind, static_cast<std::uint64_t>(status->size),
                                          status->modifiedSeconds, status->modifiedNanoseconds, status->device,
                                          status->inode});
  }
  if (errno != 0) return std::nullopt;
  return snapshot;
}

// Checks name, privacy and a size of 1 to maximumPayloadBytes_ without reading the contents.
bool ThumbnailDiskCache::contains(const Uuid& id) {
  std::lock_guard guard(lock_);
  const auto entry = privateRegularEntry(entryName(id));
  return entry && entry->size >= 1 && entry->size <= maximumPayloadBytes_;
}

// Returns the file's raw bytes only if the file stayed unchanged while it was read; nothing is
// parsed here.
std::optional<Bytes> ThumbnailDiskCache::load(const Uuid& id) {
  std::lock_guard guard(lock_);
  const std::string name = entryName(id);
  auto file = openEntry(name);
  if (!file) return std::nullopt;
  const UniqueFd fd = std::move(file->fd);
  const struct stat first = file->status;
  if (!isRegularFileOfUser(first) || (first.st_mode & 0777) != 0600 || first.st_nlink != 1 ||
      !hasNoExtendedACL(fd.get(), inspection_) || first.st_size < 1 || first.st_size > maximumPayloadBytes_) {
    return std::nullopt;
  }
  // st_size is at most maximumPayloadBytes_ at this point, which bounds the buffer.
  Bytes bytes(static_cast<std::size_t>(first.st_size));
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got =
        posix::retryEINTR([&] { return ::read(fd.get(), bytes.data() + filled, bytes.size() - filled); });
    // An error, or the end of file before st_size bytes, means the file shrank or could not be
    // read, so the load is abandoned.
    if (got <= 0) return std::nullopt;
    filled += static_cast<std::size_t>(got);
  }
  // A file that grew since its status was taken is being written by someone else.
  std::uint8_t scratch = 0;
  if (posix::retryEINTR([&] { return ::read(fd.get(), &scratch, 1); }) != 0) return std::nullopt;
  struct stat second {};
  if (inspection_.status(fd.get(), &second) != 0) return std::nullopt;
  // The device, inode, size, modification time and change time must all be as before the read; a
  // write or a metadata change in between gives nothing.
  if (second.st_dev != first.st_dev || second.st_ino != first.st_ino || second.st_size != first.st_size ||
      !sameInstant(second.st_mtim, first.st_mtim) || !sameInstant(second.st_ctim, first.st_ctim)) {
    return std::nullopt;
  }
  return bytes;
}

// Counts and sizes payload entries only; legacy and staging files are listed but not counted.
ThumbnailCacheStorageStatus ThumbnailDiskCache::status() {
  std::lock_guard guard(lock_);
  const auto snapshot = directoryEntries();
  if (!snapshot) return ThumbnailCacheStorageStatus::unavailable();
  std::int64_t count = 0;
  std::uint64_t bytes = 0;
  for (const auto& entry : snapshot->entries) {
    if (entry.kind != EntryKind::payload) continue;
    ++count;
    // A total that would overflow 64 bits makes the status unavailable rather than wrapping.
    if (entry.size > std::numeric_limits<std::uint64_t>::max() - bytes)
      return ThumbnailCacheStorageStatus::unavailable();
    bytes += entry.size;
  }
  return ThumbnailCacheStorageStatus::available(count, bytes, diskCapBytes_);
}

}  // namespace kestrune
