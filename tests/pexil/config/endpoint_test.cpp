/*
 * Runs SelectEndpointFromConfig over a table of modes and address families. Each case fills the
 * four endpoint fields of a fresh Config, asks for port 443 and then checks either the full
 * endpoint or the exact error text. Wrong values in fields that the chosen mode does not use must
 * have no effect.
 */
#include "pexil/config/config.h"

#include <gtest/gtest.h>

#include <optional>

namespace pexil::config {
namespace {

// Cases are filled by position, so the order of the members matters. An address of nullopt marks a
// case that must fail, and only then is error compared.
struct Case {
  const char* name;
  bool http2;
  bool ipv6;
  std::string v4, v6, h2v4, h2v6;
  std::optional<std::string> address;  // expected toString(), or
  std::string error;                   // the expected message
};

// The first value is the fallback for an empty endpoint_h2_v4; the second is the link that ends
// the HTTP/2 error messages.
const EndpointDefaults kDefaults{"162.159.198.2", "https://developers.cloudflare.com/h2-help"};

std::string help() {
  return kDefaults.endpointHelpLink;
}
std::string defaultH2() {
  return kDefaults.defaultH2EndpointV4;
}

TEST(SelectEndpointFromConfig, ChoosesTheFieldByModeAndFamily) {
  // Only HTTP/2 over IPv4 has a fallback; HTTP/2 over IPv6 fails when its field is empty, even if
  // the QUIC IPv6 field is set. Brackets follow the parsed address and not the flag, so ::1 in the
  // IPv4 field becomes [::1]:443. Values with a port, brackets, a zone or a host name are refused
  // and quoted with escapes in the message.
  const Case cases[] = {
      {"quic v4", false, false, "162.159.198.1", "2606:4700::1", "", "", "162.159.198.1:443", ""},
      {"quic v6", false, true, "162.159.198.1", "2606:4700::1", "", "", "[2606:4700::1]:443", ""},
      {"h2 v4 set", true, false, "1.1.1.1", "", "162.159.198.9", "", "162.159.198.9:443", ""},
      {"h2 v4 default", true, false, "1.1.1.1", "", "", "", defaultH2() + ":443", ""},
      {"h2 v6 set", true, true, "", "::2", "", "2606:4700::5", "[2606:4700::5]:443", ""},
      {"family not bound to the field", false, false, "::1", "", "", "", "[::1]:443", ""},
      {"v4 text in a v6 field", false, true, "", "10.0.0.1", "", "", "10.0.0.1:443", ""},
      {"h2 ignores a broken quic field", true, false, "1.2.3.4:0", "", "", "", defaultH2() + ":443",
       ""},
      {"quic empty", false, false, "", "", "", "", std::nullopt, "invalid endpoint_v4 value \"\""},
      {"quic v4 with port", false, false, "1.2.3.4:0", "", "", "", std::nullopt,
       "invalid endpoint_v4 value \"1.2.3.4:0\""},
      {"quic v6 bracketed", false, true, "", "[2606:4700::1]:0", "", "", std::nullopt,
       "invalid endpoint_v6 value \"[2606:4700::1]:0\""},
      {"quic v6 with zone", false, true, "", "fe80::1%eth0", "", "", std::nullopt,
       "invalid endpoint_v6 value \"fe80::1%eth0\""},
      {"h2 v4 name", true, false, "", "", "example.com", "", std::nullopt,
       "invalid endpoint_h2_v4 value \"example.com\"; see " + help()},
      {"h2 v6 empty even with v6 set", true, true, "", "2606:4700::1", "", "", std::nullopt,
       "--http2 with --ipv6 requires config endpoint_h2_v6 to be set; see " + help()},
      {"h2 v6 quoted escapes", true, true, "", "", "", "bad\"\n", std::nullopt,
       "invalid endpoint_h2_v6 value \"bad\\\"\\n\"; see " + help()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.EndpointV4 = c.v4;
    cfg.EndpointV6 = c.v6;
    cfg.EndpointH2V4 = c.h2v4;
    cfg.EndpointH2V6 = c.h2v6;
    auto got = cfg.SelectEndpointFromConfig(c.http2, c.ipv6, 443, kDefaults);
    // The ASSERT lines guard what follows: got is read as an endpoint only after success and as an
    // error only after failure.
    if (c.address) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->toString(), *c.address);
      // The transport depends on the mode alone: TCP for HTTP/2 and UDP for QUIC.
      EXPECT_EQ(got->transport, c.http2 ? Transport::TCP : Transport::UDP);
      EXPECT_EQ(got->port, 443);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace pexil::config
