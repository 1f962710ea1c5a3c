/*
 * Joins an accepted local socket to a fresh daemon connection and copies bytes in both directions
 * at once. The copy towards the daemon runs as its own task, while relay itself waits for the copy
 * back; the daemon's side therefore decides when the pair is closed. Both tasks share ownership of
 * the two connections.
 */
#include "forward/relay.h"

#include "base/task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <memory>

namespace forward {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::size_t kCopyBuffer = 64 * 1024;

// Local to daemon; passes the local end of data on as a half-close so the
// daemon's answer can still come back.
asio::awaitable<void> copyToDaemon(std::shared_ptr<tcp::socket> local,
                                   std::shared_ptr<dialer::Connection> daemon) {
  std::array<std::uint8_t, kCopyBuffer> buf;
  for (;;) {
    auto [ec, n] =
        co_await local->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) break;
    // Nothing more is read from the client until this chunk is written, so a slow daemon slows the
    // client instead of filling memory.
    const auto sent = co_await daemon->WriteAll(std::span<const std::uint8_t>(buf.data(), n));
    if (!sent) break;
  }
  daemon->ShutdownSend();
}

asio::awaitable<void> copyToLocal(std::shared_ptr<tcp::socket> local,
                                  std::shared_ptr<dialer::Connection> daemon) {
  std::array<std::uint8_t, kCopyBuffer> buf;
  for (;;) {
    auto n = co_await daemon->ReadSome(buf);
    // Zero bytes means the daemon has finished sending; an error ends the copy in the same way.
    if (!n || *n == 0) break;
    auto [ec, written] = co_await asio::async_write(*local, asio::buffer(buf.data(), *n),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
}

}  // namespace

asio::awaitable<void> relay(tcp::socket socket, dialer::Dialer& network, asio::ip::address daemon,
                            std::uint16_t port, runtime::RuntimeStatus& status) {
  // Shared because the spawned copy can still be using the socket when this coroutine returns.
  auto local = std::make_shared<tcp::socket>(std::move(socket));
  auto dialed = co_await network.DialTcp(daemon, port, kDialTimeout);
  if (!dialed) {
    // The client is told nothing but the close; the reason goes to the status.
    status.lastError.store("daemon unreachable: " + dialed.error().message());
    boost::system::error_code ignored;
    local->close(ignored);
    co_return;
  }
  std::shared_ptr<dialer::Connection> remote(std::move(*dialed));

  base::spawn(co_await asio::this_coro::executor, "relay to the daemon",
              copyToDaemon(local, remote));
  auto back = copyToLocal(local, remote);
  // Only this direction is awaited: a client that stops sending early can still receive the rest
  // of the answer.
  co_await std::move(back);

  // The daemon ended (or failed): close both, which also ends the other copy.
  remote->Close();
  boost::system::error_code ignored;
  local->close(ignored);
}

}  // namespace forward
