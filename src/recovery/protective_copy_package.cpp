/*
 * Creates, opens and updates protective-copy package folders through a replaceable
 * ProtectiveCopyOperations table. availableName picks a free folder name; create makes the folder,
 * proves by device and inode that the descriptor it opened is that folder, writes the manifest,
 * sizes the payload and stores a first map, recording each entry's identity so a failure removes
 * only those entries. open reads and cross-checks manifest, payload and map before building a
 * package. checkpoint and makeReader reopen the folder by path each time, and the in-memory map,
 * guarded by lock_, changes only after its file is stored.
 */
#include "recovery/protective_copy_package.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <utility>

#include "platform/path_component.hpp"
#include "platform/posix.hpp"
#include "recovery/protective_copy_files.hpp"

namespace kestrune {

namespace {

namespace files = protective_copy_files;
using Error = ProtectiveCopyError;

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;
constexpr int kMaxNameNumber = 99;

std::string text(int code) { return posix::errorText(code); }

// Accepts only a name that is a single directory entry: not empty, not "." or "..", no slash or
// NUL, at most 255 bytes.
bool isOneComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && name.size() <= 255;
}

// The extension alone is refused; at least one character must come before it.
bool isPackageName(std::string_view name) {
  return isOneComponent(name) && name.size() > kProtectiveCopyExtension.size() &&
         name.ends_with(kProtectiveCopyExtension);
}

std::string localStamp(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return "19700101-0000";
  // Four-digit year, then two-digit month, day, hour and minute, so packages made in the same
  // minute share a base and differ only by suffix.
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                     local.tm_min);
}

// What a failed creation must undo: only entries this run made, each proven again before it
// goes.
struct CreationRecord {
  std::optional<files::CreatedEntry> folder;
  // Each slot is filled only once that file is known by device and inode, in kNames order.
  std::array<std::optional<files::CreatedEntry>, 4> entries;  // manifest, payload, map, temporary map

  static constexpr std::array<std::string_view, 4> kNames = {kProtectiveCopyManifestName, kProtectiveCopyPayloadName,
                                                             kProtectiveCopyMapName, kProtectiveCopyMapTemporaryName};
};

void undoCreation(const ProtectiveCopyOperations& operations, int parentFd, const std::string& name, int folderFd,
                  const CreationRecord& record) {
  // Files go first, through the folder descriptor, and the folder last; removeIfCreated is given
  // each entry's recorded identity.
  if (folderFd >= 0) {
    for (std::size_t i = 0; i < record.entries.size(); ++i) {
      if (record.entries[i])
        files::removeIfCreated(operations, folderFd, std::string(CreationRecord::kNames[i]), *record.entries[i]);
    }
  }
  // Removing a folder only ever succeeds when it is empty: anything someone else put there
  // keeps it, and is kept.
  if (record.folder) files::removeIfCreated(operations, parentFd, name, *record.folder, /*directory=*/true);
}

}  // namespace

ProtectiveCopyPackage::ProtectiveCopyPackage(std::filesystem::path packageURL, ProtectiveCopyManifest manifest,
                                             ProtectiveCopyMap map, ProtectiveCopyOperations operations)
    : packageURL_(std::move(packageURL)),
      manifest_(std::move(manifest)),
      operations_(std::move(operations)),
      map_(std::move(map)) {}

std::expected<std::string, ProtectiveCopyError> ProtectiveCopyPackage::availableName(
    const ValidatedRecoveryDestination& destination, std::string_view cardDisplayName,
    std::chrono::system_clock::time_point now, const ProtectiveCopyOperations& operations) {
  const std::string base = PathSanitizer::component(cardDisplayName, "Card", 64) + "-copy-" + localStamp(now);
  const int dirfd = destination.directory()->fd();
  for (int n = 1; n <= kMaxNameNumber; ++n) {
    const std::string candidate =
        (n == 1 ? base : fmt::format("{}-{}", base, n)) + std::string(kProtectiveCopyExtension);
    struct stat existing {};
    errno = 0;
    const int result =
        posix::retryEINTR([&] { return operations.fstatat(dirfd, candidate, &existing, AT_SYMLINK_NOFOLLOW); });
    // A name counts as free only when fstatat reports ENOENT; an existing entry or any other
    // failure moves on to the next number. A symbolic link is not followed, so it counts as taken.
    if (result != 0 && errno == ENOENT) return candidate;
  }
  return std::unexpected(Error::AlreadyExists{});
}

