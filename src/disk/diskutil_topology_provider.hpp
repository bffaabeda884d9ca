#pragma once
// What lies under a disk, partition, volume or mounted path, as the disk utility reports it.
// What cannot be classified with confidence is reported as unknown backing, never guessed:
// the store resolver refuses such a disk.
//
// On Linux, device-mapper, LVM and md devices play the part of containers: a container's
// physical stores are the devices under its slaves/. Some classification rules below describe
// containers and fabric disks that Linux never reports; they are kept because they cost
// nothing and refuse nothing that Linux does report.
// "APFS" (apfsContainerIdentifier, apfsPhysicalStoreIdentifiers) is the disk utility's word for
// such a container.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/property_list.hpp"
#include "platform/variant_error.hpp"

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

struct DiskTopologyProviderErrorCases {
  struct NonZeroExit {
    std::int32_t status = 0;  // exit status or signal number
    friend bool operator==(const NonZeroExit&, const NonZeroExit&) = default;
  };
  struct MissingAPFSContainer {
    std::string container;
    friend bool operator==(const MissingAPFSContainer&, const MissingAPFSContainer&) = default;
  };
  struct MalformedAPFSContainer {
    std::string container;
    friend bool operator==(const MalformedAPFSContainer&, const MalformedAPFSContainer&) = default;
  };
  struct InvalidTarget {
    friend bool operator==(const InvalidTarget&, const InvalidTarget&) = default;
  };
  struct LaunchFailed {
    friend bool operator==(const LaunchFailed&, const LaunchFailed&) = default;
  };
  struct TimedOut {
    friend bool operator==(const TimedOut&, const TimedOut&) = default;
  };
  struct OutputLimitExceeded {
    friend bool operator==(const OutputLimitExceeded&, const OutputLimitExceeded&) = default;
  };
  struct EmptyOutput {
    friend bool operator==(const EmptyOutput&, const EmptyOutput&) = default;
  };
  struct MalformedPropertyList {
    friend bool operator==(const MalformedPropertyList&, const MalformedPropertyList&) = default;
  };

  using Base = VariantError<NonZeroExit, MissingAPFSContainer, MalformedAPFSContainer, InvalidTarget, LaunchFailed,
                            TimedOut, OutputLimitExceeded, EmptyOutput, MalformedPropertyList>;
};

class DiskTopologyProviderError : public DiskTopologyProviderErrorCases, public DiskTopologyProviderErrorCases::Base {
 public:
  using Base::Base;

  // For diagnostics and test output only; never shown to the user.
  std::string description() const;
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
