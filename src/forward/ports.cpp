#include "forward/forward.h"

#include "base/clock.h"
#include "base/ip.h"
#include "base/log.h"
#include "base/task.h"
#include "base/text.h"
#include "forward/relay.h"
#include "runtime/names.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <memory>
#include <optional>

namespace forward {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The listen error in the words users of the service's other clients know:
// "listen tcp 127.0.0.1:45877: bind: address already in use".
base::Error listenError(const std::string& address, const char* step,
                        const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = base::asciiLower(text[0]);
  return base::Error(fmt::format("listen tcp {}: {}: {}", address, step, text));
}

// The address to listen on for the bind text: an IP address as it stands, a
// host name looked up (its first IPv4 address, else its first address), so
// "-bind localhost" works as it does for other programs.
asio::awaitable<base::Result<asio::ip::address>> bindAddress(const std::string& bind,
                                                             const std::string& address) {
  if (auto ip = base::parseIp(bind)) co_return *ip;
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] =
      co_await resolver.async_resolve(bind, "", asio::as_tuple(asio::use_awaitable));
  if (ec || results.empty()) {
    co_return base::Error(fmt::format("listen tcp {}: lookup {}: {}", address, bind,
                                      ec ? ec.message() : std::string("no address")));
  }
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) co_return entry.endpoint().address();
  }
  co_return results.begin()->endpoint().address();
}

base::Result<std::unique_ptr<tcp::acceptor>> listen(asio::any_io_executor ex,
                                                    const asio::ip::address& ip, std::uint16_t port,
                                                    const std::string& address) {
  boost::system::error_code ec;
  const tcp::endpoint ep(ip, port);
  auto acceptor = std::make_unique<tcp::acceptor>(ex);
  acceptor->open(ep.protocol(), ec);
  if (ec) return listenError(address, "socket", ec);
#ifndef _WIN32
  acceptor->set_option(asio::socket_base::reuse_address(true), ec);
#endif
  acceptor->bind(ep, ec);
  if (ec) return listenError(address, "bind", ec);
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return listenError(address, "listen", ec);
  return acceptor;
}

// serveForward: the accept loop of one forwarded port; never returns.
asio::awaitable<void> serveForward(std::unique_ptr<tcp::acceptor> listener, dialer::Dialer& network,
                                   asio::ip::address daemon, std::uint16_t daemonPort,
                                   runtime::RuntimeStatus& status) {
  for (;;) {
    auto [ec, socket] = co_await listener->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      base::logf("accept: {}", ec.message());
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::seconds(1));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (status.paused.load()) {
      // Refused before a byte is read: closing now sends the client a FIN
      // (or RST when it already sent data).
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    status.lastUseMs.store(base::unixMillis());
    const auto ex = socket.get_executor();
    base::spawn(ex, "relay", relay(std::move(socket), network, daemon, daemonPort, status));
  }
}

}  // namespace

std::optional<std::uint16_t> shiftedPort(std::uint16_t daemonPort, std::int64_t portShift) {
  // Compared before adding: the sum of a port and a shift near the ends of
  // the signed range overflows.
  if (portShift > 65535 - static_cast<std::int64_t>(daemonPort) ||
      portShift < 1 - static_cast<std::int64_t>(daemonPort)) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(daemonPort + portShift);
}

asio::awaitable<base::Status> openForwardedPorts(asio::any_io_executor ex, dialer::Dialer& network,
                                                 const ForwardOptions& options,
                                                 runtime::RuntimeStatus& status) {
  std::optional<asio::ip::address> ip;
  for (std::uint16_t daemonPort : runtime::kDaemonPorts) {
    const std::optional<std::uint16_t> shifted = shiftedPort(daemonPort, options.portShift);
    if (!shifted) {
      co_return base::Error(fmt::format("port-shift {} moves daemon port {} outside 1-65535",
                                        options.portShift, daemonPort));
    }
    const std::uint16_t localPort = *shifted;
    const std::string address = options.bind.find(':') != std::string::npos
                                    ? fmt::format("[{}]:{}", options.bind, localPort)
                                    : fmt::format("{}:{}", options.bind, localPort);
    if (!ip) {
      // An address that is not valid is no busy port: reported as it is.
      auto resolved = co_await bindAddress(options.bind, address);
      if (!resolved) co_return resolved.error();
      ip = *resolved;
    }
    base::Result<std::unique_ptr<tcp::acceptor>> listener = listen(ex, *ip, localPort, address);
    if (!listener) {
      co_return base::Error::wrap(
          fmt::format("port {} is busy (another program uses it): ", localPort), listener.error());
    }
    base::spawn(ex, fmt::format("forwarded port {}", localPort),
                serveForward(std::move(*listener), network, options.daemon, daemonPort, status));
    base::logf("{}:{} -> daemon port {} through Cloudflare", options.bind, localPort, daemonPort);
  }
  co_return base::Status{};
}

}  // namespace forward
