/*
 * Prepares the settings of an HTTP/2 client and opens its TLS connection on request.
 * newHTTP2Client checks its input and fills the client's fields; dial, which is const, reads them,
 * gets a transport directly or through a proxy, and runs the TLS handshake on it against a timer.
 * Failures come back as Errors in the Result.
 */
#include "pexil/internal/h2/h2_client.h"

#include "base/quote.h"
#include "pexil/internal/tls/proxy_connect.h"
#include "pexil/internal/tls/tls_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace pexil::internal {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// The handshake as one side of a race with a timer: losing the race cancels
// it, which must come back as its failure (see base/task.h).
asio::awaitable<base::Result<std::unique_ptr<TlsStream>>> raceableHandshake(
    std::unique_ptr<ByteStream> transport, const TlsConfig& tls) {
  // By default Asio throws from the next co_await of a cancelled coroutine; with that off, the
  // handshake's own Result can come back.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto handshake = tlsHandshake(std::move(transport), tls);
  co_return co_await std::move(handshake);
}

}  // namespace

base::Result<Http2Client> newHTTP2Client(const TlsConfig& tls,
                                         const config::EndpointAddress* endpoint,
                                         std::string_view connectUri,
                                         const Http2ClientOptions& options) {
  if (endpoint == nullptr) return base::Error("missing HTTP/2 endpoint");
  auto url = parseUrl(connectUri);
  if (!url) return base::Error::wrap("failed to parse connect URI: ", url.error());

  Http2Client client;
  client.endpoint_ = *endpoint;
  client.connectUrl_ = *url;
  // Without a proxy for this URL proxy_ stays unset, which is what dial tests to connect directly.
  if (auto proxy = proxyForUrl(options.proxyEnv, *url); proxy) client.proxy_ = *proxy;
  client.proxyTrustFile_ = options.proxyTrustFile;
  // The shared settings stay as they are; this copy speaks HTTP/2.
  client.tls_ = tls;
  // As the sole ALPN entry, it leaves the server no other protocol to select.
  client.tls_.alpn = {"h2"};
  client.handshakeTimeout_ = options.handshakeTimeout;
  return client;
}

asio::awaitable<base::Result<std::unique_ptr<ByteStream>>> Http2Client::dial(
    asio::any_io_executor executor) const {
  std::unique_ptr<ByteStream> transport;
  if (proxy_) {
    // The proxy is asked for the connect URI's host, not for endpoint_, which only the direct path
    // uses.
    const std::string target = authorityWithDefaultPort(&connectUrl_, "443");
    // Awaitables in statements of their own: see base/task.h.
    auto dial = dialThroughProxy(executor, *proxy_, target, proxyTrustFile_);
    auto through = co_await std::move(dial);
    if (!through) co_return through.error();
    transport = std::move(*through);
  } else {
    auto dial = dialTcp(executor, endpoint_.ip, endpoint_.port);
    auto tcp = co_await std::move(dial);
    if (!tcp) co_return tcp.error();
    transport = std::move(*tcp);
  }
  // Started once the transport is up, so time spent on the TCP connect or the proxy does not count
  // against handshakeTimeout_.
  asio::steady_timer timer(executor, handshakeTimeout_);
  auto handshake = raceableHandshake(std::move(transport), tls_);
  auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // Index 0 is the handshake, 1 the timer. A handshake that fails also ends the race, since its
  // error is an ordinary Result, and is returned below. as_tuple likewise makes the timer's
  // cancellation a value, not an exception.
  auto raced = co_await (std::move(handshake) || std::move(expiry));
  if (raced.index() == 1) {
    // The handshake was cancelled and has closed the connection.
    co_return base::Error(fmt::format("tls: handshake did not complete within {}",
                                      base::formatDuration(handshakeTimeout_)),
                          &base::kTimeout);
  }
  auto tls = std::get<0>(std::move(raced));
  if (!tls) co_return tls.error();
  co_return std::unique_ptr<ByteStream>(std::move(*tls));
}

}  // namespace pexil::internal
