// A byte stream driven by readiness, the way a non-blocking socket is: try
// to read or write now, and when nothing moves, wait until it can. TCP
// sockets and TLS sessions both have this shape, so TLS can run over TCP or
// over another TLS session (an HTTPS proxy) alike, and GnuTLS's transport
// callbacks map onto it.
//
// A stream is used from one thread (the io thread) at a time.
#pragma once

#include "base/result.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace pexil::internal {

// The peer ended the stream (orderly or not); no more bytes will come.
inline constexpr base::ErrorKind kEndOfStream{"end of stream"};

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // The bytes read into buffer; 0 when none are there yet (then await
  // waitReadable). Fails with kEndOfStream once the peer has ended.
  virtual base::Result<std::size_t> tryRead(std::span<std::uint8_t> buffer) = 0;

  // The same, for a reader that only looks at the bytes: a view of them,
  // empty when none are there yet. A stream that already holds what it read
  // (TLS its decrypted record) lends it in place, valid until the next read
  // (closing the stream leaves it be); others read into scratch.
  virtual base::Result<std::span<const std::uint8_t>> tryReadView(std::span<std::uint8_t> scratch) {
    auto n = tryRead(scratch);
    if (!n) return n.error();
    return std::span<const std::uint8_t>(scratch.first(*n));
  }

  // The bytes taken from the front of data; 0 when none can be taken yet
  // (then await waitWritable and call again with the same bytes in front).
  virtual base::Result<std::size_t> tryWrite(std::span<const std::uint8_t> data) = 0;

  // Wait until a read (write) that just returned 0 can make progress. Fail
  // once the stream is closed.
  virtual boost::asio::awaitable<base::Status> waitReadable() = 0;
  virtual boost::asio::awaitable<base::Status> waitWritable() = 0;

  // Ends the stream now; pending waits fail. Idempotent.
  virtual void close() = 0;
};

// Writes all of data, waiting as needed.
boost::asio::awaitable<base::Status> writeAll(ByteStream& stream,
                                              std::span<const std::uint8_t> data);

// Reads at least one byte into buffer, waiting as needed.
boost::asio::awaitable<base::Result<std::size_t>> readSome(ByteStream& stream,
                                                           std::span<std::uint8_t> buffer);

// A TCP connection to address:port (an IP address, no name lookup), with
// Nagle's algorithm off. No time limit beyond the system's own.
boost::asio::awaitable<base::Result<std::unique_ptr<ByteStream>>> dialTcp(
    boost::asio::any_io_executor executor, const std::string& address, std::uint16_t port);

// The same for a host name, looked up with the system's resolver; each
// address is tried in turn.
boost::asio::awaitable<base::Result<std::unique_ptr<ByteStream>>> dialTcpHost(
    boost::asio::any_io_executor executor, const std::string& host, const std::string& port);

// A stream that first yields prefix (bytes already read from next past a
// protocol boundary) and then reads from next.
std::unique_ptr<ByteStream> withReadPrefix(std::string prefix, std::unique_ptr<ByteStream> next);

}  // namespace pexil::internal
