// Forwarded ports and the daemon reachability probe.
#pragma once

namespace forward {

// daemonPorts: the daemon's ports, forwarded in this order.
inline constexpr int kDaemonPorts[] = {45876, 45877};

}  // namespace forward
