// CONNECT-IP over HTTP/2 (nghttp2) on an established TLS stream: the classic
// CONNECT request whose request and response bodies are capsule streams,
// each IP packet one DATAGRAM capsule (type 0) holding the bare packet.
#pragma once

#include "base/result.h"
#include "pexil/internal/ip_conn.h"
#include "pexil/internal/tls/byte_stream.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pexil::internal {

// The flow-control windows we open: HTTP/2's defaults (64 KiB) would cap the
// tunnel far below the link's speed.
inline constexpr int kH2StreamWindow = 16 << 20;
inline constexpr int kH2ConnectionWindow = 64 << 20;

// How a tunnel notices a path that went silent without closing (a relay or
// NAT that lost its state keeps acknowledging nothing and resets nothing):
// when nothing has come from the service for readIdle although we sent
// packets, one PING goes out, and no byte back within pingTimeout ends the
// tunnel with an error of kind base::kTimeout. A tunnel idle both ways
// sends no PING: this checks the path, it does not keep it open.
struct H2Liveness {
  std::chrono::milliseconds readIdle{15000};
  std::chrono::milliseconds pingTimeout{15000};
};

struct H2ConnectResponse {
  int status = 0;
  std::unique_ptr<IpConn> ipConn;  // set for a 2xx answer only
};

// Speaks HTTP/2 over stream, sends CONNECT with :authority and the extra
// headers (lower-case names) and waits for the answer head. A 2xx answer
// gives an IpConn; any other closes the stream and the connection and gives
// the status alone. Fails when the exchange fails before an answer.
boost::asio::awaitable<base::Result<H2ConnectResponse>> connectIpOverHttp2(
    boost::asio::any_io_executor executor, std::unique_ptr<ByteStream> stream,
    std::string authority, std::vector<std::pair<std::string, std::string>> headers,
    H2Liveness liveness = {});

}  // namespace pexil::internal
