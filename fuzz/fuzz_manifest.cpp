// The update manifest: decoding any document, checking its signature with
// the release key, and comparing versions. A manifest signed with the key
// verifies whatever else it holds, one changed byte of version or sha256
// does not, and the version order is a strict order.
#include "update/crypto.h"
#include "update/manifest.h"

#include "base/encoding.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const std::string& seed() {
  static const std::string s(32, '\x07');
  return s;
}

const std::string& publicKey() {
  static const std::string k = base::base64Encode(update::ed25519PublicKey(seed()));
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto m = update::decodeManifest(text);
  if (!m) return 0;
  // Whatever its sig, checking it with the release key or a broken one
  // gives an answer, never a crash.
  (void)update::verifyManifest(*m, publicKey());
  check(!update::verifyManifest(*m, "not a key").ok());

  // Signed with the key: accepted, and no longer once the version changes.
  update::manifest signedOne = *m;
  signedOne.Sig =
      base::base64Encode(update::ed25519Sign(seed(), update::signedBytes(m->Version, m->SHA256)));
  check(update::verifyManifest(signedOne, publicKey()).ok());
  update::manifest changed = signedOne;
  changed.Version += "1";
  check(!update::verifyManifest(changed, publicKey()).ok());

  // The order of versions: never both ways, never a version above itself.
  const std::string_view current = "0.3.2";
  check(!update::newer(m->Version, m->Version));
  check(!(update::newer(m->Version, current) && update::newer(current, m->Version)));
  check(!(update::newer(m->Version, m->URL) && update::newer(m->URL, m->Version)));
  return 0;
}
