// Choosing the MASQUE endpoint address from the device configuration.
#include "pexil/config/config.h"

#include "base/ip.h"
#include "base/quote.h"

#include <fmt/format.h>

namespace pexil::config {

// The brackets keep the colons inside an IPv6 address apart from the one before the port.
std::string EndpointAddress::toString() const {
  return ipv6 ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
}

// Each branch picks the text and prepares the error that names its key, so one parse below serves
// all the cases. Of the four settings only endpoint_h2_v4 has a fallback.
base::Result<EndpointAddress> Config::SelectEndpointFromConfig(
    bool useHTTP2, bool useIPv6, std::uint16_t port, const EndpointDefaults& defaults) const {
  const Config& c = *this;
  const std::string_view help = defaults.endpointHelpLink;
  std::string text;
  std::string invalid;
  if (!useHTTP2) {
    text = useIPv6 ? c.EndpointV6 : c.EndpointV4;
    invalid = fmt::format("invalid {} value {}", useIPv6 ? "endpoint_v6" : "endpoint_v4",
                          base::quote(text));
  } else if (!useIPv6) {
    text = c.EndpointH2V4.empty() ? defaults.defaultH2EndpointV4 : c.EndpointH2V4;
    invalid = fmt::format("invalid endpoint_h2_v4 value {}; see {}", base::quote(text), help);
  } else {
    // Tested before parsing, so that an unset key is reported as missing and not as an invalid
    // empty value.
    if (c.EndpointH2V6.empty()) {
      return base::Error(fmt::format(
          "--http2 with --ipv6 requires config endpoint_h2_v6 to be set; see {}", help));
    }
    text = c.EndpointH2V6;
    invalid = fmt::format("invalid endpoint_h2_v6 value {}; see {}", base::quote(text), help);
  }
  const auto ip = base::parseIp(text);
  if (!ip) return base::Error(std::move(invalid));
  EndpointAddress out;
  out.transport = useHTTP2 ? Transport::TCP : Transport::UDP;
  out.ip = ip->to_string();
  // Taken from the parsed address, not from useIPv6, so toString uses brackets exactly when the
  // text was IPv6.
  out.ipv6 = ip->is_v6();
  out.port = port;
  return out;
}

}  // namespace pexil::config
