/*
 * Wraps nettle's Ed25519 and SHA-256 calls so that keys, signatures and messages travel as byte
 * strings. Signing derives the public key from the seed on each call, so callers pass the seed
 * alone. The size checks sit in the verifying path, while the signing path relies on the caller
 * for a full seed.
 */
#include "update/crypto.h"

#include "base/encoding.h"

#include <nettle/eddsa.h>

namespace update {
namespace {

const std::uint8_t* bytes(std::string_view s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

}  // namespace

std::string ed25519PublicKey(std::string_view seed) {
  std::string pub(ED25519_KEY_SIZE, '\0');
  ed25519_sha512_public_key(reinterpret_cast<std::uint8_t*>(pub.data()), bytes(seed));
  return pub;
}

std::string ed25519Sign(std::string_view seed, std::string_view message) {
  const std::string pub = ed25519PublicKey(seed);
  std::string sig(ED25519_SIGNATURE_SIZE, '\0');
  ed25519_sha512_sign(bytes(pub), bytes(seed), message.size(), bytes(message),
                      reinterpret_cast<std::uint8_t*>(sig.data()));
  return sig;
}

bool ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature) {
  // nettle takes both as bare pointers and reads 32 and 64 bytes, so a shorter view would be read
  // past its end.
  if (publicKey.size() != ED25519_KEY_SIZE || signature.size() != ED25519_SIGNATURE_SIZE) {
    return false;
  }
  // nettle rejects S >= L itself (eddsa-verify.c), so no malleable twin of a
  // signature passes.
  return ed25519_sha512_verify(bytes(publicKey), message.size(), bytes(message),
                               bytes(signature)) == 1;
}

std::string Sha256::hexDigest() {
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  // nettle reinitialises the context here, so the next update needs no sha256_init.
  sha256_digest(&ctx_, sizeof digest, digest);
  return base::hexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace update
