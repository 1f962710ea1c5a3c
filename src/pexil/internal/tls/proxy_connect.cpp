/*
 * Sets up a CONNECT tunnel and hands back a stream on which the target's bytes flow.
 * dialThroughProxy drives it: it dials, wraps the connection in TLS for an https proxy, writes the
 * request, then feeds everything read so far to the head parser until a full answer is there.
 * Request building and head parsing are pure functions without I/O. The stream has one owner at a
 * time, and once it is open, each failing path closes it before the error is returned.
 */
#include "pexil/internal/tls/proxy_connect.h"

#include "base/encoding.h"
#include "base/quote.h"
#include "pexil/internal/tls/tls_stream.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <fmt/format.h>

#include <array>

namespace pexil::internal {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// An answer head larger than this is not a proxy talking to us. Well below
// 64 KiB: Beast 1.81 keeps field sizes in 16 bits and throws on longer ones.
constexpr std::size_t kMaxHead = 16 * 1024;

base::Error proxyConnectError(const base::Error& cause) {
  return base::Error::wrap("proxyconnect tcp: ", cause);
}

}  // namespace

// A user name without a password still gives credentials, with an empty second half: "user" is
// encoded as "user:". A password without a user name is not sent.
std::string proxyConnectRequest(std::string_view target, const UrlParts& proxy) {
  std::string req = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n", target, target);
  if (proxy.username) {
    const std::string credentials = *proxy.username + ":" + proxy.password.value_or("");
    req += "Proxy-Authorization: Basic " + base::base64Encode(credentials) + "\r\n";
  }
  req += "\r\n";
  return req;
}

// Starts a fresh parser on each call, so bytes must begin at the first byte of the answer, not at
// the latest chunk. For "HTTP/1.1 200 OK", CRLF, CRLF and 5 more bytes, size is 19 and the 5 bytes
// are left to the caller.
base::Result<std::optional<ProxyResponseHead>> parseProxyResponseHead(std::string_view bytes) {
  http::response_parser<http::empty_body> parser;
  parser.header_limit(kMaxHead);
  parser.skip(true);  // an answer to CONNECT has no body; what follows is the tunnel
  boost::beast::error_code ec;
  const std::size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec == http::error::need_more) {
    // Without this bound a proxy that never ends its head would keep the read loop waiting and its
    // buffer growing.
    if (bytes.size() >= kMaxHead) return base::Error("proxy answer head too large");
    return std::optional<ProxyResponseHead>();
  }
  if (ec) return base::Error(fmt::format("malformed proxy answer: {}", ec.message()));
  if (!parser.is_header_done()) return std::optional<ProxyResponseHead>();
  const auto& head = parser.get();
  return std::optional<ProxyResponseHead>(
      ProxyResponseHead{static_cast<int>(head.result_int()), std::string(head.reason()), used});
}

asio::awaitable<base::Result<std::unique_ptr<ByteStream>>> dialThroughProxy(
    asio::any_io_executor executor, const UrlParts& proxy, const std::string& target,
    const std::string& trustFile) {
  if (proxy.scheme != "http" && proxy.scheme != "https") {
    co_return base::Error(
        fmt::format("proxy scheme {} is not supported", base::quote(proxy.scheme)));
  }
  const std::string port = proxy.port.empty() ? proxyDefaultPort(proxy) : proxy.port;
  // Awaitables in statements of their own: see base/task.h.
  auto dial = dialTcpHost(executor, proxy.hostname, port);
  auto tcp = co_await std::move(dial);
  if (!tcp) co_return proxyConnectError(tcp.error());
  std::unique_ptr<ByteStream> stream = std::move(*tcp);

  if (proxy.scheme == "https") {
    // Fresh settings that only name the proxy: its certificate is checked
    // like any web server's, nothing of the tunnel's identity is shown.
    TlsConfig proxyTls;
    proxyTls.serverName = proxy.hostname;
    proxyTls.trustFile = trustFile;
    // The handshake takes the stream over and closes it on failure, so the error path below has
    // nothing left to close. proxyTls is passed by reference and must live until the await ends.
    auto handshake = tlsHandshake(std::move(stream), proxyTls);
    auto tls = co_await std::move(handshake);
    if (!tls) co_return proxyConnectError(tls.error());
    stream = std::move(*tls);
  }

  const std::string request = proxyConnectRequest(target, proxy);
  if (auto st = co_await writeAll(
          *stream, {reinterpret_cast<const std::uint8_t*>(request.data()), request.size()});
      !st) {
    stream->close();
    co_return proxyConnectError(st.error());
  }

  std::string received;
  std::array<std::uint8_t, 4096> chunk;
  for (;;) {
    auto n = co_await readSome(*stream, chunk);
    if (!n) {
      stream->close();
      co_return proxyConnectError(n.error());
    }
    received.append(reinterpret_cast<const char*>(chunk.data()), *n);
    auto head = parseProxyResponseHead(received);
    if (!head) {
      stream->close();
      co_return proxyConnectError(head.error());
    }
    if (!*head) continue;
    // Only 200 opens the tunnel; another 2xx counts as a refusal too. This error goes out without
    // the "proxyconnect tcp: " prefix, since the proxy was reached and did answer.
    if ((*head)->status != 200) {
      stream->close();
      co_return base::Error((*head)->reason.empty() ? std::string("unknown status code")
                                                    : (*head)->reason);
    }
    // One read can bring the head and the tunnel's first bytes together. Those bytes are put back
    // in front of the stream; dropped, they would be missing from the start of the target's data.
    co_return withReadPrefix(received.substr((*head)->size), std::move(stream));
  }
}

}  // namespace pexil::internal
