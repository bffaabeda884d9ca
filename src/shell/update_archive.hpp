#pragma once
// The installer archive (installer.tar.xz): its length and its Ed25519 signature are checked
// over the exact downloaded bytes before anything reads its content; only then is it unpacked,
// and only into a fresh folder.
//
// Unpacking refuses what could reach outside that folder or the user's account: absolute
// names, ".." anywhere in a name, extracting through a symbolic link, a symbolic link whose
// target leads out of the folder, hard links, device nodes, FIFOs and sockets. Set-user and
// set-group bits and write permission for others are dropped; ownership is never restored.
// Entry count, name length and the unpacked size are bounded.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "platform/bytes.hpp"
#include "shell/update_signature.hpp"
#include "shell/updater.hpp"

namespace kestrune {

class UpdateArchive {
 public:
  static constexpr std::uint64_t kMaxArchiveBytes = 512ULL * 1024 * 1024;
  static constexpr std::uint64_t kMaxUnpackedBytes = 4ULL * 1024 * 1024 * 1024;
  static constexpr std::size_t kMaxEntries = 100'000;
  static constexpr std::size_t kMaxNameLength = 1024;

  UpdateArchive() = delete;

  // Exactly `declaredLength` bytes (archiveLengthMismatch otherwise) carrying a valid signature
  // of `key` (archiveSignatureInvalid otherwise).
  static std::expected<void, UpdaterErrorCode> verify(ByteView archive, std::uint64_t declaredLength,
                                                      const UpdateSignature::PublicKey& key,
                                                      std::string_view signatureBase64);

  // Unpacks a verified archive into `folder`, which must exist and be empty. On failure the
  // folder holds whatever was unpacked before the refused entry; the caller removes it.
  // unsafeArchiveEntry for a refused entry, extractionFailed for anything else.
  static std::expected<void, UpdaterErrorCode> extract(ByteView archive, const std::filesystem::path& folder);

  // Whether an entry name is relative, non-empty, bounded and free of ".." components.
  static bool entryNameIsSafe(std::string_view name);
  // Whether a symbolic link stored at `entryName` with `target` resolves inside the folder: a
  // relative target whose ".." components all come first and do not climb above the folder.
  static bool symlinkTargetStaysInside(std::string_view entryName, std::string_view target);
};

}  // namespace kestrune
