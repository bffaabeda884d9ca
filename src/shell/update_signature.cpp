/*
 * Converts keys and signatures between bytes and strict base64, and checks Ed25519 signatures with
 * OpenSSL. decodeBase64 accepts only the one canonical spelling of each byte string, and
 * encodeBase64 writes exactly that spelling, so parsePublicKey can demand that decoding and
 * re-encoding give back the same text. verify decodes the signature, builds an OpenSSL key from
 * the 32 raw key bytes and checks the whole message in a single call.
 */
#include "shell/update_signature.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace kestrune {

namespace {

// The 64 characters indexed by a 6-bit value; only encodeBase64 reads it, and sextet is its
// inverse.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps one base64 character to its 6-bit value, and gives -1 for anything else, white space and
// '=' included; the decoder deals with '=' before calling this.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<Bytes> UpdateSignature::decodeBase64(std::string_view text) {
  // Padding is required, so the length must be a multiple of 4; empty text gives empty bytes.
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    int values[4];
    int padding = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text[at + static_cast<std::size_t>(i)];
      if (c == '=') {
        // Padding only at the end of the last group, and only in its last two places.
        if (!last || i < 2) return std::nullopt;
        ++padding;
        values[i] = 0;
        continue;
      }
      // A data character after an '=' in the same group, as in "QQ=A", is refused.
      if (padding > 0) return std::nullopt;
      values[i] = sextet(c);
      if (values[i] < 0) return std::nullopt;
    }
    // Four sextets make 24 bits. For "QQ==" the values are 16, 16, 0, 0, so the group is 0x410000,
    // its low 16 bits are zero and one byte, 0x41, is kept. "QR==" gives 0x411000 and is refused
    // below.
    const std::uint32_t group = (static_cast<std::uint32_t>(values[0]) << 18) |
                                (static_cast<std::uint32_t>(values[1]) << 12) |
                                (static_cast<std::uint32_t>(values[2]) << 6) | static_cast<std::uint32_t>(values[3]);
    // Bits below the last full byte must be zero, or two spellings would decode alike.
    if (padding == 1 && (group & 0xFFU) != 0) return std::nullopt;
    if (padding == 2 && (group & 0xFFFFU) != 0) return std::nullopt;
    // One '=' keeps two bytes of the group, two keep one.
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(group));
  }
  return out;
}

std::string UpdateSignature::encodeBase64(ByteView bytes) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes give (4+2)/3*4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    // Only the final group can have fewer than three bytes left; the missing bytes stay zero in
    // `group`, so the last written sextet has zero low bits and decodes back.
    const std::size_t left = bytes.size() - at;
    std::uint32_t group = static_cast<std::uint32_t>(bytes[at]) << 16;
    if (left > 1) group |= static_cast<std::uint32_t>(bytes[at + 1]) << 8;
    if (left > 2) group |= bytes[at + 2];
    out.push_back(kAlphabet[(group >> 18) & 63U]);
    out.push_back(kAlphabet[(group >> 12) & 63U]);
    out.push_back(left > 1 ? kAlphabet[(group >> 6) & 63U] : '=');
    out.push_back(left > 2 ? kAlphabet[group & 63U] : '=');
  }
  return out;
}

std::optional<UpdateSignature::PublicKey> UpdateSignature::parsePublicKey(std::string_view base64) {
  const auto bytes = decodeBase64(base64);
  if (!bytes || bytes->size() != kPublicKeySize) return std::nullopt;
  if (std::all_of(bytes->begin(), bytes->end(), [](std::uint8_t b) { return b == 0; })) return std::nullopt;
  // Re-encoding must reproduce the input exactly, a second guard that only the canonical spelling
  // is taken.
  if (encodeBase64(*bytes) != base64) return std::nullopt;
  PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

bool UpdateSignature::verify(const PublicKey& key, ByteView message, std::string_view signatureBase64) {
  const auto signature = decodeBase64(signatureBase64);
  // A malformed or wrongly sized signature is refused before OpenSSL is touched.
  if (!signature || signature->size() != kSignatureSize) return false;
  // The deleters free the key and the context on every return path below.
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
  if (!pkey) return false;
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context) return false;
  // Ed25519 signs the message itself, in one pass: no digest is named.
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only a result of exactly 1 counts: a mismatch (0) and an error (negative) are both false.
  return EVP_DigestVerify(context.get(), signature->data(), signature->size(), message.data(), message.size()) == 1;
}

}  // namespace kestrune
