/*
 * Checks what the decode service sends back before any of it is used. metadataFields cuts the
 * camera name and serial out of the fixed-size reply memory by their reported lengths,
 * validMetadata checks texts that already arrive as strings, and boundedDate keeps only finite
 * dates within the catalog's span. Every failed check gives nothing or false, never a partial
 * result.
 */
#include "decode/decode_reply_validator.hpp"

#include <cmath>
#include <limits>

#include "platform/utf8.hpp"

namespace kestrune {

namespace {

// The text at offset..offset+length of the reply, or nothing when it runs outside the reply, is
// not UTF-8 or holds a NUL.
std::optional<std::string> decode(ByteView reply, std::int64_t offset, std::int64_t length) {
  if (offset < 0 || length < 0) return std::nullopt;
  // Written as a subtraction so that offset plus length cannot overflow; offset is already known
  // to be non-negative here.
  if (length > std::numeric_limits<std::int64_t>::max() - offset) return std::nullopt;
  if (offset + length > static_cast<std::int64_t>(reply.size())) return std::nullopt;
  const ByteView bytes = reply.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
  if (!isValidUTF8(bytes)) return std::nullopt;
  for (auto byte : bytes) {
    if (byte == 0) return std::nullopt;
  }
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

std::optional<DecodeMetadataFields> DecodeReplyValidator::metadataFields(ByteView reply, std::int64_t modelLength,
                                                                         std::int64_t serialLength,
                                                                         std::int8_t integrity) {
  if (integrity < 0 || integrity > 2) return std::nullopt;
  if (static_cast<std::int64_t>(reply.size()) != kMetadataReplyCapacity) return std::nullopt;
  // −1 marks an absent field; two texts of at most 512 bytes each fit together in the 1024-byte
  // reply.
  if (modelLength < -1 || modelLength > kMaximumTextBytes) return std::nullopt;
  if (serialLength < -1 || serialLength > kMaximumTextBytes) return std::nullopt;
  DecodeMetadataFields fields;
  if (modelLength != -1) {
    fields.model = decode(reply, 0, modelLength);
    if (!fields.model) return std::nullopt;
  }
  if (serialLength != -1) {
    // The serial follows the model directly: model length 5 and serial length 8 read the serial
    // from bytes 5 to 12, and with no model it starts at 0.
    const std::int64_t start = modelLength == -1 ? 0 : modelLength;
    fields.serial = decode(reply, start, serialLength);
    if (!fields.serial) return std::nullopt;
  }
  return fields;
}

bool DecodeReplyValidator::validMetadata(std::int8_t integrity, const std::optional<std::string>& model,
                                         const std::optional<std::string>& serial) {
  if (integrity < 0 || integrity > 2) return false;
  for (const auto* text : {&model, &serial}) {
    if (!*text) continue;
    if (static_cast<std::int64_t>((*text)->size()) > kMaximumTextBytes) return false;
    if ((*text)->find('\0') != std::string::npos) return false;
  }
  return true;
}

std::optional<DecodeDate> DecodeReplyValidator::boundedDate(double seconds, bool isPresent) {
  if (!isPresent || !std::isfinite(seconds)) return std::nullopt;
  if (seconds < kEarliestDateSeconds || seconds > kLatestDateSeconds) return std::nullopt;
  return DecodeDate(std::chrono::duration<double>(seconds));
}

}  // namespace kestrune
