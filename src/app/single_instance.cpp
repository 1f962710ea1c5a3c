#include "app/single_instance.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <thread>

namespace app {
namespace {

bool canListen(const std::string& host, std::uint16_t port) {
  namespace asio = boost::asio;
  asio::io_context io;
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  if (ec) return false;
  asio::ip::tcp::endpoint ep(addr, port);
  asio::ip::tcp::acceptor acceptor(io);
  acceptor.open(ep.protocol(), ec);
  if (ec) return false;
#ifndef _WIN32
  // As the status server will bind: on POSIX this still refuses a port that
  // is being listened on; on Windows it would not, so it is left off there.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
  acceptor.bind(ep, ec);
  if (ec) return false;
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return !ec;
}

}  // namespace

bool waitForPort(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (canListen(host, port)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
}

}  // namespace app
