/*
 * Builds the text that a manifest signature covers and checks the signature over it with the
 * release key.
 */
#include "base/encoding.h"
#include "update/crypto.h"
#include "update/manifest.h"

namespace update {

// The signing tool and the check both build the text here, so changing one byte of it invalidates
// signatures already issued.
std::string signedBytes(std::string_view version, std::string_view sha256) {
  std::string out = "tessaline\n";
  out.append(version);
  out += '\n';
  out.append(sha256);
  return out;
}

base::Status verifyManifest(const manifest& m, std::string_view publicKeyBase64) {
  auto key = base::base64Decode(publicKeyBase64);
  if (!key || key->size() != kEd25519KeySize) return base::Error("bad built-in key");
  auto sig = base::base64Decode(m.Sig);
  if (!sig || !ed25519Verify(*key, signedBytes(m.Version, m.SHA256), *sig)) {
    return base::Error("the manifest signature does not match");
  }
  return {};
}

}  // namespace update
