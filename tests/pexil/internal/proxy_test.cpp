#include "pexil/internal/tls/proxy.h"
#include "pexil/internal/tls/proxy_connect.h"

#include <gtest/gtest.h>

namespace pexil::internal {
namespace {

UrlParts url(const char* text) {
  auto u = parseUrl(text);
  EXPECT_TRUE(u.ok()) << text;
  return u.ok() ? *u : UrlParts{};
}

TEST(Proxy, ParseUrlTakesHostAndPortApart) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    const char* hostname;
    const char* port;
  };
  const Case cases[] = {
      {"https://cloudflareaccess.com", "https", "cloudflareaccess.com", "cloudflareaccess.com", ""},
      {"HTTPS://Example.com:8443/x", "https", "Example.com:8443", "Example.com", "8443"},
      {"http://[2001:db8::1]:3128", "http", "[2001:db8::1]:3128", "2001:db8::1", "3128"},
      {"http://[::1]", "http", "[::1]", "::1", ""},
      {"http://10.1.2.3:80", "http", "10.1.2.3:80", "10.1.2.3", "80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = url(c.text);
    EXPECT_EQ(u.scheme, c.scheme);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.hostname, c.hostname);
    EXPECT_EQ(u.port, c.port);
  }
  EXPECT_FALSE(parseUrl("not a url").ok());
  EXPECT_FALSE(parseUrl("/relative/path").ok());

  auto withUser = url("http://us%65r:p%40ss@proxy:3128");
  ASSERT_TRUE(withUser.username && withUser.password);
  EXPECT_EQ(*withUser.username, "user");
  EXPECT_EQ(*withUser.password, "p@ss");
}

TEST(Proxy, DefaultPortFollowsTheProxyScheme) {
  EXPECT_EQ(proxyDefaultPort(url("https://proxy")), "443");
  EXPECT_EQ(proxyDefaultPort(url("http://proxy")), "80");
  EXPECT_EQ(proxyDefaultPort(url("socks5://proxy")), "80");
}

TEST(Proxy, AuthorityWithDefaultPort) {
  struct Case {
    const char* text;
    const char* port;
    const char* want;
  };
  const Case cases[] = {
      {"https://proxy.example", "443", "proxy.example:443"},
      {"https://proxy.example:8443", "443", "proxy.example:8443"},
      {"http://[2001:db8::1]", "80", "[2001:db8::1]:80"},
      {"http://[2001:db8::1]:3128", "80", "[2001:db8::1]:3128"},
      {"https://cloudflareaccess.com", "443", "cloudflareaccess.com:443"},
  };
  for (const auto& c : cases) {
    auto u = url(c.text);
    EXPECT_EQ(authorityWithDefaultPort(&u, c.port), c.want) << c.text;
  }
  // An empty host name gives the host field as it is; no URL gives "".
  UrlParts portOnly;
  portOnly.host = ":8080";
  portOnly.port = "8080";
  EXPECT_EQ(authorityWithDefaultPort(&portOnly, "80"), ":8080");
  EXPECT_EQ(authorityWithDefaultPort(nullptr, "443"), "");
}

