// One forwarded connection: dial the daemon through the stack, then copy
// bytes both ways until either side ends.
#pragma once

#include "base/runtime_status.h"
#include "tunnel/netstack.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>

namespace forward {

inline constexpr std::chrono::seconds kDialTimeout{15};

boost::asio::awaitable<void> relay(boost::asio::ip::tcp::socket local, tunnel::Netstack& network,
                                   boost::asio::ip::address daemon, std::uint16_t port,
                                   base::RuntimeStatus& status);

}  // namespace forward
