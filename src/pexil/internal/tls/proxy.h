// Which proxy, if any, carries the HTTP/2 tunnel: the standard proxy
// variables with the rules the service's other clients follow (Go's
// httpproxy package): https requests use HTTPS_PROXY (or https_proxy),
// http requests HTTP_PROXY (or http_proxy); NO_PROXY (or no_proxy) lists
// hosts, domains, IP addresses and CIDR ranges (each optionally with a port)
// that go direct, and "*" sends everything direct. Pure functions over the
// variables' values, so the rules can be tested and fuzzed.
#pragma once

#include "base/result.h"

#include <optional>
#include <string>
#include <string_view>

namespace pexil::internal {

// An absolute URL taken apart.
struct UrlParts {
  std::string scheme;    // lower case
  std::string host;      // the host as written, with its port: "[::1]:8080"
  std::string hostname;  // without brackets or port: "::1"
  std::string port;      // empty when the URL names none
  // Percent-decoded user information, when present.
  std::optional<std::string> username;
  std::optional<std::string> password;
};

// Parses an absolute URL (RFC 3986).
base::Result<UrlParts> parseUrl(std::string_view text);

struct ProxyEnvironment {
  std::string httpProxy;   // HTTP_PROXY, else http_proxy
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy
  bool cgi = false;        // REQUEST_METHOD is set: HTTP_PROXY may come from a request header

  // The variables of this process; an empty value counts as unset.
  static ProxyEnvironment fromProcess();
};

// The proxy for a request to url, or none. A proxy value that is not a URL
// is read as "http://" + value; one that is not usable even so means no
// proxy. Fails only for an http request in a CGI environment, where
// HTTP_PROXY cannot be trusted.
base::Result<std::optional<UrlParts>> proxyForUrl(const ProxyEnvironment& env, const UrlParts& url);

// "443" for an https proxy URL (scheme exactly "https"), "80" otherwise.
std::string proxyDefaultPort(const UrlParts& proxy);

// host:port of url with defaultPort when it names no port; IPv6 literals in
// brackets. A URL with an empty host name gives its host field unchanged;
// no URL (nullptr) gives "".
std::string authorityWithDefaultPort(const UrlParts* url, std::string_view defaultPort);

}  // namespace pexil::internal
