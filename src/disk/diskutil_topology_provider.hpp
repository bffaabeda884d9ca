#pragma once
// What lies under a disk, partition, volume or mounted path, as the disk utility reports it.
// What cannot be classified with confidence is reported as unknown backing, never guessed:
// the store resolver refuses such a disk.
//
// On Linux, device-mapper, LVM and md devices play the part of containers: a container's
// physical stores are the devices under its slaves/. Some classification rules below describe
// containers and fabric disks that Linux never reports; they are kept because they cost
// nothing and refuse nothing that Linux does report.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/property_list.hpp"

namespace kestrune {

struct DiskTopologyRecord {
  // `virtual_`: the word itself is taken by the language.
  enum class Backing : std::uint8_t { physical, virtual_, network, diskImage, unknown };

  std::string deviceIdentifier;
  bool isWholeDisk = false;
  std::optional<std::string> parentWholeDiskIdentifier = std::nullopt;
  std::optional<std::string> apfsContainerIdentifier = std::nullopt;
  Backing backing = Backing::unknown;
  std::optional<std::uint64_t> sizeBytes = std::nullopt;
  std::optional<std::string> mediaUUID = std::nullopt;

  friend bool operator==(const DiskTopologyRecord&, const DiskTopologyRecord&) = default;
};

struct DiskTopologyProviderError {
  enum class Kind : std::uint8_t {
    nonZeroExit,             // status: exit status or signal number
    missingAPFSContainer,    // container
    malformedAPFSContainer,  // container
    invalidTarget,
    launchFailed,
    timedOut,
    outputLimitExceeded,
    emptyOutput,
    malformedPropertyList,
  };
  Kind kind = Kind::malformedPropertyList;
  std::int32_t status = 0;
  std::string container;

  static DiskTopologyProviderError nonZeroExit(std::int32_t code) { return {Kind::nonZeroExit, code, {}}; }
  static DiskTopologyProviderError missingAPFSContainer(std::string name) {
    return {Kind::missingAPFSContainer, 0, std::move(name)};
  }
  static DiskTopologyProviderError malformedAPFSContainer(std::string name) {
    return {Kind::malformedAPFSContainer, 0, std::move(name)};
  }
  static DiskTopologyProviderError of(Kind kind) { return {kind, 0, {}}; }

  // For diagnostics and test output only; never shown to the user.
  std::string description() const;
  friend bool operator==(const DiskTopologyProviderError&, const DiskTopologyProviderError&) = default;
};

class DiskTopologyProviding {
 public:
  virtual ~DiskTopologyProviding() = default;
  // target: a kernel disk name or a path.
  virtual std::expected<DiskTopologyRecord, DiskTopologyProviderError> diskInfo(std::string_view target) const = 0;
  virtual std::expected<std::vector<std::string>, DiskTopologyProviderError> apfsPhysicalStoreIdentifiers(
      std::string_view containerIdentifier) const = 0;
};

struct DiskTopologyProcessRunner {
  std::filesystem::path executableURL;
  double timeout = 10.0;
  std::int64_t maximumOutputBytes = 1'048'576;

  std::expected<Bytes, DiskTopologyProviderError> run(const std::vector<std::string>& arguments) const;
};

class DiskutilTopologyProvider final : public DiskTopologyProviding {
 public:
  // The disk utility beside the running program.
  explicit DiskutilTopologyProvider(double timeout);
  DiskutilTopologyProvider(std::filesystem::path executableURL, double timeout);

  std::expected<DiskTopologyRecord, DiskTopologyProviderError> diskInfo(std::string_view target) const override;
  std::expected<std::vector<std::string>, DiskTopologyProviderError> apfsPhysicalStoreIdentifiers(
      std::string_view containerIdentifier) const override;

  // The parsing steps, open to tests.
  static std::expected<DiskTopologyRecord, DiskTopologyProviderError> parseDiskInfo(ByteView output);
  static std::expected<DiskTopologyRecord, DiskTopologyProviderError> parseDiskInfo(const PropertyList& info);
  static std::expected<std::vector<std::string>, DiskTopologyProviderError> parseAPFSPhysicalStores(
      const PropertyList& list, std::string_view containerIdentifier);

 private:
  DiskTopologyProcessRunner processRunner;
};

}  // namespace kestrune
