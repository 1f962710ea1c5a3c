// Forwarded ports and the daemon reachability probe.
#pragma once

#include "base/context.h"
#include "base/result.h"
#include "tunnel/netstack.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace forward {

// daemonPorts: the daemon's ports, forwarded in this order.
inline constexpr std::uint16_t kDaemonPorts[] = {45876, 45877};

// Opens a listener per daemon port (bind, port + portShift) and starts its
// accept loop; logs each one. Stops at the first port that cannot be opened
// with "port %d is busy (another program uses it): %w"; ports opened before
// keep serving. A bind text that is a host name is looked up first; one that
// names no address fails with that, not as a busy port.
boost::asio::awaitable<base::Status> openForwardedPorts(boost::asio::any_io_executor ex,
                                                        tunnel::Netstack& network,
                                                        const base::Context& ctx);

// The probe's schedule, without clocks: what to wait after each result.
class ProbeSchedule {
 public:
  struct Step {
    std::chrono::seconds wait;
    bool report;  // log the result and notify statusChanged
  };
  // reachable: this probe's outcome; recentUse: a forwarded port accepted a
  // connection less than 10 minutes ago.
  Step next(bool reachable, bool recentUse);

  int failures() const { return failures_; }

 private:
  int failures_ = 0;
  bool first_ = true;
  bool lastLogged_ = false;
  bool steady_ = false;
};

// Probes the daemon's first port through the stack for the rest of the
// process's life.
boost::asio::awaitable<void> probeLoop(tunnel::Netstack& network, const base::Context& ctx);

}  // namespace forward
