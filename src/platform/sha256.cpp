/*
 * Computes SHA-256 through OpenSSL's EVP digest interface. Each Sha256 owns one EVP context, which
 * is initialised on construction, fed by update() and read by finalize(); finalize() then
 * re-initialises it so the same object can hash the next input. Any OpenSSL failure, and any use
 * of a moved-from hasher, prints a reason and aborts instead of returning a result. digest() wraps
 * a single pass, and toHex() renders the result.
 */
#include "platform/sha256.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace kestrune {

namespace {

// OpenSSL fails here only when it is broken or out of memory. A wrong digest would be
// worse than stopping: it would silently pass or fail a verification.
[[noreturn]] void fail(const char* what) {
  // Takes the oldest queued OpenSSL error; when none is queued, the default text already in reason
  // is printed.
  const unsigned long code = ::ERR_get_error();
  char reason[256] = "no OpenSSL error queued";
  if (code != 0) ::ERR_error_string_n(code, reason, sizeof reason);
  std::fprintf(stderr, "kestrune: SHA-256: %s failed (%s)\n", what, reason);
  std::abort();
}

void initialise(EVP_MD_CTX* context) {
  if (::EVP_DigestInit_ex(context, ::EVP_sha256(), nullptr) != 1) fail("EVP_DigestInit_ex");
}

}  // namespace

void Sha256::ContextDeleter::operator()(evp_md_ctx_st* context) const noexcept { ::EVP_MD_CTX_free(context); }

Sha256::Sha256() : context_(::EVP_MD_CTX_new()) {
  if (!context_) fail("EVP_MD_CTX_new");
  initialise(context_.get());
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(ByteView bytes) {
  if (!context_) fail("update after move");
  // Empty input leaves the digest state as it was, so the call into OpenSSL is skipped.
  if (bytes.empty()) return;
  if (::EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) fail("EVP_DigestUpdate");
}

Sha256::Digest Sha256::finalize() {
  if (!context_) fail("finalize after move");
  Digest result{};
  unsigned int length = 0;
  if (::EVP_DigestFinal_ex(context_.get(), result.data(), &length) != 1) fail("EVP_DigestFinal_ex");
  if (length != result.size()) fail("EVP_DigestFinal_ex length");
  // This re-initialisation is what lets the next update() begin a fresh digest.
  initialise(context_.get());
  return result;
}

void Sha256::reset() {
  // A moved-from hasher holds a null context, so a new one is allocated before it is initialised.
  if (!context_) {
    context_.reset(::EVP_MD_CTX_new());
    if (!context_) fail("EVP_MD_CTX_new");
  }
  initialise(context_.get());
}

Sha256::Digest Sha256::digest(ByteView bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.finalize();
}

std::string toHex(const Sha256::Digest& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (const std::uint8_t byte : digest) {
    // The high nibble comes first, then the low one: byte 0xA7 gives 'a' then '7'.
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0F]);
  }
  return text;
}

}  // namespace kestrune
