// The user-space TCP/IP stack (lwIP) on the tunnel address: a virtual device
// that hands out and takes in whole IP packets, and TCP connections dialled
// through it. One per process (lwIP keeps global state).
#pragma once

#include "base/error.h"
#include "base/result.h"
#include "dialer/dialer.h"
#include "pexil/internal/maintain/tunnel_device.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tunnel {

// The stack is the tunnel's packet device itself: it already reads and writes
// one whole packet at a time, so it needs no adapter in between. It is also
// what the forwarded ports and the probe dial through.
class Netstack : public pexil::internal::TunnelDevice, public dialer::Dialer {
 public:
  struct Options {
    boost::asio::ip::address_v4 address;  // the tunnel address
    // 1.1.1.1. Recorded only: our lwIP is built without a resolver and the
    // program dials addresses, never names.
    boost::asio::ip::address_v4 dns;
    int mtu = 1280;
  };

  // Fails when the stack cannot be brought up (or one already runs in this
  // process; a new one can be made once the old one is gone). ex runs the
  // stack: lwIP, its timers and every call into the stack belong on its one
  // thread (lwIP has no lock), and so does the stack's last reference.
  static base::Result<std::shared_ptr<Netstack>> Create(boost::asio::any_io_executor ex,
                                                        const Options& options);
  virtual ~Netstack() = default;

  // The virtual device. ReadPacket waits for the stack's next outbound
  // packet, copies it to the start of buffer and returns its length; the
  // wait ends early (with a kCanceled error, taking no packet) when the
  // awaiting coroutine is cancelled. Each packet goes to exactly one reader.
  // A packet larger than buffer is dropped with an error. WritePacket
  // injects one inbound packet, copied before it returns; the stack drops
  // malformed packets itself, so an error means the device cannot take
  // packets at all. Both are safe from several tasks at once.
  // TunnelUp sends at once what waits for a retransmission.
  boost::asio::awaitable<base::Result<std::size_t>> ReadPacket(
      std::span<std::uint8_t> buffer) override = 0;
  base::Status WritePacket(std::span<const std::uint8_t> packet) override = 0;

  // A TCP connection through the stack; fails after timeout. Safe from many
  // tasks at once, with no small cap on the number of connections. Errors
  // are of the kinds in dialer.h. Written to, a connection's WriteAll
  // returns once lwIP holds the data, waiting for acknowledgements while its
  // send buffer is full.
  boost::asio::awaitable<base::Result<std::unique_ptr<dialer::Connection>>> DialTcp(
      boost::asio::ip::address address, std::uint16_t port,
      std::chrono::milliseconds timeout) override = 0;

  // Takes the device down: its connections are aborted, and every later
  // ReadPacket and WritePacket fails with base::kConnectionClosed, the kind
  // the tunnel's pumps end a cycle on.
  virtual void Close() {}

  // Outbound packets refused because nobody read them in time (the queue
  // before ReadPacket is bounded like a NIC ring): TCP hands its segments
  // over again once there is room, anything else is lost. Stand-ins with no
  // device have none.
  virtual std::uint64_t DroppedPackets() const { return 0; }
};

}  // namespace tunnel
