// Fresh random values for the registration body.
#include "pexil/api/api.h"

#include "base/encoding.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <array>

namespace pexil::api {
namespace {

// GNUTLS_RND_RANDOM draws from GnuTLS's generator seeded by the system's
// secure random source.
template <std::size_t N>
base::Result<std::string> randomBytes() {
  std::array<char, N> buf{};
  if (int rc = gnutls_rnd(GNUTLS_RND_RANDOM, buf.data(), buf.size()); rc < 0) {
    return base::Error(gnutls_strerror(rc));
  }
  return std::string(buf.data(), buf.size());
}

}  // namespace

base::Result<std::string> GenerateRandomWgPubkey() {
  auto bytes = randomBytes<32>();
  if (!bytes) return bytes.error();
  return base::base64Encode(*bytes);
}

base::Result<std::string> GenerateRandomAndroidSerial() {
  auto bytes = randomBytes<8>();
  if (!bytes) return bytes.error();
  return base::hexEncode(*bytes);
}

}  // namespace pexil::api
