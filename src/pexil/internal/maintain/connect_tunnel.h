// Opening the CONNECT-IP tunnel with the MASQUE service, once per cycle of
// the maintenance loop. Each call makes fresh connections; what it returns
// belongs to the caller.
#pragma once

#include "base/error.h"
#include "pexil/config/config.h"
#include "pexil/internal/h2/h2_client.h"
#include "pexil/internal/h3/quic_connection.h"
#include "pexil/internal/ip_conn.h"
#include "pexil/internal/tls/tls_config.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pexil::internal {

// The service refused the client certificate (a TLS access_denied alert).
inline constexpr base::ErrorKind kLoginFailed{"login failed"};
inline constexpr const char* kLoginFailedText =
    "login failed! Please double-check if your tls key and cert is enrolled in the Cloudflare "
    "Access service";

class UdpSocket;
class Http3Client;

struct ConnectResult {
  std::unique_ptr<IpConn> ipConn;
  int status = 0;
  std::string statusText;  // "200 OK"
  std::optional<base::Error> error;
  // HTTP/3 mode only: what carries the tunnel. The owner closes the IP
  // connection first, then the HTTP/3 client, then the socket.
  std::shared_ptr<UdpSocket> udpSocket = nullptr;
  std::shared_ptr<Http3Client> http3Client = nullptr;
};

// Opens the tunnel over HTTP/2 (TLS over TCP to a TCP endpoint) or HTTP/3
// (QUIC to a UDP endpoint). Any 2xx answer gives an IP connection; other
// answers and failures give the error only. The HTTP/2 client follows the
// process's proxy variables.
boost::asio::awaitable<ConnectResult> ConnectTunnel(
    const TlsConfig& tls, QuicSettings quic, std::string_view connectUri,
    const std::optional<config::EndpointAddress>& endpoint, bool useHTTP2);

// The same with the HTTP/2 client's options given (proxy variables, a proxy
// CA for tests).
boost::asio::awaitable<ConnectResult> ConnectTunnel(
    const TlsConfig& tls, QuicSettings quic, std::string_view connectUri,
    const std::optional<config::EndpointAddress>& endpoint, bool useHTTP2,
    const Http2ClientOptions& http2);

// Whether a failed HTTP/3 attempt is worth one more at once: the service
// ended the connection with PROTOCOL_VIOLATION while we waited for the
// answer. No error gives false.
bool isRetryableHTTP3ConnectFailure(const base::Error* error);

// "200 OK", "403 Forbidden": the code and its reason phrase.
std::string statusText(int status);

}  // namespace pexil::internal
