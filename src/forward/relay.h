// One forwarded connection: dial the daemon through the stack, then copy
// bytes both ways until either side ends.
#pragma once

#include "dialer/dialer.h"
#include "runtime/status.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>

namespace forward {

inline constexpr std::chrono::seconds kDialTimeout{15};

boost::asio::awaitable<void> relay(boost::asio::ip::tcp::socket local, dialer::Dialer& network,
                                   boost::asio::ip::address daemon, std::uint16_t port,
                                   runtime::RuntimeStatus& status);

}  // namespace forward
