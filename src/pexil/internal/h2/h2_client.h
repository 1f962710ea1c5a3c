// The HTTP/2 side of the MASQUE connection before any request: where to
// connect (the endpoint, or the connect URI's host through a proxy) and with
// which TLS settings (the tunnel's, with ALPN "h2").
#pragma once

#include "base/result.h"
#include "pexil/config/config.h"
#include "pexil/internal/h2/h2_ip_conn.h"
#include "pexil/internal/tls/byte_stream.h"
#include "pexil/internal/tls/proxy.h"
#include "pexil/internal/tls/tls_config.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pexil::internal {

struct Http2ClientOptions {
  // The proxy variables to follow; the process's own by default.
  ProxyEnvironment proxyEnv = ProxyEnvironment::fromProcess();
  // CA file that an https proxy's certificate must chain to; empty means the
  // system's trust store (tests point it at their own CA).
  std::string proxyTrustFile;
  // A service that accepts TCP and never finishes TLS would hold the
  // attempt, and with it the tunnel, for good; as long as a browser waits.
  std::chrono::milliseconds handshakeTimeout{10000};
  // How a tunnel that went silent is noticed (h2_ip_conn.h).
  H2Liveness liveness{};
};

class Http2Client {
 public:
  // A TLS stream to the service, ready for HTTP/2: directly to the endpoint,
  // or through the proxy to the connect URI's host on its port (443 by
  // default), the proxy resolving the name. A failed handshake closes the
  // TCP connection, and so does one that takes longer than the options'
  // handshakeTimeout (an error of kind base::kTimeout).
  boost::asio::awaitable<base::Result<std::unique_ptr<ByteStream>>> dial(
      boost::asio::any_io_executor executor) const;

  const TlsConfig& tls() const { return tls_; }
  const UrlParts& connectUrl() const { return connectUrl_; }
  const std::optional<UrlParts>& proxy() const { return proxy_; }

 private:
  friend base::Result<Http2Client> newHTTP2Client(const TlsConfig&, const config::EndpointAddress*,
                                                  std::string_view, const Http2ClientOptions&);
  Http2Client() = default;

  TlsConfig tls_;
  config::EndpointAddress endpoint_;
  UrlParts connectUrl_;
  std::optional<UrlParts> proxy_;
  std::string proxyTrustFile_;
  std::chrono::milliseconds handshakeTimeout_{};
};

// Fails with "missing HTTP/2 endpoint" without an endpoint and with
// "failed to parse connect URI: %w" when connectUri is not a URL. A failed
// proxy lookup counts as no proxy. No connection is made here.
base::Result<Http2Client> newHTTP2Client(const TlsConfig& tls,
                                         const config::EndpointAddress* endpoint,
                                         std::string_view connectUri,
                                         const Http2ClientOptions& options);

}  // namespace pexil::internal
