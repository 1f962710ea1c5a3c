// TCP connections over lwIP's raw API (Debian's build caps its BSD socket
// layer to a handful of sockets, so the stack does not use it).
#pragma once

#include "base/result.h"
#include "tunnel/netstack.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

namespace tunnel::lwip {

// Connects through whatever netif routes address; the time limit runs on ex.
boost::asio::awaitable<base::Result<std::unique_ptr<dialer::Connection>>> dialTcp(
    boost::asio::any_io_executor ex, boost::asio::ip::address address, std::uint16_t port,
    std::chrono::milliseconds timeout);

}  // namespace tunnel::lwip
