/*
 * Checks an installer archive's length and signature, then unpacks it with libarchive into a given
 * folder, refusing entries that could reach outside it. verify rejects a wrong or oversized length
 * before any signature work is done. extract runs the unpacking on a thread of its own whose
 * working folder is the target, because the disk writer places every entry relative to the working
 * folder. Each entry's name passes entryNameIsSafe, and a symbolic link's target also passes
 * symlinkTargetStaysInside, before the writer sees the header; entry counts and sizes are tallied
 * from headers, so a bound is hit before that entry's data is written.
 */
#include "shell/update_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <vector>

#include "platform/unique_fd.hpp"

namespace kestrune {

namespace {

// Splits a path at each slash and drops empty parts and ".", so "a//./b/" gives {"a", "b"}. The
// returned views point into `path`, which must outlive them.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    const auto slash = path.find('/', at);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    const auto part = path.substr(at, end - at);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return parts;
}

using ArchivePtr = std::unique_ptr<struct archive, int (*)(struct archive*)>;

// Reads entries in order and writes each one relative to the current working folder. It returns at
// the first refused or failed entry, and entries written before it stay on disk.
std::expected<void, UpdaterErrorCode> extractIntoWorkingFolder(ByteView bytes) {
  ArchivePtr reader(archive_read_new(), &archive_read_free);
  ArchivePtr writer(archive_write_disk_new(), &archive_write_free);
  if (!reader || !writer) return std::unexpected(UpdaterErrorCode::extractionFailed);
  // Only what an installer is: a tar archive compressed with xz.
  archive_read_support_filter_xz(reader.get());
  archive_read_support_format_tar(reader.get());
  // The writer itself refuses ".." names, writing through symbolic links and absolute paths, and
  // it restores modification times; owner restoration is not among these options.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_TIME);
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return std::unexpected(UpdaterErrorCode::extractionFailed);
  }
  std::size_t entries = 0;
  std::uint64_t unpacked = 0;
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int next = archive_read_next_header(reader.get(), &entry);
    if (next == ARCHIVE_EOF) break;
    if (next != ARCHIVE_OK) return std::unexpected(UpdaterErrorCode::extractionFailed);
    // The count is taken before any other check, so the 100,001st header is refused whatever it
    // holds.
    if (++entries > UpdateArchive::kMaxEntries) return std::unexpected(UpdaterErrorCode::extractionFailed);
    const char* name = archive_entry_pathname(entry);
    if (!name || !UpdateArchive::entryNameIsSafe(name)) return std::unexpected(UpdaterErrorCode::unsafeArchiveEntry);
    if (archive_entry_hardlink(entry)) return std::unexpected(UpdaterErrorCode::unsafeArchiveEntry);
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFREG) {
      const auto size = archive_entry_size(entry);
      // Written as a subtraction from the remaining budget so the sum cannot overflow: with 4 GiB
      // allowed and 3 GiB already counted, a 2 GiB entry fails because 2 GiB exceeds the 1 GiB
      // left. A negative size from the header is refused too.
      if (size < 0 || static_cast<std::uint64_t>(size) > UpdateArchive::kMaxUnpackedBytes - unpacked) {
        return std::unexpected(UpdaterErrorCode::extractionFailed);
      }
      unpacked += static_cast<std::uint64_t>(size);
      // Masking with 0755 drops set-user, set-group, sticky and group/other write bits; OR-ing
      // 0600 keeps the owner able to read and write, so 04777 becomes 0755 and 0000 becomes 0600.
      archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0755) | 0600);
    } else if (type == AE_IFDIR) {
      // Directories always keep owner read, write and search (0700), so later entries can be
      // created beneath them.
      archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0755) | 0700);
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !UpdateArchive::symlinkTargetStaysInside(name, target)) {
        return std::unexpected(UpdaterErrorCode::unsafeArchiveEntry);
      }
    } else {
      return std::unexpected(UpdaterErrorCode::unsafeArchiveEntry);  // devices, FIFOs, sockets
    }
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
      // The secure-extraction checks end up here (a path through a symbolic link, for one).
      return std::unexpected(UpdaterErrorCode::unsafeArchiveEntry);
    }
    // Only regular files carry data; directories and links are complete once their header is
    // written.
    if (type == AE_IFREG) {
      for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        // Each block arrives with its offset, which is handed to the writer unchanged so it can
        // place the block where it belongs.
        const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
        if (read == ARCHIVE_EOF) break;
        if (read != ARCHIVE_OK) return std::unexpected(UpdaterErrorCode::extractionFailed);
        if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
          return std::unexpected(UpdaterErrorCode::extractionFailed);
        }
      }
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
      return std::unexpected(UpdaterErrorCode::extractionFailed);
    }
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) return std::unexpected(UpdaterErrorCode::extractionFailed);
  // Checked only after the whole archive was read, so an archive that holds no entries counts as
  // failed.
  if (entries == 0) return std::unexpected(UpdaterErrorCode::extractionFailed);
  return {};
}

}  // namespace

