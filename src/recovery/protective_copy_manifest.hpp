#pragma once
// The description of a protective copy, stored as "manifest.json" in its package.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/bytes.hpp"
#include "platform/uuid.hpp"
#include "recovery/protective_copy_error.hpp"

namespace kestrune {

struct ProtectiveCopyManifest {
  static constexpr std::uint64_t kMaxSourceSizeBytes = (std::uint64_t{1} << 62) - 1;
  static constexpr std::uint64_t kMinChunkBytes = 512;
  static constexpr std::uint64_t kMaxChunkBytes = 16 * 1024 * 1024;

  std::int64_t schemaVersion = 1;
  Uuid copyID;
  std::chrono::system_clock::time_point createdAt;
  std::string sourceMediaName;
  std::uint64_t sourceSizeBytes = 0;
  std::optional<std::string> sourceMediaUUID;
  std::uint64_t chunkBytes = 1'048'576;
  std::uint64_t retryBytes = 65'536;
  std::uint64_t granularityBytes = 65'536;

  // The size rules (schema version apart): sizes, chunk, retry and granularity in range.
  bool sizesAreValid() const;

  // Pretty-printed JSON, keys in alphabetical order, the date as ISO 8601 in UTC with whole
  // seconds (anything finer is dropped).
  Bytes encoded() const;

  // Every key but sourceMediaUUID required, each of its own JSON kind: a number with a
  // fraction, a negative size or a text where a number belongs fails. Unknown keys are
  // ignored. Fails with manifestInvalid; the rules are not checked here.
  static std::expected<ProtectiveCopyManifest, ProtectiveCopyError> decoded(ByteView bytes);

  friend bool operator==(const ProtectiveCopyManifest&, const ProtectiveCopyManifest&) = default;
};

}  // namespace kestrune
