// A stand-in for the tunnel's dialer whose dials are kernel TCP connects,
// so forwarding can be tested against a real peer without a tunnel.
#pragma once

#include "dialer/dialer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <map>

namespace testing_support {

namespace asio = boost::asio;

// Owns one connected socket. With as_tuple the error code arrives as a value, so failures leave as
// base::Error and not as exceptions.
class KernelConnection final : public dialer::Connection {
 public:
  explicit KernelConnection(asio::ip::tcp::socket s) : s_(std::move(s)) {}
  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override {
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                               asio::as_tuple(asio::use_awaitable));
    // The peer's orderly end is a result of zero bytes, not an error. An empty buf gives zero too.
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return base::Error(ec.message());
    co_return n;
  }
  asio::awaitable<base::Status> WriteAll(std::span<const std::uint8_t> data) override {
    // async_write goes on until everything is sent or an error comes, so n needs no check.
    auto [ec, n] = co_await asio::async_write(s_, asio::buffer(data.data(), data.size()),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return base::Error(ec.message());
    co_return base::Status{};
  }
  void ShutdownSend() override {
    // The error is dropped: if the peer has gone already, there is nothing left to half-close.
    boost::system::error_code ec;
    s_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }
  void Close() override {
    boost::system::error_code ec;
    // A read or write still pending on this socket completes with an error.
    s_.close(ec);
  }

 private:
  asio::ip::tcp::socket s_;
};

class KernelNetwork final : public dialer::Dialer {
 public:
  // Every dial goes to 127.0.0.1:redirect[port] instead of the address asked.
  std::map<std::uint16_t, std::uint16_t> redirect;
  // Atomic because the tests read it while the io_context's thread counts.
  std::atomic<int> dials{0};

  asio::awaitable<base::Result<std::unique_ptr<dialer::Connection>>> DialTcp(
      asio::ip::address, std::uint16_t port, std::chrono::milliseconds) override {
    // Counted before the lookup, so a refused dial counts as well.
    ++dials;
    // The map is read without a lock, so a test fills it before anything can dial.
    auto it = redirect.find(port);
    if (it == redirect.end()) co_return base::Error("connect: connection refused");
    asio::ip::tcp::socket s(co_await asio::this_coro::executor);
    auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), it->second},
                                         asio::as_tuple(asio::use_awaitable));
    if (ec) co_return base::Error("connect: " + ec.message());
    co_return std::unique_ptr<dialer::Connection>(new KernelConnection(std::move(s)));
  }
};

}  // namespace testing_support
