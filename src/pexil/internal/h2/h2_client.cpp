#include "pexil/internal/h2/h2_client.h"

#include "pexil/internal/tls/proxy_connect.h"
#include "pexil/internal/tls/tls_stream.h"

namespace pexil::internal {

namespace asio = boost::asio;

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
  if (auto proxy = proxyForUrl(options.proxyEnv, *url); proxy) client.proxy_ = *proxy;
  client.proxyTrustFile_ = options.proxyTrustFile;
  // The shared settings stay as they are; this copy speaks HTTP/2.
  client.tls_ = tls;
  client.tls_.alpn = {"h2"};
  return client;
}

asio::awaitable<base::Result<std::unique_ptr<ByteStream>>> Http2Client::dial(
    asio::any_io_executor executor) const {
  std::unique_ptr<ByteStream> transport;
  if (proxy_) {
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
  auto handshake = tlsHandshake(std::move(transport), tls_);
  auto tls = co_await std::move(handshake);
  if (!tls) co_return tls.error();
  co_return std::unique_ptr<ByteStream>(std::move(*tls));
}

}  // namespace pexil::internal
