// The IP connection of one tunnel cycle: whole IP packets both ways over the
// CONNECT-IP stream. The maintenance loop owns it and closes it at the end
// of the cycle.
#pragma once

#include "base/error.h"
#include "base/result.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace pexil::internal {

// The error of an IP connection that is closed, locally or because its
// stream failed; of the one kind (base::kConnectionClosed) the packet pumps
// test for, whichever side reports it.
inline base::Error connectionClosedError() {
  return base::Error("connect-ip: connection closed", &base::kConnectionClosed);
}

class IpConn {
 public:
  virtual ~IpConn() = default;

  // The next IP packet from the service; the view stays valid until the
  // next ReadPacket. Packets that fail the checks are dropped with the log
  // line "dropping proxied packet: %s". Fails with base::kConnectionClosed
  // once the connection is closed, locally or by the service.
  virtual boost::asio::awaitable<base::Result<std::span<const std::uint8_t>>> ReadPacket() = 0;

  // Sends the packet buffer[1 .. 1+length); buffer[0] is free for a prefix.
  // The buffer may be reused once the call returns. A packet that cannot be
  // proxied (bad header, TTL or hop limit 1 or 0) is dropped with a log line
  // and no error. Returns the ICMP packet to hand back to the local sender
  // when the packet is too large for the tunnel, else nothing. Fails with
  // "connect-ip: invalid packet bounds" when length does not fit, and with
  // the connection-closed kind once closed.
  virtual boost::asio::awaitable<base::Result<std::vector<std::uint8_t>>> WritePacket(
      std::span<std::uint8_t> buffer, std::size_t length) = 0;

  // Ends the stream and its connection; pending and later reads and writes
  // fail with the connection-closed kind. Idempotent.
  virtual void Close() = 0;
};

}  // namespace pexil::internal
