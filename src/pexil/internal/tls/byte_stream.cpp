/*
 * Implements byte streams over non-blocking TCP sockets, plus a wrapper that replays bytes already
 * read. A try call that returns 0 means "not now", and the matching wait call then suspends until
 * another try is worthwhile; writeAll and readSome are loops over such pairs. The dial functions
 * connect a socket and pass it through ready, which sets the mode the try calls depend on.
 */
#include "pexil/internal/tls/byte_stream.h"

#include "base/ip.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace pexil::internal {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// An orderly end, a reset and a broken pipe all get the kind kEndOfStream, so callers can test for
// the peer's end in one way. The orderly end has the bare text "EOF", while the others keep the
// operation and the system's message.
base::Error socketError(std::string_view what, const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return base::Error("EOF", &kEndOfStream);
  if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe) {
    return base::Error(fmt::format("{}: {}", what, ec.message()), &kEndOfStream);
  }
  return base::Error(fmt::format("{}: {}", what, ec.message()));
}

class TcpStream final : public ByteStream {
 public:
  // Expects a connected socket already in non-blocking mode. On a blocking one the try calls would
  // stall the whole thread.
  explicit TcpStream(tcp::socket socket) : socket_(std::move(socket)) {}
  ~TcpStream() override { close(); }

  base::Result<std::size_t> tryRead(std::span<std::uint8_t> buffer) override {
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
    // "Would block" is no failure here: it becomes 0, which tells the caller to wait and try
    // again.
    if (ec == asio::error::would_block || ec == asio::error::try_again) return std::size_t{0};
    if (ec) return socketError("read tcp", ec);
    return n;
  }

  base::Result<std::size_t> tryWrite(std::span<const std::uint8_t> data) override {
    boost::system::error_code ec;
    const std::size_t n = socket_.write_some(asio::buffer(data.data(), data.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return std::size_t{0};
    if (ec) return socketError("write tcp", ec);
    return n;
  }

  asio::awaitable<base::Status> waitReadable() override { return wait(tcp::socket::wait_read); }
  asio::awaitable<base::Status> waitWritable() override { return wait(tcp::socket::wait_write); }

  // Errors are dropped because shutdown fails on a socket that is already closed, and the
  // destructor calls this again after an explicit close. Closing makes pending waits complete with
  // an error.
  void close() override {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  // Moves no data, it just waits for readiness, so the caller must repeat its try call afterwards.
  // as_tuple delivers a failure as a value instead of an exception.
  asio::awaitable<base::Status> wait(tcp::socket::wait_type type) {
    if (!socket_.is_open()) co_return base::Error("use of closed network connection");
    auto [ec] = co_await socket_.async_wait(type, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return socketError("wait tcp", ec);
    co_return base::Status{};
  }

  tcp::socket socket_;
};

class PrefixedStream final : public ByteStream {
 public:
  PrefixedStream(std::string prefix, std::unique_ptr<ByteStream> next)
      : prefix_(std::move(prefix)), next_(std::move(next)) {}

  base::Result<std::size_t> tryRead(std::span<std::uint8_t> buffer) override {
    if (offset_ < prefix_.size()) {
      // A read doesn't mix the prefix with the bytes that follow: with a 10-byte prefix and a
      // 4-byte buffer, reads give 4, 4 and 2 bytes, and the next one goes to next_.
      const std::size_t n = std::min(buffer.size(), prefix_.size() - offset_);
      std::memcpy(buffer.data(), prefix_.data() + offset_, n);
      offset_ += n;
      return n;
    }
    return next_->tryRead(buffer);
  }
  base::Result<std::size_t> tryWrite(std::span<const std::uint8_t> data) override {
    return next_->tryWrite(data);
  }
  asio::awaitable<base::Status> waitReadable() override {
    // Leftover prefix can be read right away. Waiting on next_ instead could hang, since the peer
    // may have nothing more to send yet.
    if (offset_ < prefix_.size()) co_return base::Status{};
    co_return co_await next_->waitReadable();
  }
  asio::awaitable<base::Status> waitWritable() override { return next_->waitWritable(); }
  void close() override { next_->close(); }

 private:
  std::string prefix_;
  std::size_t offset_ = 0;
  std::unique_ptr<ByteStream> next_;
};

std::unique_ptr<ByteStream> ready(tcp::socket socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.non_blocking(true, ignored);
  return std::make_unique<TcpStream>(std::move(socket));
}

}  // namespace

// A partial write drops what was taken from the front: if 6 of 10 bytes go out, the next try
// offers the last 4. The span doesn't own its bytes, so the caller must keep them alive until this
// completes. Empty data succeeds at once.
asio::awaitable<base::Status> writeAll(ByteStream& stream, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto n = stream.tryWrite(data);
    if (!n) co_return n.error();
    if (*n == 0) {
      if (auto st = co_await stream.waitWritable(); !st) co_return st;
      continue;
    }
    data = data.subspan(*n);
  }
  co_return base::Status{};
}

// The buffer needs room for at least one byte: a read of 0 counts as "nothing yet", so an empty
// buffer would keep the loop waiting.
asio::awaitable<base::Result<std::size_t>> readSome(ByteStream& stream,
                                                    std::span<std::uint8_t> buffer) {
  for (;;) {
    auto n = stream.tryRead(buffer);
    if (!n || *n > 0) co_return n;
    if (auto st = co_await stream.waitReadable(); !st) co_return st.error();
  }
}

asio::awaitable<base::Result<std::unique_ptr<ByteStream>>> dialTcp(asio::any_io_executor executor,
                                                                   const std::string& address,
                                                                   std::uint16_t port) {
  const auto ip = base::parseIp(address);
  if (!ip) co_return base::Error(fmt::format("invalid IP address {}", address));
  const tcp::endpoint target(*ip, port);
  tcp::socket socket(executor);
  // The socket isn't opened beforehand, as async_connect opens it with the target's address
  // family.
  auto [ec] = co_await socket.async_connect(target, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    co_return base::Error(fmt::format(
        "dial tcp {}: {}",
        ip->is_v6() ? fmt::format("[{}]:{}", address, port) : fmt::format("{}:{}", address, port),
        ec.message()));
  }
  co_return ready(std::move(socket));
}

asio::awaitable<base::Result<std::unique_ptr<ByteStream>>> dialTcpHost(
    asio::any_io_executor executor, const std::string& host, const std::string& port) {
  tcp::resolver resolver(executor);
  auto [rec, results] =
      co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return base::Error(fmt::format("lookup {}: {}", host, rec.message()));
  tcp::socket socket(executor);
  // Tries the resolved endpoints in order and stops at the first that connects. If none does, ec
  // is the error of the last attempt, and the second value, the endpoint reached, isn't needed.
  auto [ec, ignored] =
      co_await asio::async_connect(socket, results, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return base::Error(fmt::format("dial tcp {}:{}: {}", host, port, ec.message()));
  co_return ready(std::move(socket));
}

std::unique_ptr<ByteStream> withReadPrefix(std::string prefix, std::unique_ptr<ByteStream> next) {
  if (prefix.empty()) return next;
  return std::make_unique<PrefixedStream>(std::move(prefix), std::move(next));
}

}  // namespace pexil::internal
