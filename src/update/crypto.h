// Ed25519 (RFC 8032, plain) and SHA-256 for the update channel, on nettle.
#pragma once

#include <nettle/sha2.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace update {

inline constexpr std::size_t kEd25519KeySize = 32;  // seed or public key
inline constexpr std::size_t kEd25519SignatureSize = 64;

// seed must hold kEd25519KeySize bytes.
std::string ed25519PublicKey(std::string_view seed);
std::string ed25519Sign(std::string_view seed, std::string_view message);
// False for keys or signatures of the wrong size, keys that are no curve
// point and signatures whose S is not below the group order.
bool ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature);

class Sha256 {
 public:
  Sha256() { sha256_init(&ctx_); }
  void update(std::string_view bytes) {
    sha256_update(&ctx_, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
  }
  // 64 lower-case hexadecimal digits; the hash starts over afterwards.
  std::string hexDigest();

 private:
  sha256_ctx ctx_;
};

}  // namespace update