std::expected<std::shared_ptr<ProtectiveCopyPackage>, ProtectiveCopyError> ProtectiveCopyPackage::create(
    const ValidatedRecoveryDestination& destination, std::string_view nameView, ProtectiveCopyManifest manifest,
    ProtectiveCopyOperations operations) {
  // encoded() keeps whole seconds, so rounding down here makes the package's manifest equal to
  // what open later decodes from disk.
  manifest.createdAt = std::chrono::floor<std::chrono::seconds>(manifest.createdAt);
  if (manifest.schemaVersion != 1 || !manifest.sizesAreValid()) return std::unexpected(Error::ManifestInvalid{});
  if (!isPackageName(nameView)) return std::unexpected(Error::CreateFailed{text(EINVAL)});
  const std::string name(nameView);
  const int parentFd = destination.directory()->fd();

  errno = 0;
  if (operations.mkdirat(parentFd, name, kFolderMode) != 0) {
    // errno is zeroed beforehand so a failure that leaves it unset is reported as EIO; EEXIST
    // becomes AlreadyExists rather than CreateFailed.
    const int code = errno != 0 ? errno : EIO;
    if (code == EEXIST) return std::unexpected(Error::AlreadyExists{});
    return std::unexpected(Error::CreateFailed{text(code)});
  }

  CreationRecord record;
  UniqueFd folder;
  // Captures folder and record by reference, so each failure undoes exactly what has been recorded
  // by that point.
  const auto fail = [&](Error error) -> std::expected<std::shared_ptr<ProtectiveCopyPackage>, ProtectiveCopyError> {
    undoCreation(operations, parentFd, name, folder.get(), record);
    return std::unexpected(std::move(error));
  };

  // The folder's identity is taken before it is opened, so that the descriptor is proven to
  // name the folder made here and not something swapped in.
  struct stat made {};
  if (posix::retryEINTR([&] { return operations.fstatat(parentFd, name, &made, AT_SYMLINK_NOFOLLOW); }) != 0 ||
      !S_ISDIR(made.st_mode))
    return std::unexpected(Error::CreateFailed{text(errno != 0 ? errno : ESTALE)});
  // From here on, fail also removes the folder, if it is empty by then.
  record.folder = files::entryOf(made);

  auto opened = files::openAt(operations, parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!opened) return fail(Error::CreateFailed{text(opened.error())});
  folder = std::move(*opened);
  // The opened descriptor must report the same device and inode as the stat taken by name;
  // otherwise creation fails with ESTALE.
  if (const auto info = files::status(operations, folder.get());
      !info || files::entryOf(*info).device != record.folder->device ||
      files::entryOf(*info).inode != record.folder->inode)
    return fail(Error::CreateFailed{text(ESTALE)});

  // The manifest.
  {
    // O_EXCL and O_NOFOLLOW refuse any existing entry, links included, so only a file made by this
    // call is written.
    auto fd = files::openAt(operations, folder.get(), std::string(kProtectiveCopyManifestName),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, kFileMode);
    if (!fd) return fail(Error::CreateFailed{text(fd.error())});
    const auto info = files::status(operations, fd->get());
    if (!info) return fail(Error::CreateFailed{text(info.error())});
    // Recorded before writing, so a failed write or flush still removes the manifest.
    record.entries[0] = files::entryOf(*info);
    if (const auto written = files::writeAll(operations, fd->get(), manifest.encoded()); !written)
      return fail(Error::WriteFailed{text(written.error())});
    if (const auto flushed = files::flush(operations, fd->get()); !flushed)
      return fail(Error::WriteFailed{text(flushed.error())});
  }

  // The payload: sized, not written, so every byte not yet copied is a hole.
  {
    auto fd = files::openAt(operations, folder.get(), std::string(kProtectiveCopyPayloadName),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, kFileMode);
    if (!fd) return fail(Error::CreateFailed{text(fd.error())});
    const auto info = files::status(operations, fd->get());
    if (!info) return fail(Error::CreateFailed{text(info.error())});
    record.entries[1] = files::entryOf(*info);
    errno = 0;
    // Sets the payload to the card's full length without writing data, which is what open and
    // makeReader later check its size against.
    if (posix::retryEINTR(
            [&] { return operations.ftruncate(fd->get(), static_cast<off_t>(manifest.sourceSizeBytes)); }) != 0)
      return fail(Error::CreateFailed{text(errno != 0 ? errno : EIO)});
    if (const auto flushed = files::flush(operations, fd->get()); !flushed)
      return fail(Error::CreateFailed{text(flushed.error())});
  }

  // The first map is pass 1 with one untried run, written through the same path checkpoint uses.
  auto map = ProtectiveCopyMap::fresh(manifest.sourceSizeBytes, manifest.granularityBytes);
  auto package = std::make_shared<ProtectiveCopyPackage>(destination.directory()->canonicalURL() / name, manifest, map,
                                                         operations);
  struct stat mapFile {};
  const auto stored = package->writeMapAtomically(folder.get(), map, &mapFile);
  // writeMapAtomically fills mapFile only after its rename succeeds, so a nonzero inode means
  // map.bin exists and was made here; on earlier failures it has already removed its own temporary
  // file.
  if (mapFile.st_ino != 0) record.entries[2] = files::entryOf(mapFile);
  if (!stored) return fail(stored.error());

  // The new names must survive a power cut: flush the package folder, then its parent.
  if (const auto flushed = files::flush(operations, folder.get()); !flushed)
    return fail(Error::CreateFailed{text(flushed.error())});
  if (const auto flushed = files::flush(operations, parentFd); !flushed)
    return fail(Error::CreateFailed{text(flushed.error())});
  return package;
}

