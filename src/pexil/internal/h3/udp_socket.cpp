#include "pexil/internal/h3/udp_socket.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <fmt/format.h>

namespace pexil::internal {

namespace asio = boost::asio;

namespace {
constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;
}  // namespace

base::Result<std::shared_ptr<UdpSocket>> UdpSocket::listen(const asio::any_io_executor& ex,
                                                           const asio::ip::address& remote) {
  std::shared_ptr<UdpSocket> s(new UdpSocket(ex));
  const bool ipv4 = remote.is_v4() || remote.to_v6().is_v4_mapped();
  const asio::ip::udp::endpoint local(
      ipv4 ? asio::ip::address(asio::ip::address_v4::any()) : asio::ip::address_v6::any(), 0);
  boost::system::error_code ec;
  s->socket_.open(local.protocol(), ec);
  if (!ec) s->socket_.bind(local, ec);
  // Sends and the receive loop's extra reads never wait: a full socket
  // buffer drops a datagram, as the network would.
  if (!ec) s->socket_.non_blocking(true, ec);
  // A download can arrive faster than one loop turn drains the default
  // buffer (208 KiB on Linux), and each datagram it drops costs the whole
  // tunnel a congestion-window cut. Best effort: the system may cap it
  // (Linux at net.core.rmem_max) or refuse it.
  if (!ec) {
    boost::system::error_code ignored;
    s->socket_.set_option(asio::socket_base::receive_buffer_size(kReceiveBufferBytes), ignored);
  }
  if (!ec) s->local_ = s->socket_.local_endpoint(ec);
  if (ec) {
    s->Close();
    return base::Error(
        fmt::format("listen udp {}: {}", ipv4 ? "0.0.0.0:0" : "[::]:0", ec.message()));
  }
  return s;
}

void UdpSocket::Close() {
  boost::system::error_code ec;
  if (socket_.is_open()) socket_.close(ec);
}

base::Result<asio::ip::address> udpRemoteAddress(std::string_view ip) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(ip, ec);
  if (ec) return base::Error(fmt::format("invalid endpoint address {}", ip));
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()));
  }
  return address;
}

}  // namespace pexil::internal
