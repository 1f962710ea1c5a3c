// TCP connections over lwIP's raw API (our lwIP is built without its
// socket layers: the raw API is all the relays need).
#pragma once

#include "base/result.h"
#include "tunnel/lwip/core.h"
#include "tunnel/netstack.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

namespace tunnel::lwip {

// Connects through whatever netif routes address; the time limit runs on ex,
// which must be the stack's.
boost::asio::awaitable<base::Result<std::unique_ptr<dialer::Connection>>> dialTcp(
    boost::asio::any_io_executor ex, std::shared_ptr<Timeouts> timeouts,
    boost::asio::ip::address address, std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace tunnel::lwip