std::expected<UniqueFd, int> ProtectiveCopyPackage::openFolder() const {
  // O_NOFOLLOW refuses a symbolic link as the path's last component.
  return files::openAt(operations_, AT_FDCWD, packageURL_.string(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

std::expected<std::shared_ptr<ProtectiveCopyPackage>, ProtectiveCopyError> ProtectiveCopyPackage::open(
    const std::filesystem::path& packageURL, ProtectiveCopyOperations operations) {
  auto folder = files::openAt(operations, AT_FDCWD, packageURL.string(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  // Any failure to open the path as a directory is reported as NotAPackage, whatever its errno.
  if (!folder) return std::unexpected(Error::NotAPackage{});

  const auto manifestBytes =
      files::readSmallFile(operations, folder->get(), std::string(kProtectiveCopyManifestName), kManifestLimit);
  if (!manifestBytes) return std::unexpected(Error::ManifestMissing{});
  auto manifest = ProtectiveCopyManifest::decoded(*manifestBytes);
  if (!manifest) return std::unexpected(manifest.error());
  // The version is checked before the size rules, so a manifest of another schema reports
  // UnsupportedVersion rather than ManifestInvalid.
  if (manifest->schemaVersion != 1) return std::unexpected(Error::UnsupportedVersion{});
  if (!manifest->sizesAreValid()) return std::unexpected(Error::ManifestInvalid{});

  struct stat payload {};
  if (posix::retryEINTR([&] {
        return operations.fstatat(folder->get(), std::string(kProtectiveCopyPayloadName), &payload,
                                  AT_SYMLINK_NOFOLLOW);
      }) != 0)
    return std::unexpected(Error::PayloadMissing{});
  if (!S_ISREG(payload.st_mode)) return std::unexpected(Error::PayloadNotRegularFile{});
  if (payload.st_size < 0 || static_cast<std::uint64_t>(payload.st_size) != manifest->sourceSizeBytes)
    return std::unexpected(Error::PayloadSizeMismatch{});

  // kMaxFileBytes is the largest valid map file: 44-byte header, 32-byte digest and 17 bytes for
  // each of kMaxRuns runs.
  const auto mapBytes = files::readSmallFile(operations, folder->get(), std::string(kProtectiveCopyMapName),
                                             ProtectiveCopyMap::kMaxFileBytes);
  if (!mapBytes) return std::unexpected(Error::MapMissing{});
  auto map = ProtectiveCopyMap::fromSerialized(*mapBytes);
  if (!map) return std::unexpected(Error::MapCorrupt{});
  if (map->totalBytes != manifest->sourceSizeBytes || map->granularityBytes != manifest->granularityBytes)
    return std::unexpected(Error::MapMismatch{});

  return std::make_shared<ProtectiveCopyPackage>(packageURL, std::move(*manifest), std::move(*map),
                                                 std::move(operations));
}

ProtectiveCopyMap ProtectiveCopyPackage::currentMap() const {
  // Returns a copy taken under the lock, so a caller never shares map_ with a concurrent
  // checkpoint.
  std::lock_guard guard(lock_);
  return map_;
}

std::expected<void, ProtectiveCopyError> ProtectiveCopyPackage::checkpoint(const ProtectiveCopyMap& map) {
  if (map.totalBytes != manifest_.sourceSizeBytes || map.granularityBytes != manifest_.granularityBytes)
    return std::unexpected(Error::MapMismatch{});
  // The lock is held across the whole write, so two checkpoints never use map.bin.tmp at once and
  // map_ matches the last map stored.
  std::lock_guard guard(lock_);
  auto folder = openFolder();
  if (!folder) return std::unexpected(Error::WriteFailed{text(folder.error())});
  if (auto stored = writeMapAtomically(folder->get(), map); !stored) return stored;
  // Reached only after the rename; on any earlier failure both map.bin and map_ still hold the
  // previous map.
  map_ = map;
  return {};
}

std::expected<void, ProtectiveCopyError> ProtectiveCopyPackage::writeMapAtomically(int folderFd,
                                                                                   const ProtectiveCopyMap& map,
                                                                                   struct stat* created) const {
  const auto bytes = map.serialized();
  if (!bytes) return std::unexpected(Error::WriteFailed{description(bytes.error())});
  const std::string temporary(kProtectiveCopyMapTemporaryName);

  // A leftover temporary entry is removed rather than opened: the folder's contents are not
  // trusted, and opening a planted link with truncation would destroy the file it names.
  errno = 0;
  if (posix::retryEINTR([&] { return operations_.posix.unlinkat(folderFd, temporary, 0); }) != 0 && errno != ENOENT)
    return std::unexpected(Error::WriteFailed{text(errno != 0 ? errno : EIO)});

  auto fd = files::openAt(operations_, folderFd, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, kFileMode);
  if (!fd) return std::unexpected(Error::WriteFailed{text(fd.error())});
  const auto info = files::status(operations_, fd->get());
  const auto failWith = [&](int code) -> std::expected<void, ProtectiveCopyError> {
    // The descriptor is closed before the temporary file is removed, and the file is removed only
    // when its identity is known.
    fd->reset();
    if (info) files::removeIfCreated(operations_, folderFd, temporary, files::entryOf(*info));
    return std::unexpected(Error::WriteFailed{text(code)});
  };
  if (!info) return failWith(info.error());
  if (const auto written = files::writeAll(operations_, fd->get(), *bytes); !written) return failWith(written.error());
  if (const auto flushed = files::flush(operations_, fd->get()); !flushed) return failWith(flushed.error());
  errno = 0;
  if (posix::retryEINTR([&] {
        // renameat2 with no flags replaces map.bin in one step, so the name holds either the old
        // map or the new one, never a partial file.
        return operations_.posix.renameat2(folderFd, temporary, folderFd, std::string(kProtectiveCopyMapName), 0);
      }) != 0)
    return failWith(errno != 0 ? errno : EIO);
  // The rename keeps the inode, so the temporary file's status also identifies map.bin for
  // create's undo record.
  if (created != nullptr) *created = *info;
  // The rename is already durable enough for a checkpoint: an older map.bin is still a true
  // record of the payload, so a failed folder flush costs progress, never data.
  (void)files::flush(operations_, folderFd);
  return {};
}

std::expected<std::shared_ptr<ProtectiveCopyReader>, ProtectiveCopyError> ProtectiveCopyPackage::makeReader() const {
  auto folder = openFolder();
  if (!folder) return std::unexpected(Error::PayloadMissing{});
  auto payload = files::openRegular(operations_, folder->get(), std::string(kProtectiveCopyPayloadName), O_RDONLY);
  // A refusal at the open stage is reported as PayloadMissing; any refusal after opening is
  // reported as PayloadNotRegularFile.
  if (!payload && payload.error().stage == posix::RegularFileRefusal::Stage::open)
    return std::unexpected(Error::PayloadMissing{});
  if (!payload) return std::unexpected(Error::PayloadNotRegularFile{});
  if (payload->status.st_size < 0 || static_cast<std::uint64_t>(payload->status.st_size) != manifest_.sourceSizeBytes)
    return std::unexpected(Error::PayloadSizeMismatch{});
  // The reader gets a snapshot of the map, which later checkpoints do not change.
  auto map = currentMap();
  const auto length = map.totalBytes;
  auto inner = std::make_shared<DescriptorReader>(payload->fd.release(), length, /*ownsFd=*/true, 1);
  return std::make_shared<ProtectiveCopyReader>(std::move(map), std::move(inner));
}

ProtectiveCopyReader::ProtectiveCopyReader(ProtectiveCopyMap map, std::shared_ptr<DescriptorReader> inner)
    : map_(std::move(map)), inner_(std::move(inner)) {}

}  // namespace kestrune
