/*
 * Decides whether a request goes through a proxy and which one, based on environment variables
 * captured by fromProcess. proxyForUrl picks the proxy value by the URL's scheme, parses it, and
 * then tests the target's host and port against the exclusion list, which is parsed anew on each
 * call. Its result has three outcomes: an error, an empty optional for a direct connection, or the
 * proxy's parts.
 */
#include "pexil/internal/tls/proxy.h"

#include "base/ip.h"
#include "base/quote.h"
#include "base/text.h"
#include "platform/system.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

namespace pexil::internal {
namespace {

// A variable that is set but empty counts as unset, so the next name in the list is still looked
// at.
std::string getEnvAny(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (std::string v = platform::environment(n); !v.empty()) return v;
  }
  return {};
}

// host and port of "host:port" or "[v6]:port"; the port may be empty after
// the colon. nullopt without a port separator, or with misplaced brackets.
struct HostPort {
  std::string host;
  std::string port;
};
// Splits at the last colon: "[::1]:443" has its closing bracket at 4 and the colon at 5, giving
// "::1" and "443". A bare "::1" is refused, because the part before its last colon still holds a
// colon.
std::optional<HostPort> splitHostPort(std::string_view hp) {
  const auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t j = 0, k = 0;
  if (!hp.empty() && hp.front() == '[') {
    const auto end = hp.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  // j and k step over the one legitimate pair of brackets, so any bracket found from there on is
  // misplaced.
  if (hp.substr(j).find('[') != std::string_view::npos) return std::nullopt;
  if (hp.substr(k).find(']') != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(host), std::string(hp.substr(colon + 1))};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// 16 bytes; IPv4 in its IPv4-mapped form, so both families compare alike.
using Ip16 = std::array<unsigned char, 16>;
std::optional<Ip16> ip16(std::string_view text) {
  const auto ip = base::parseIp(text);
  if (!ip) return std::nullopt;
  if (ip->is_v6()) return ip->to_v6().to_bytes();
  return boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, ip->to_v4()).to_bytes();
}
bool isV4Mapped(const Ip16& a) {
  static constexpr std::array<unsigned char, 12> kPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(kPrefix.begin(), kPrefix.end(), a.begin());
}
bool isLoopback(const Ip16& a) {
  if (isV4Mapped(a)) return a[12] == 127;
  return std::all_of(a.begin(), a.end() - 1, [](unsigned char b) { return b == 0; }) && a[15] == 1;
}

struct Cidr {
  Ip16 network;
  int bits;  // prefix length within the 16-byte form
  bool v4;
  bool contains(const Ip16& a) const {
    // Families must agree first. Without this an IPv6 range such as ::/0 would also take in every
    // IPv4 address through its mapped form.
    if (isV4Mapped(a) != v4) return false;
    for (int i = 0; i < bits; ++i) {
      // Bits are compared from the most significant down: bit 9 is in byte 1 under mask 0x40.
      const int mask = 0x80 >> (i % 8);
      if ((a[i / 8] & mask) != (network[i / 8] & mask)) return false;
    }
    return true;
  }
};
std::optional<Cidr> parseCidr(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto addr = text.substr(0, slash);
  const auto bitsText = text.substr(slash + 1);
  const auto ip = ip16(addr);
  // At most three characters, all digits, so the stoi below can't throw. Values too large for the
  // family are rejected after it.
  if (!ip || bitsText.empty() || bitsText.size() > 3 ||
      !std::all_of(bitsText.begin(), bitsText.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const bool v4 = addr.find(':') == std::string_view::npos;
  const int bits = std::stoi(std::string(bitsText));
  if (bits > (v4 ? 32 : 128)) return std::nullopt;
  return Cidr{*ip, v4 ? bits + 96 : bits, v4};
}

struct NoProxy {
  bool all = false;
  std::vector<Cidr> cidrs;
  struct IpEntry {
    Ip16 ip;
    std::string port;
  };
  std::vector<IpEntry> ips;
  struct Domain {
    std::string suffix;  // begins with a dot
    std::string port;
    bool matchHost;  // the entry named the host itself, not only its subdomains
  };
  std::vector<Domain> domains;
};

// The order of the tests matters: ranges and addresses must be recognised before the rest is taken
// as a domain name. A lone "*" makes the other entries irrelevant, so parsing stops there.
NoProxy parseNoProxy(std::string_view list) {
  NoProxy np;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string entry = base::asciiLower(base::trimSpace(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      np.all = true;
      return np;
    }
    if (auto cidr = parseCidr(entry)) {
      np.cidrs.push_back(*cidr);
      continue;
    }
    // An entry that doesn't split, such as a plain name or a bare IPv6 address, is used whole as
    // the host, with an empty port that matches any port.
    std::string host = entry, port;
    if (auto hp = splitHostPort(entry)) {
      if (hp->host.empty()) continue;  // a port alone
      host = hp->host;
      port = hp->port;
    }
    if (auto ip = ip16(host)) {
      np.ips.push_back({*ip, port});
      continue;
    }
    if (host.empty()) continue;
    // Names are stored with a leading dot. "*.example.com" and ".example.com" both become
    // ".example.com" for subdomains only, while "example.com" becomes the same suffix with
    // matchHost set.
    if (host.starts_with("*.")) host.erase(0, 1);
    bool matchHost = false;
    if (host.front() != '.') {
      matchHost = true;
      host.insert(0, ".");
    }
    np.domains.push_back({host, port, matchHost});
  }
  return np;
}

// Whether a request to host:port should go through the proxy.
bool useProxy(const NoProxy& np, const std::string& addr) {
  if (addr.empty()) return true;
  const auto hp = splitHostPort(addr);
  if (!hp) return false;
  // Local targets are settled before the list is consulted, so they go direct whatever it holds.
  if (hp->host == "localhost") return false;
  const auto ip = ip16(hp->host);
  if (ip && isLoopback(*ip)) return false;
  if (np.all) return false;
  const std::string host = base::asciiLower(base::trimSpace(hp->host));
  if (ip) {
    for (const auto& c : np.cidrs) {
      if (c.contains(*ip)) return false;
    }
    for (const auto& e : np.ips) {
      if (e.ip == *ip && (e.port.empty() || e.port == hp->port)) return false;
    }
  }
  for (const auto& d : np.domains) {
    // The dot in the suffix keeps matches on label borders: ".example.com" fits "api.example.com"
    // but not "badexample.com". The bare "example.com" matches only with matchHost, by comparing
    // without the dot.
    const bool hit = host.ends_with(d.suffix) || (d.matchHost && host == d.suffix.substr(1));
    if (hit && (d.port.empty() || d.port == hp->port)) return false;
  }
  return true;
}

std::optional<UrlParts> parseProxyValue(const std::string& value) {
  if (value.empty()) return std::nullopt;
  auto u = parseUrl(value);
  if (!u || (u->scheme != "http" && u->scheme != "https" && u->scheme != "socks5")) {
    // Not a proxy URL: perhaps "host:port" without a scheme.
    if (auto withScheme = parseUrl("http://" + value)) return *withScheme;
  }
  if (!u) return std::nullopt;
  return *u;
}

std::string defaultPortFor(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  if (scheme == "socks5") return "1080";
  return "";
}

}  // namespace

base::Result<UrlParts> parseUrl(std::string_view text) {
  auto r = boost::urls::parse_absolute_uri(text);
  if (!r) return base::Error(fmt::format("parse {}: {}", base::quote(text), r.error().message()));
  const boost::urls::url_view& u = *r;
  UrlParts p;
  p.scheme = base::asciiLower(u.scheme());
  p.hostname = std::string(u.host_address());  // IPv6 without brackets
  p.port = u.port();
  p.host = std::string(u.encoded_host());
  if (u.has_port()) p.host += ":" + p.port;
  if (u.has_userinfo()) {
    p.username = std::string(u.user());
    if (u.has_password()) p.password = std::string(u.password());
  }
  return p;
}

ProxyEnvironment ProxyEnvironment::fromProcess() {
  ProxyEnvironment e;
  e.httpProxy = getEnvAny({"HTTP_PROXY", "http_proxy"});
  e.httpsProxy = getEnvAny({"HTTPS_PROXY", "https_proxy"});
  e.noProxy = getEnvAny({"NO_PROXY", "no_proxy"});
  e.cgi = !getEnvAny({"REQUEST_METHOD"}).empty();
  return e;
}

base::Result<std::optional<UrlParts>> proxyForUrl(const ProxyEnvironment& env,
                                                  const UrlParts& url) {
  std::optional<UrlParts> proxy;
  if (url.scheme == "https") {
    proxy = parseProxyValue(env.httpsProxy);
  } else if (url.scheme == "http") {
    proxy = parseProxyValue(env.httpProxy);
    // CGI passes request headers as variables starting with HTTP_, so a Proxy header would show up
    // as HTTP_PROXY. The value is refused with an error before the exclusion list is looked at.
    // HTTPS_PROXY has no such clash.
    if (proxy && env.cgi) {
      return base::Error(
          "refusing to use HTTP_PROXY value in CGI environment; see golang.org/s/cgihttpproxy");
    }
  }
  if (!proxy) return std::optional<UrlParts>();
  // The scheme's default port is filled in so that exclusions with a port can match:
  // "example.com:443" applies to an https URL that names no port.
  const std::string port = url.port.empty() ? defaultPortFor(url.scheme) : url.port;
  if (!useProxy(parseNoProxy(env.noProxy), joinHostPort(url.hostname, port))) {
    return std::optional<UrlParts>();
  }
  return proxy;
}

std::string proxyDefaultPort(const UrlParts& proxy) {
  return proxy.scheme == "https" ? "443" : "80";
}

// A null url gives an empty string, and one without a hostname gives its host unchanged. Otherwise
// a port is filled in where missing, and IPv6 gets its brackets back.
std::string authorityWithDefaultPort(const UrlParts* url, std::string_view defaultPort) {
  if (url == nullptr) return "";
  if (url->hostname.empty()) return url->host;
  return joinHostPort(url->hostname, url->port.empty() ? defaultPort : url->port);
}

}  // namespace pexil::internal
