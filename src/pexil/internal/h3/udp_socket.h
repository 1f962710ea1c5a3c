// The local UDP socket of one HTTP/3 attempt: unconnected, on an ephemeral
// port, bound to 0.0.0.0 for an IPv4 service endpoint (also one written in
// the IPv4-mapped IPv6 form) and to :: otherwise, with a receive buffer
// of 4 MiB where the system allows it. Closing it ends the QUIC connection
// on it.
#pragma once

#include "base/result.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace pexil::internal {

class UdpSocket {
 public:
  // The socket for reaching remote; fails with the socket's own error.
  static base::Result<std::shared_ptr<UdpSocket>> listen(const boost::asio::any_io_executor& ex,
                                                         const boost::asio::ip::address& remote);

  // Idempotent.
  void Close();
  bool isOpen() const { return socket_.is_open(); }

  boost::asio::ip::udp::socket& socket() { return socket_; }
  const boost::asio::ip::udp::endpoint& localEndpoint() const { return local_; }

 private:
  explicit UdpSocket(const boost::asio::any_io_executor& ex) : socket_(ex) {}

  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint local_;
};

// The address to send to: an IPv4-mapped IPv6 address as plain IPv4, so an
// IPv4 socket can reach it. Fails on text that is no IP address.
base::Result<boost::asio::ip::address> udpRemoteAddress(std::string_view ip);

}  // namespace pexil::internal
