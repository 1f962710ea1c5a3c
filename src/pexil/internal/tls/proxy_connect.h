// A tunnel through an HTTP or HTTPS proxy: TCP to the proxy (TLS for an
// https proxy, checking the proxy's own name), then "CONNECT host:port".
// The proxy resolves the target's name.
#pragma once

#include "base/result.h"
#include "pexil/internal/tls/byte_stream.h"
#include "pexil/internal/tls/proxy.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pexil::internal {

// The CONNECT request for target ("host:port"), with Proxy-Authorization
// (Basic) when the proxy URL carries user information.
std::string proxyConnectRequest(std::string_view target, const UrlParts& proxy);

struct ProxyResponseHead {
  int status = 0;
  std::string reason;    // the status line's text after the code
  std::size_t size = 0;  // bytes of the head; what follows is the tunnel's
};

// Parses the proxy's answer head from the bytes read so far: nullopt while
// it is incomplete, an error when it is not HTTP/1.x or too large.
base::Result<std::optional<ProxyResponseHead>> parseProxyResponseHead(std::string_view bytes);

// Opens the tunnel to target through proxy (an http or https URL). For an
// https proxy the proxy's certificate must be valid for its host name under
// trustFile, or the system's trust store when trustFile is empty. Errors
// reaching the proxy read "proxyconnect tcp: ..."; a refused CONNECT gives
// the proxy's status text.
boost::asio::awaitable<base::Result<std::unique_ptr<ByteStream>>> dialThroughProxy(
    boost::asio::any_io_executor executor, const UrlParts& proxy, const std::string& target,
    const std::string& trustFile);

}  // namespace pexil::internal