std::expected<void, UpdaterErrorCode> UpdateArchive::verify(ByteView archive, std::uint64_t declaredLength,
                                                            const UpdateSignature::PublicKey& key,
                                                            std::string_view signatureBase64) {
  // The length is checked first and capped at kMaxArchiveBytes, so a truncated or oversized
  // download is refused before a signature is computed over it.
  if (declaredLength == 0 || declaredLength > kMaxArchiveBytes || archive.size() != declaredLength) {
    return std::unexpected(UpdaterErrorCode::archiveLengthMismatch);
  }
  if (!UpdateSignature::verify(key, archive, signatureBase64)) {
    return std::unexpected(UpdaterErrorCode::archiveSignatureInvalid);
  }
  return {};
}

std::expected<void, UpdaterErrorCode> UpdateArchive::extract(ByteView archive, const std::filesystem::path& folder) {
  // Starts as extractionFailed, so a thread that cannot set up its working folder returns that.
  std::expected<void, UpdaterErrorCode> result = std::unexpected(UpdaterErrorCode::extractionFailed);
  // libarchive places entries relative to the working folder, and its secure-extraction checks
  // walk names from there. A thread of its own, with its own working folder and umask, keeps the
  // rest of the process where it was.
  std::thread worker([&] {
    // If unsharing fails the thread returns at once, before fchdir or umask could touch the
    // process-wide values.
    if (unshare(CLONE_FS) != 0) return;
    // O_NOFOLLOW makes the open fail if the folder's last component is a symbolic link. The
    // descriptor closes when the lambda returns, after fchdir has used it.
    const UniqueFd target(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!target || fchdir(target.get()) != 0) return;
    // With 022, nothing created during extraction is writable by group or others, whatever the
    // entry's permissions say.
    umask(022);
    result = extractIntoWorkingFolder(archive);
  });
  // Joining before returning keeps the references the lambda captured (`result`, `archive`,
  // `folder`) valid for its whole run.
  worker.join();
  return result;
}

// Refuses a name that is empty, longer than kMaxNameLength, absolute or holding a NUL, or one that
// reduces to nothing ("./", "//"), and any name with a ".." component wherever it appears.
bool UpdateArchive::entryNameIsSafe(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength || name.front() == '/') return false;
  if (name.find('\0') != std::string_view::npos) return false;
  const auto parts = components(name);
  if (parts.empty()) return false;
  for (const auto part : parts) {
    if (part == "..") return false;
  }
  return true;
}

bool UpdateArchive::symlinkTargetStaysInside(std::string_view entryName, std::string_view target) {
  if (target.empty() || target.size() > kMaxNameLength || target.front() == '/') return false;
  if (!entryNameIsSafe(entryName)) return false;
  // The link's own folder, as a depth below the extraction folder.
  auto depth = static_cast<std::ptrdiff_t>(components(entryName).size()) - 1;
  bool descended = false;
  for (const auto part : components(target)) {
    if (part == "..") {
      // Only before any name: after one, ".." would be resolved from wherever that name leads.
      if (descended || --depth < 0) return false;
    } else {
      descended = true;
    }
  }
  return true;
}

}  // namespace kestrune
