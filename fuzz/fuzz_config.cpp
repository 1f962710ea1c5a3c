// device.json as LoadConfig reads it, and what the tunnel derives from it
// (the device key, the pinned endpoint key, the endpoint): no crash, a
// failed decode leaves the record as it was, and what decodes re-encodes to
// a file that decodes to the same record.
#include "pexil/config/config.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using pexil::config::Config;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool same(const Config& a, const Config& b) {
  return pexil::config::encodeConfig(a) == pexil::config::encodeConfig(b);
}

bool ascii(const Config& c) {
  for (char ch : pexil::config::encodeConfig(c)) {
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // A record that already holds values, as a second load would find it.
  Config before;
  before.ID = "kept";
  before.EndpointH2V4 = "162.159.198.1";
  Config c = before;
  if (!pexil::config::decodeConfig(text, c)) {
    check(same(c, before));
    return 0;
  }

  const std::string encoded = pexil::config::encodeConfig(c);
  Config again;
  check(pexil::config::decodeConfig(encoded, again).ok());
  check(pexil::config::encodeConfig(again) == encoded);
  if (ascii(c)) {
    check(again.PrivateKey == c.PrivateKey && again.EndpointPubKey == c.EndpointPubKey &&
          again.IPv4 == c.IPv4 && again.IPv6 == c.IPv6 && again.ID == c.ID);
  }

  // What the tunnel set-up reads from it.
  (void)c.GetEcPrivateKey();
  (void)c.GetEcEndpointPublicKey();
  const pexil::config::EndpointDefaults defaults{"162.159.198.1", "https://example.test/help"};
  for (bool http2 : {false, true}) {
    for (bool ipv6 : {false, true}) {
      auto ep = c.SelectEndpointFromConfig(http2, ipv6, 443, defaults);
      if (ep) {
        check(ep->port == 443);
        check(ep->ipv6 == (ep->toString().front() == '['));
      }
    }
  }
  return 0;
}
