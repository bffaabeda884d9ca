#pragma once
// The bounds every reply of the decode service must meet before any of it is used. The service
// is untrusted: a compromised or broken one may answer anything.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/bytes.hpp"

namespace kestrune {

// Capture dates: seconds since 1970 as a double, like the rest of the catalog.
using DecodeDate = std::chrono::sys_time<std::chrono::duration<double>>;

struct DecodeMetadataFields {
  std::optional<std::string> model;
  std::optional<std::string> serial;
  friend bool operator==(const DecodeMetadataFields&, const DecodeMetadataFields&) = default;
};

struct DecodeReplyValidator {
  static constexpr std::int64_t kMetadataReplyCapacity = 1024;
  static constexpr std::int64_t kMaximumTextBytes = 512;
  // 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
  static constexpr double kEarliestDateSeconds = -62'135'596'800.0;
  static constexpr double kLatestDateSeconds = 253'402'300'799.0;

  // The camera name and serial that the service wrote into the reply memory (its logical
  // capacity), or nothing when the reply is malformed.
  static std::optional<DecodeMetadataFields> metadataFields(ByteView reply, std::int64_t modelLength,
                                                            std::int64_t serialLength, std::int8_t integrity);
  static bool validMetadata(std::int8_t integrity, const std::optional<std::string>& model,
                            const std::optional<std::string>& serial);
  static std::optional<DecodeDate> boundedDate(double seconds, bool isPresent);

  DecodeReplyValidator() = delete;
};

}  // namespace kestrune
