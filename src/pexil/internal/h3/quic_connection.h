// One QUIC client connection (ngtcp2 0.12.1 with its GnuTLS back end) on a
// UdpSocket, driven on the io thread: a receive handler feeds packets in,
// a steady timer serves ngtcp2's expiry (loss recovery, keep-alive, idle
// timeout), and every change is followed by a flush of what ngtcp2 has to
// send. The HTTP/3 layer above sees streams and datagrams through Handler.
#pragma once

#include "base/error.h"
#include "base/result.h"
#include "pexil/internal/tls/tls_config.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pexil::internal {

class UdpSocket;

// QUIC settings of an HTTP/3 attempt; HTTP/2 mode does not use them.
struct QuicSettings {
  bool enableDatagrams = true;
  std::chrono::milliseconds keepAlivePeriod{30000};
};

// How long a silent connection lives: the idle timeout we announce (the
// service's own, if shorter, applies). Keep-alive pings go at most half of
// the agreed timeout apart.
inline constexpr std::chrono::seconds kQuicIdleTimeout{60};
// Locally issued connection IDs are this long.
inline constexpr std::size_t kQuicConnectionIdLength = 20;

// The text of a CONNECTION_CLOSE the peer sent: a TLS alert as
// "remote error: tls: ...", a transport error by its name
// ("PROTOCOL_VIOLATION (remote): reason"), an application error by its code.
base::Error quicPeerCloseError(bool application, std::uint64_t code, std::string_view reason);

// The name of a QUIC transport error code, e.g. "PROTOCOL_VIOLATION" for 0x0a.
std::string quicTransportErrorName(std::uint64_t code);

class QuicConnection {
 public:
  // Told about what arrives; called on the io thread from inside ngtcp2's
  // callbacks, so a handler must not call back into the connection except
  // through the methods below that say they may be called from a handler.
  class Handler {
   public:
    virtual ~Handler() = default;
    virtual void onStreamData(std::int64_t stream, std::span<const std::uint8_t> data,
                              bool fin) = 0;
    // The peer reset the stream (RESET_STREAM) or asked us to stop sending.
    virtual void onStreamReset(std::int64_t stream, std::uint64_t code) = 0;
    virtual void onStopSending(std::int64_t stream, std::uint64_t code) = 0;
    virtual void onDatagram(std::span<const std::uint8_t> payload) = 0;
    // The connection is over (peer close, idle timeout, socket closed, a
    // local close); called once.
    virtual void onClosed(const base::Error& why) = 0;
  };

  // Makes the connection and runs the handshake until it completes, fails,
  // or the awaiting task is cancelled. handler must outlive the connection
  // or be detached with setHandler(nullptr) first.
  static boost::asio::awaitable<base::Result<std::shared_ptr<QuicConnection>>> dial(
      std::shared_ptr<UdpSocket> socket, boost::asio::ip::address remote, std::uint16_t port,
      const TlsConfig& tls, QuicSettings settings, std::weak_ptr<Handler> handler);

  virtual ~QuicConnection() = default;

  virtual base::Result<std::int64_t> openUniStream() = 0;
  virtual base::Result<std::int64_t> openBidiStream() = 0;
  // Queues bytes (copied) and a FIN if asked; they go out at the next flush.
  // May be called from a handler.
  virtual void send(std::int64_t stream, std::span<const std::uint8_t> data, bool fin) = 0;
  // Stops reading the stream with an application error code (STOP_SENDING).
  // May be called from a handler.
  virtual void shutdownRead(std::int64_t stream, std::uint64_t code) = 0;

  // kFull: congestion holds datagrams back and the queue for them is full;
  // nothing was taken, try again after waitDatagramRoom().
  enum class DatagramResult { kSent, kDropped, kTooLarge, kClosed, kFull };
  // Whether a datagram payload of this many bytes fits the peer's limit and
  // the path's current packet size.
  virtual bool datagramFits(std::size_t payloadSize) const = 0;
  // Sends one datagram made of the pieces (ngtcp2 gathers them into the
  // packet, nothing is copied before). When congestion holds it back it
  // waits in a short queue (copied); when that is full the caller waits, so
  // a sender faster than the path is slowed down rather than dropped.
  virtual DatagramResult sendDatagram(std::span<const std::span<const std::uint8_t>> pieces) = 0;
  // Waits until the datagram queue may have room (the caller tries again);
  // false when the connection ended or the awaiting task was cancelled.
  virtual boost::asio::awaitable<bool> waitDatagramRoom() = 0;
  // Wakes those waits now, so they can see that their user closed.
  virtual void wakeDatagramWaiters() = 0;

  // Sends CONNECTION_CLOSE with an application error code and reason, and
  // ends the connection. Idempotent; may be called from a handler.
  virtual void close(std::uint64_t appCode, std::string_view reason) = 0;
  virtual bool closed() const = 0;
  // Why the connection ended; set once closed.
  virtual std::optional<base::Error> closeError() const = 0;
};

}  // namespace pexil::internal
