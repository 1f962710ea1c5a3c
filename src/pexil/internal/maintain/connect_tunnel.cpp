/*
 * Opens a CONNECT-IP tunnel over HTTP/2 or HTTP/3 and reports the outcome as a ConnectResult that
 * holds either an IP connection or an error. ConnectTunnel picks the transport by its flag. Both
 * paths check the endpoint's transport first and refuse a templated URI before they dial, and both
 * turn a certificate refusal into the login-failed kind. The HTTP/3 path parses the URI once, then
 * runs up to two attempts, each of which cleans up after itself when it fails. On success the
 * socket and client that carry an HTTP/3 tunnel travel in the result next to the IP connection.
 */
#include "pexil/internal/maintain/connect_tunnel.h"

#include "pexil/internal/h2/h2_ip_conn.h"
#include "pexil/internal/h3/h3_client.h"
#include "pexil/internal/h3/udp_socket.h"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <array>
#include <utility>
#include <vector>

namespace pexil::internal {

namespace asio = boost::asio;

namespace {

// The result holds the error alone: status stays 0 and the pointers stay null, so a rejected HTTP
// status such as 403 reaches the caller only inside the message text.
ConnectResult failed(base::Error error) {
  ConnectResult r;
  r.error = std::move(error);
  return r;
}

// The service's refusal of our client certificate shows up only in the TLS
// alert's text, whichever layer reported it.
bool refusedCertificate(const base::Error& e) {
  // A substring search, so the alert is still found behind prefixes added on the way up, as in
  // "connect-ip: failed to send request: remote error: tls: access denied".
  return e.message().find("tls: access denied") != std::string::npos;
}

asio::awaitable<ConnectResult> connectHTTP2(const TlsConfig& tls, std::string_view connectUri,
                                            const std::optional<config::EndpointAddress>& endpoint,
                                            const Http2ClientOptions& options) {
  // This check must stay ahead of the code below, which dereferences the optional without testing
  // it again.
  if (!endpoint || endpoint->transport != config::Transport::TCP) {
    co_return failed(base::Error("missing HTTP/2 TCP endpoint"));
  }
  // The request headers: no User-Agent, and the two the service asks for
  // over HTTP/2.
  std::vector<std::pair<std::string, std::string>> headers{{"cf-connect-proto", "cf-connect-ip"},
                                                           {"pq-enabled", "false"}};

  // A certificate refusal replaces the whole text and sets the kLoginFailed kind, which callers
  // can test for; other errors keep their text behind the dial prefix.
  auto dialFailed = [](const base::Error& e) {
    if (refusedCertificate(e)) return failed(base::Error(kLoginFailedText, &kLoginFailed));
    return failed(base::Error::wrap("failed to dial connect-ip over HTTP/2: ", e));
  };

  // The connect URI is read as a URI template; one with variables would ask
  // for flow forwarding, which this client does not do.
  if (connectUri.find('{') != std::string_view::npos) {
    co_return dialFailed(base::Error("connect-ip: IP flow forwarding not supported"));
  }

  auto client = newHTTP2Client(tls, &*endpoint, connectUri, options);
  if (!client)
    co_return failed(base::Error::wrap("failed to create HTTP/2 client: ", client.error()));

  const auto executor = co_await asio::this_coro::executor;
  // Awaitables in statements of their own: see base/task.h.
  auto dial = client->dial(executor);
  auto stream = co_await std::move(dial);
  if (!stream) {
    co_return dialFailed(base::Error::wrap("connect-ip: failed to send request: ", stream.error()));
  }
  // The authority is a string of its own in this coroutine's frame, so it stays valid while the
  // exchange is awaited.
  const UrlParts& url = client->connectUrl();
  const std::string authority = url.port.empty() ? url.host + ":443" : url.host;
  auto exchange =
      connectIpOverHttp2(executor, std::move(*stream), authority, headers, options.liveness);
  auto answer = co_await std::move(exchange);
  if (!answer) {
    co_return dialFailed(base::Error::wrap("connect-ip: failed to send request: ", answer.error()));
  }
  // An answer without an IP connection is a status outside 2xx. A 403 ends up as "failed to dial
  // connect-ip over HTTP/2: connect-ip: server responded with 403".
  if (!answer->ipConn) {
    co_return dialFailed(
        base::Error(fmt::format("connect-ip: server responded with {}", answer->status)));
  }
  // udpSocket and http3Client stay null here, since they belong to HTTP/3 mode.
  ConnectResult r;
  r.ipConn = std::move(answer->ipConn);
  r.status = answer->status;
  r.statusText = statusText(answer->status);
  co_return r;
}

// One HTTP/3 attempt on a socket and connection of its own; a failure
// closes both.
asio::awaitable<ConnectResult> connectTunnelHTTP3(const TlsConfig& tls, QuicSettings quic,
                                                  const UrlParts& url,
                                                  const config::EndpointAddress& endpoint) {
  // The converted address both picks the socket's family and is the one dialled, so the two agree
  // even when the endpoint is written in IPv4-mapped form.
  auto remote = udpRemoteAddress(endpoint.ip);
  if (!remote) co_return failed(remote.error());
  const auto executor = co_await asio::this_coro::executor;
  auto socket = UdpSocket::listen(executor, *remote);
  if (!socket) co_return failed(socket.error());
  std::shared_ptr<UdpSocket> udp = *socket;

  // Awaitables in statements of their own: see base/task.h.
  auto dial = Http3Client::dial(udp, *remote, endpoint.port, tls, quic);
  auto client = co_await std::move(dial);
  // The dial gave no client, so the socket is all there is to close.
  if (!client) {
    udp->Close();
    co_return failed(client.error());
  }
  std::shared_ptr<Http3Client> h3 = *client;
  auto exchange = h3->connectIp(url.host);
  auto response = co_await std::move(exchange);
  if (!response || !response->ipConn) {
    // Covers both a failed exchange and an answer outside 2xx. The error is built before the
    // teardown, so it tells why the request failed and not that we closed the connection.
    base::Error error =
        response
            ? base::Error(fmt::format("connect-ip: server responded with {}", response->status))
            : response.error();
    // The client goes before the socket, because its close needs an open socket to reach the
    // service.
    h3->closeWithError(0, "connect-ip dial failed");
    udp->Close();
    co_return failed(std::move(error));
  }
  ConnectResult r;
  r.ipConn = std::move(response->ipConn);
  r.status = response->status;
  r.statusText = statusText(response->status);
  r.udpSocket = std::move(udp);
  r.http3Client = std::move(h3);
  co_return r;
}

asio::awaitable<ConnectResult> connectHTTP3(
    const TlsConfig& tls, QuicSettings quic, std::string_view connectUri,
    const std::optional<config::EndpointAddress>& endpoint) {
  if (!endpoint || endpoint->transport != config::Transport::UDP) {
    co_return failed(base::Error("missing HTTP/3 UDP endpoint"));
  }
  auto dialFailed = [](const base::Error& e) {
    return failed(base::Error::wrap("failed to dial connect-ip: ", e));
  };
  // As over HTTP/2: a template with variables would ask for flow forwarding.
  if (connectUri.find('{') != std::string_view::npos) {
    co_return dialFailed(base::Error("connect-ip: IP flow forwarding not supported"));
  }
  auto url = parseUrl(connectUri);
  if (!url) {
    co_return dialFailed(base::Error::wrap("connect-ip: failed to create request: ", url.error()));
  }
  // At most two passes: the first may continue, the second returns whatever it gets. Each pass has
  // a new socket and connection, so nothing of a failed attempt carries over.
  for (int attempt = 1;; ++attempt) {
    auto one = connectTunnelHTTP3(tls, quic, *url, *endpoint);
    ConnectResult r = co_await std::move(one);
    if (!r.error) co_return r;
    // Tested before the retry, so a refused certificate ends the call at once.
    if (refusedCertificate(*r.error)) {
      co_return failed(base::Error(kLoginFailedText, &kLoginFailed));
    }
    // The service sometimes turns a fresh connection away; a new one at
    // once usually gets through.
    if (attempt == 1 && isRetryableHTTP3ConnectFailure(&*r.error)) continue;
    co_return dialFailed(*r.error);
  }
}

}  // namespace

bool isRetryableHTTP3ConnectFailure(const base::Error* error) {
  if (!error) return false;
  const std::string& text = error->message();
  // Both texts are required: a PROTOCOL_VIOLATION reported without "failed to read response", for
  // instance during the handshake, gives false.
  return text.find("failed to read response") != std::string::npos &&
         text.find("PROTOCOL_VIOLATION") != std::string::npos;
}

asio::awaitable<ConnectResult> ConnectTunnel(const TlsConfig& tls, QuicSettings quic,
                                             std::string_view connectUri,
                                             const std::optional<config::EndpointAddress>& endpoint,
                                             bool useHTTP2, const Http2ClientOptions& http2) {
  // With this off, a cancelled task doesn't throw at its next co_await; cancellation comes back as
  // an ordinary error, so the cleanup after a failed await still runs.
  co_await asio::this_coro::throw_if_cancelled(false);  // see base/task.h
  if (useHTTP2) co_return co_await connectHTTP2(tls, connectUri, endpoint, http2);
  co_return co_await connectHTTP3(tls, quic, connectUri, endpoint);
}

asio::awaitable<ConnectResult> ConnectTunnel(const TlsConfig& tls, QuicSettings quic,
                                             std::string_view connectUri,
                                             const std::optional<config::EndpointAddress>& endpoint,
                                             bool useHTTP2) {
  // Passed on by reference, so it must live in this frame until the inner call completes; hence
  // the co_await here instead of returning the inner awaitable.
  const Http2ClientOptions options;
  co_return co_await ConnectTunnel(tls, quic, connectUri, endpoint, useHTTP2, options);
}

std::string statusText(int status) {
  // The array size must match the entries. One entry too many fails to compile; one too few leaves
  // a zero code with a null reason at the end, which a lookup of status 0 would match.
  static constexpr std::array<std::pair<int, const char*>, 41> kReasons{{
      {100, "Continue"},
      {101, "Switching Protocols"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {421, "Misdirected Request"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
  }};
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return fmt::format("{} {}", status, reason);
  }
  // A code not in the table keeps the space after the number: 299 gives "299 ".
  return fmt::format("{} ", status);
}

}  // namespace pexil::internal
