// Forwarded ports and the daemon reachability probe: the local listeners
// whose connections are relayed to the daemon through the tunnel, and the
// probe that tells the tray and the status page whether the daemon answers.
#pragma once

#include "base/result.h"
#include "dialer/dialer.h"
#include "runtime/status.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace forward {

struct ForwardOptions {
  std::string bind = "127.0.0.1";   // address text or host name to listen on
  std::int64_t portShift = 0;       // local port = daemon port + portShift
  boost::asio::ip::address daemon;  // the daemon's private address
};

// daemonPort + portShift when that is a port (1-65535), without the sum
// ever overflowing; nullopt otherwise.
std::optional<std::uint16_t> shiftedPort(std::uint16_t daemonPort, std::int64_t portShift);

// Opens a listener per daemon port (bind, port + portShift) and starts its
// accept loop; logs each one. Stops at the first port that cannot be opened
// with "port %d is busy (another program uses it): %w"; ports opened before
// keep serving. So does a shift that moves a port outside 1-65535. A bind text that is a host name
// is looked up first; one that names no address fails with that, not as a busy port.
boost::asio::awaitable<base::Status> openForwardedPorts(boost::asio::any_io_executor ex,
                                                        dialer::Dialer& network,
                                                        const ForwardOptions& options,
                                                        runtime::RuntimeStatus& status);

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

// Probes the daemon's first port through the tunnel for the rest of the
// process's life.
boost::asio::awaitable<void> probeLoop(dialer::Dialer& network, boost::asio::ip::address daemon,
                                       runtime::RuntimeStatus& status);

}  // namespace forward
