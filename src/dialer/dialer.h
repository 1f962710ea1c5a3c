// Opening TCP connections through the tunnel, as the forwarded ports and the
// reachability probe need it: the one thing they ask of the user-space stack,
// which implements this interface. Sits below both, so neither knows the
// other.
#pragma once

#include "base/error.h"
#include "base/result.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace dialer {

// The peer answered the connection attempt with a reset.
inline constexpr base::ErrorKind kConnectionRefused{"connection refused"};
// An established connection was reset or failed.
inline constexpr base::ErrorKind kConnectionReset{"connection reset"};
// A closed connection is base::kConnectionClosed; a dial that runs out of
// time base::kTimeout; a wait ended by cancellation base::kCanceled.

// A TCP connection with the shape of an asio stream, so the same relay code
// copies between an OS socket and a tunnelled connection.
class Connection {
 public:
  virtual ~Connection() = default;

  // The bytes read into buffer; 0 once the peer's end of data has been
  // reached (and at once for an empty buffer).
  virtual boost::asio::awaitable<base::Result<std::size_t>> ReadSome(
      std::span<std::uint8_t> buffer) = 0;
  // Returns when all of data is taken, waiting while the peer does not read;
  // several calls at once are queued whole. A cancelled or failed call may
  // have sent a prefix of data.
  virtual boost::asio::awaitable<base::Status> WriteAll(std::span<const std::uint8_t> data) = 0;
  // Sends the end of data; reading stays possible.
  virtual void ShutdownSend() = 0;
  // Ends the connection; pending reads and writes fail. Idempotent.
  virtual void Close() = 0;
};

class Dialer {
 public:
  virtual ~Dialer() = default;

  // A TCP connection to address:port, or an error once timeout has passed.
  // Safe from many tasks at once.
  virtual boost::asio::awaitable<base::Result<std::unique_ptr<Connection>>> DialTcp(
      boost::asio::ip::address address, std::uint16_t port, std::chrono::milliseconds timeout) = 0;
};

}  // namespace dialer