TEST(Proxy, EnvironmentRules) {
  struct Case {
    const char* name;
    ProxyEnvironment env;
    const char* request;
    const char* want;  // the proxy's host field, "" for direct
  };
  const Case cases[] = {
      {"https uses HTTPS_PROXY",
       {"http://plain:1", "https://secure:2", ""},
       "https://a.example",
       "secure:2"},
      {"http uses HTTP_PROXY",
       {"http://plain:1", "https://secure:2", ""},
       "http://a.example",
       "plain:1"},
      {"https ignores HTTP_PROXY", {"http://plain:1", "", ""}, "https://a.example", ""},
      {"a bare host:port is an http proxy",
       {"", "proxy.local:3128", ""},
       "https://a.example",
       "proxy.local:3128"},
      {"a bare IP:port is an http proxy",
       {"", "127.0.0.1:3128", ""},
       "https://a.example",
       "127.0.0.1:3128"},
      {"unusable value means no proxy", {"", "http://[::1", ""}, "https://a.example", ""},
      {"NO_PROXY * sends all direct", {"", "http://p:1", "*"}, "https://a.example", ""},
      {"NO_PROXY domain covers itself", {"", "http://p:1", "a.example"}, "https://a.example", ""},
      {"NO_PROXY domain covers subdomains", {"", "http://p:1", "example"}, "https://a.example", ""},
      {"NO_PROXY leading dot: subdomains only",
       {"", "http://p:1", ".a.example"},
       "https://a.example",
       "p:1"},
      {"NO_PROXY leading dot matches below",
       {"", "http://p:1", ".example"},
       "https://a.example",
       ""},
      {"NO_PROXY *. prefix", {"", "http://p:1", "*.example"}, "https://b.a.example", ""},
      {"NO_PROXY is not a substring match",
       {"", "http://p:1", "ample"},
       "https://a.example",
       "p:1"},
      {"NO_PROXY port must match",
       {"", "http://p:1", "a.example:8443"},
       "https://a.example",
       "p:1"},
      {"NO_PROXY port matches the default",
       {"", "http://p:1", "a.example:443"},
       "https://a.example",
       ""},
      {"NO_PROXY list with blanks and case",
       {"", "http://p:1", " other , A.Example "},
       "https://a.example",
       ""},
      {"NO_PROXY IP", {"", "http://p:1", "192.0.2.10"}, "https://192.0.2.10", ""},
      {"NO_PROXY IP with other port",
       {"", "http://p:1", "192.0.2.10:80"},
       "https://192.0.2.10",
       "p:1"},
      {"NO_PROXY CIDR", {"", "http://p:1", "192.0.2.0/24"}, "https://192.0.2.77:8443", ""},
      {"NO_PROXY CIDR outside", {"", "http://p:1", "192.0.2.0/25"}, "https://192.0.2.200", "p:1"},
      {"NO_PROXY IPv6 CIDR", {"", "http://p:1", "2001:db8::/32"}, "https://[2001:db8::5]", ""},
      {"NO_PROXY IPv6 literal with port",
       {"", "http://p:1", "[2001:db8::5]:443"},
       "https://[2001:db8::5]",
       ""},
      {"loopback always direct", {"", "http://p:1", ""}, "https://127.0.0.1", ""},
      {"localhost always direct", {"", "http://p:1", ""}, "https://localhost:8443", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy = proxyForUrl(c.env, url(c.request));
    ASSERT_TRUE(proxy.ok());
    EXPECT_EQ(proxy->has_value() ? (*proxy)->host : "", c.want);
  }
}

TEST(Proxy, CgiEnvironmentRefusesHttpProxy) {
  ProxyEnvironment env{"http://p:1", "https://q:2", "", true};
  EXPECT_FALSE(proxyForUrl(env, url("http://a.example")).ok());
  // https requests never read HTTP_PROXY, so nothing is at risk there.
  auto https = proxyForUrl(env, url("https://a.example"));
  ASSERT_TRUE(https.ok());
  ASSERT_TRUE(https->has_value());
  EXPECT_EQ((*https)->host, "q:2");
}

TEST(Proxy, ConnectRequest) {
  EXPECT_EQ(proxyConnectRequest("masque.test:443", url("http://proxy:3128")),
            "CONNECT masque.test:443 HTTP/1.1\r\nHost: masque.test:443\r\n\r\n");
  EXPECT_EQ(proxyConnectRequest("masque.test:443", url("https://us%65r:p%40ss@proxy")),
            "CONNECT masque.test:443 HTTP/1.1\r\nHost: masque.test:443\r\n"
            "Proxy-Authorization: Basic dXNlcjpwQHNz\r\n\r\n");
}

TEST(Proxy, ResponseHead) {
  auto incomplete = parseProxyResponseHead("HTTP/1.1 200 Connection established\r\n");
  ASSERT_TRUE(incomplete.ok());
  EXPECT_FALSE(incomplete->has_value());

  const std::string ok = "HTTP/1.1 200 Connection established\r\nVia: test\r\n\r\n";
  auto head = parseProxyResponseHead(ok + "\x16\x03\x03");  // the tunnel's bytes follow
  ASSERT_TRUE(head.ok() && head->has_value());
  EXPECT_EQ((*head)->status, 200);
  EXPECT_EQ((*head)->size, ok.size());

  auto refused = parseProxyResponseHead(
      "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 5\r\n\r\nnope!");
  ASSERT_TRUE(refused.ok() && refused->has_value());
  EXPECT_EQ((*refused)->status, 407);
  EXPECT_EQ((*refused)->reason, "Proxy Authentication Required");

  EXPECT_FALSE(parseProxyResponseHead("SSH-2.0-OpenSSH\r\n\r\n").ok());
  EXPECT_FALSE(parseProxyResponseHead(std::string(70000, 'x')).ok());
  // A head with one huge field is refused as too large, never thrown on.
  for (std::size_t size : {20000u, 65534u, 70000u}) {
    EXPECT_FALSE(
        parseProxyResponseHead("HTTP/1.1 200 OK\r\nX-Big: " + std::string(size, 'a') + "\r\n\r\n")
            .ok())
        << size;
  }
}

}  // namespace
}  // namespace pexil::internal
