#pragma once
// Ed25519 signatures of update feeds and archives, and the strict base64 form in which keys and
// signatures are written. Only the standard alphabet with "=" padding is accepted, with no white
// space or line breaks, and only the one canonical spelling of each byte string: anything else
// would let two different texts stand for the same key.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.hpp"

namespace kestrune {

class UpdateSignature {
 public:
  static constexpr std::size_t kPublicKeySize = 32;
  static constexpr std::size_t kSignatureSize = 64;
  using PublicKey = std::array<std::uint8_t, kPublicKeySize>;

  UpdateSignature() = delete;

  // Standard base64 with padding; nothing for any other character (white space included), a
  // misplaced or missing "=", or trailing bits that are not zero.
  static std::optional<Bytes> decodeBase64(std::string_view text);
  static std::string encodeBase64(ByteView bytes);

  // A public key written as base64: exactly 32 bytes, not all zero, canonical spelling.
  static std::optional<PublicKey> parsePublicKey(std::string_view base64);

  // Whether `signatureBase64` is a valid Ed25519 signature of exactly `message` by `key`.
  static bool verify(const PublicKey& key, ByteView message, std::string_view signatureBase64);
};

}  // namespace kestrune
