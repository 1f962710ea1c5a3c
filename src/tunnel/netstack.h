// The user-space TCP/IP stack (lwIP) on the tunnel address: a virtual device
// that hands out and takes in whole IP packets, and TCP connections dialled
// through it. One per process (lwIP keeps global state).
#pragma once

#include "base/error.h"
#include "base/result.h"
#include "pexil/internal/tunnel_device.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tunnel {

class StackConnection;

// Kinds of stack errors; a dial that runs out of time is base::kTimeout and
// a wait ended by cancellation is base::kCanceled.
inline constexpr base::ErrorKind kConnectionRefused{"connection refused"};
inline constexpr base::ErrorKind kConnectionReset{"connection reset"};
inline constexpr base::ErrorKind kConnectionClosed{"connection closed"};

// The stack is the tunnel's packet device itself: it already reads and writes
// one whole packet at a time, so it needs no adapter in between.
class Netstack : public pexil::internal::TunnelDevice {
 public:
  struct Options {
    boost::asio::ip::address_v4 address;  // the tunnel address
    // 1.1.1.1. Recorded only: Debian's lwIP is built without a resolver and
    // the program dials addresses, never names.
    boost::asio::ip::address_v4 dns;
    int mtu = 1280;
  };

  // Fails when the stack cannot be brought up (or one already runs in this
  // process; a new one can be made once the old one is gone). ex runs the
  // stack's timers; waiting coroutines always resume on their own
  // executors, never on lwIP's thread.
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
  boost::asio::awaitable<base::Result<std::size_t>> ReadPacket(
      std::span<std::uint8_t> buffer) override = 0;
  base::Status WritePacket(std::span<const std::uint8_t> packet) override = 0;

  // A TCP connection through the stack; fails after timeout. Safe from many
  // tasks at once, with no small cap on the number of connections.
  virtual boost::asio::awaitable<base::Result<std::unique_ptr<StackConnection>>> DialTcp(
      boost::asio::ip::address address, std::uint16_t port, std::chrono::milliseconds timeout) = 0;

  // Outbound packets dropped because nobody read them in time (the queue
  // before ReadPacket is bounded like a NIC ring). Stand-ins with no device
  // have none.
  virtual std::uint64_t DroppedPackets() const { return 0; }
};

// A stack TCP connection with the shape of an asio stream, so the same relay
// code copies between an OS socket and a stack connection. ReadSome returns
// 0 once the peer's FIN has been reached (and at once for an empty buffer).
// WriteAll returns when lwIP holds all of data, waiting for acknowledgements
// while its send buffer is full; several WriteAll calls at once are queued
// whole. A cancelled or failed WriteAll may have sent a prefix of data.
class StackConnection {
 public:
  virtual ~StackConnection() = default;

  virtual boost::asio::awaitable<base::Result<std::size_t>> ReadSome(
      std::span<std::uint8_t> buffer) = 0;  // 0 bytes means end of data
  virtual boost::asio::awaitable<base::Status> WriteAll(std::span<const std::uint8_t> data) = 0;
  // Sends FIN; reading stays possible.
  virtual void ShutdownSend() = 0;
  // Ends the connection; pending reads and writes fail. Idempotent.
  virtual void Close() = 0;
};

}  // namespace tunnel
