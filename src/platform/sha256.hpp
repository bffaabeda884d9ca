#pragma once
// SHA-256 digests, at once or fed a chunk at a time.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/bytes.hpp"

// OpenSSL's context type, named here so that its headers stay out of this one.
struct evp_md_ctx_st;

namespace kestrune {

class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  void update(ByteView bytes);

  // The digest of everything given since construction or the last reset(); the hasher then
  // starts over as if reset() had been called.
  Digest finalize();

  // Forgets everything given so far (also makes a moved-from hasher usable again).
  void reset();

  static Digest digest(ByteView bytes);

 private:
  struct ContextDeleter {
    void operator()(evp_md_ctx_st* context) const noexcept;
  };
  std::unique_ptr<evp_md_ctx_st, ContextDeleter> context_;
};

// Lower-case hexadecimal, 64 characters.
std::string toHex(const Sha256::Digest& digest);

}  // namespace kestrune
