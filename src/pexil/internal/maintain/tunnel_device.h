// The packet device the tunnel's pumps read outbound packets from and write
// inbound packets to: the user-space stack's virtual device. Both calls are
// safe from several tasks at once.
#pragma once

#include "base/result.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

namespace pexil::internal {

class TunnelDevice {
 public:
  virtual ~TunnelDevice() = default;

  // Waits until the device has an outbound IP packet, copies it to the start
  // of buffer and returns its length. Cancelling the awaiting task ends the
  // wait with an error, so a reader of an ended cycle does not linger.
  virtual boost::asio::awaitable<base::Result<std::size_t>> ReadPacket(
      std::span<std::uint8_t> buffer) = 0;

  // The outbound packet that is ready now, if any, copied as ReadPacket
  // does: its length, or 0 when none is ready. Never waits, so a pump takes
  // a whole burst in one turn of the io thread.
  virtual base::Result<std::size_t> TryReadPacket(std::span<std::uint8_t> buffer) = 0;

  // Hands one inbound IP packet to the device, which copies it before
  // returning.
  virtual base::Status WritePacket(std::span<const std::uint8_t> packet) = 0;

  // A tunnel cycle has just connected: what the device held back for a
  // retransmission while there was no tunnel can go out now.
  virtual void TunnelUp() {}
};

}  // namespace pexil::internal
