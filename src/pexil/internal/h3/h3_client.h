// The HTTP/3 client on one QUIC connection, and the CONNECT-IP request on
// it (RFC 9484 over RFC 9114/9297): our control stream with SETTINGS, the
// QPACK streams, the service's SETTINGS, then one extended CONNECT whose
// stream carries the control capsules while IP packets travel as HTTP
// datagrams.
#pragma once

#include "base/result.h"
#include "pexil/internal/h3/quic_connection.h"
#include "pexil/internal/ip_conn.h"
#include "pexil/internal/tls/tls_config.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace pexil::internal {

class UdpSocket;
class H3Core;

// Received datagrams waiting for ReadPacket; more are dropped.
inline constexpr std::size_t kH3MaxQueuedPackets = 1024;

struct H3ConnectResponse {
  int status = 0;
  std::unique_ptr<IpConn> ipConn;  // set for a 2xx answer only
};

class Http3Client {
 public:
  // Dials QUIC on socket to remote:port and opens our control and QPACK
  // streams. Fails with the QUIC connection's error (a TLS alert the
  // service sent is named as "remote error: tls: ...").
  static boost::asio::awaitable<base::Result<std::shared_ptr<Http3Client>>> dial(
      std::shared_ptr<UdpSocket> socket, boost::asio::ip::address remote, std::uint16_t port,
      const TlsConfig& tls, QuicSettings quic);

  ~Http3Client();
  Http3Client(const Http3Client&) = delete;
  Http3Client& operator=(const Http3Client&) = delete;

  // Waits for the service's SETTINGS, sends the CONNECT-IP request for
  // authority and waits for the answer head. Any 2xx gives an IpConn.
  // Errors: "connect-ip: server didn't enable datagrams",
  // "connect-ip: failed to open request stream: %w",
  // "connect-ip: failed to send request: %w",
  // "connect-ip: failed to read response: %w", or the connection's own
  // error when it ends before the service's SETTINGS.
  boost::asio::awaitable<base::Result<H3ConnectResponse>> connectIp(std::string authority);

  // Ends the connection with an application error code and reason.
  void closeWithError(std::uint64_t code, std::string_view reason);
  // Ends the connection with H3_NO_ERROR. Idempotent.
  void Close();

 private:
  explicit Http3Client(std::shared_ptr<H3Core> core) : core_(std::move(core)) {}
  std::shared_ptr<H3Core> core_;
};

}  // namespace pexil::internal
