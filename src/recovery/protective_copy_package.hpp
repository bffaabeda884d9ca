#pragma once
// A protective copy on disk: a ".kestrunecopy" folder holding the card's bytes at their own
// offsets in a sparse payload, the region map and the manifest. The package creates, opens
// and validates such folders, stores new maps atomically, and makes readers through which a
// copy is scanned like a card.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "disk/destination_records.hpp"
#include "recovery/protective_copy_error.hpp"
#include "recovery/protective_copy_manifest.hpp"
#include "recovery/protective_copy_map.hpp"
#include "recovery/protective_copy_operations.hpp"
#include "shared/block_reader.hpp"
#include "shared/descriptor_reader.hpp"

namespace kestrune {

inline constexpr std::string_view kProtectiveCopyExtension = ".kestrunecopy";
inline constexpr std::string_view kProtectiveCopyManifestName = "manifest.json";
inline constexpr std::string_view kProtectiveCopyPayloadName = "payload.kestrunedata";
inline constexpr std::string_view kProtectiveCopyMapName = "map.bin";
inline constexpr std::string_view kProtectiveCopyMapTemporaryName = "map.bin.tmp";

class ProtectiveCopyReader;

class ProtectiveCopyPackage {
 public:
  static constexpr std::uint64_t kManifestLimit = 1'048'576;

  // The first free package name in the folder for a card: its sanitised display name, "-copy-"
  // and the local time as yyyyMMdd-HHmm, then "-2" to "-99" while the name is taken. Fails
  // with alreadyExists when all 99 are taken.
  static std::expected<std::string, ProtectiveCopyError> availableName(
      const ValidatedRecoveryDestination& destination, std::string_view cardDisplayName,
      std::chrono::system_clock::time_point now,
      const ProtectiveCopyOperations& operations = ProtectiveCopyOperations::live());

  // Makes the package folder `name` (one path component ending in ".kestrunecopy") in the
  // destination, with its manifest, its sized payload and its first map, and flushes the
  // folder and its parent. On failure removes only what it created.
  static std::expected<std::shared_ptr<ProtectiveCopyPackage>, ProtectiveCopyError> create(
      const ValidatedRecoveryDestination& destination, std::string_view name, ProtectiveCopyManifest manifest,
      ProtectiveCopyOperations operations = ProtectiveCopyOperations::live());

  static std::expected<std::shared_ptr<ProtectiveCopyPackage>, ProtectiveCopyError> open(
      const std::filesystem::path& packageURL, ProtectiveCopyOperations operations = ProtectiveCopyOperations::live());

  const std::filesystem::path& packageURL() const noexcept { return packageURL_; }
  const ProtectiveCopyManifest& manifest() const noexcept { return manifest_; }
  const ProtectiveCopyOperations& operations() const noexcept { return operations_; }

  ProtectiveCopyMap currentMap() const;

  // Stores the map in "map.bin" atomically; only then does it become the current map.
  std::expected<void, ProtectiveCopyError> checkpoint(const ProtectiveCopyMap& map);

  std::expected<std::shared_ptr<ProtectiveCopyReader>, ProtectiveCopyError> makeReader() const;

  // Opens the package folder itself, read-only, refusing a symbolic link.
  std::expected<UniqueFd, int> openFolder() const;

  ProtectiveCopyPackage(std::filesystem::path packageURL, ProtectiveCopyManifest manifest, ProtectiveCopyMap map,
                        ProtectiveCopyOperations operations);
  ProtectiveCopyPackage(const ProtectiveCopyPackage&) = delete;
  ProtectiveCopyPackage& operator=(const ProtectiveCopyPackage&) = delete;

 private:
  std::expected<void, ProtectiveCopyError> writeMapAtomically(int folderFd, const ProtectiveCopyMap& map,
                                                              struct stat* created = nullptr) const;

  const std::filesystem::path packageURL_;
  const ProtectiveCopyManifest manifest_;
  const ProtectiveCopyOperations operations_;
  mutable std::mutex lock_;
  ProtectiveCopyMap map_;
};

// The reader through which a copy is scanned like a card: the payload as it stands, so
// regions never read from the card read as zero bytes.
class ProtectiveCopyReader final : public BlockReader {
 public:
  ProtectiveCopyReader(ProtectiveCopyMap map, std::shared_ptr<DescriptorReader> inner);

  const ProtectiveCopyMap& map() const noexcept { return map_; }

  std::uint64_t length() const override { return map_.totalBytes; }
  BlockReadResult<Bytes> read(std::uint64_t at, std::int64_t count) override { return inner_->read(at, count); }
  std::optional<int> fileDescriptor() const override { return inner_->fileDescriptor(); }
  std::int64_t readAlignment() const override { return 1; }

 private:
  const ProtectiveCopyMap map_;
  const std::shared_ptr<DescriptorReader> inner_;
};

}  // namespace kestrune
