#pragma once
// How a picked disk image or protective copy is described once, when it is picked, so that it
// can name its saved scan and be recognised (or found changed) each time it is opened again.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "disk/protective_copy_condition_summary.hpp"
#include "platform/uuid.hpp"

namespace kestrune {

struct RawImageSource {
  enum class Kind : std::uint8_t {
    rawImage,           // the whole file is the card
    readOnlyDiskImage,  // the first payloadLength bytes are the card
  };

  std::filesystem::path url;  // canonical form
  Kind kind = Kind::rawImage;
  std::uint64_t payloadLength = 0;
  std::uint64_t fileDevice = 0;  // st_dev as an unsigned 32-bit value, widened
  std::uint64_t fileInode = 0;
  std::uint64_t fileSize = 0;
  // Modification and status-change times (nanoseconds since the epoch): a file rewritten in
  // place keeps its device, inode and size, but not these.
  std::int64_t fileModifiedNanoseconds = 0;
  std::int64_t fileChangedNanoseconds = 0;

  // "image-<sanitised name>-<payloadLength>-<12 hex digits of the SHA-256 of the path>": the
  // digest keeps two same-named images in different folders apart.
  std::string sessionIdentity() const;

  // First 48 user-perceived characters; ASCII letters, digits, "_" and "-" kept, every other
  // character becomes one "_"; "image" when nothing is left.
  static std::string sanitize(std::string_view name);

  friend bool operator==(const RawImageSource&, const RawImageSource&) = default;
};

struct FileSourceDescriptor {
  struct ProtectiveCopy {
    Uuid copyID;
    std::string sourceMediaName;
    ProtectiveCopyConditionSummary summary;

    friend bool operator==(const ProtectiveCopy&, const ProtectiveCopy&) = default;
  };
  struct RawImage {
    RawImageSource source;

    friend bool operator==(const RawImage&, const RawImage&) = default;
  };
  using Kind = std::variant<ProtectiveCopy, RawImage>;

  std::filesystem::path url;  // the file or package, canonical form
  Kind kind;
  // For a copy: its copy pass has reached 3. Always true for an image.
  bool copyIsFinished = true;

  // The text fed to the hash after the url: "copy-" and the upper-case copy identifier, or
  // the image's session identity.
  std::string identityText() const;

  friend bool operator==(const FileSourceDescriptor&, const FileSourceDescriptor&) = default;
};

}  // namespace kestrune

template <>
struct std::hash<kestrune::FileSourceDescriptor> {
  std::size_t operator()(const kestrune::FileSourceDescriptor& descriptor) const noexcept;
};
