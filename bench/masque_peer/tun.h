// The daemon side: a TUN device inside another network namespace.
#pragma once

#include <string>

namespace peer {

struct DaemonSide {
  std::string netns;          // /run/netns/<netns>
  std::string target;         // carried locally on the device
  std::string tunnelAddress;  // routed to the device
};

inline constexpr const char* kTunName = "tlmasque0";

// Makes the TUN device in the daemon's namespace, gives it the target address
// and a route to the tunnel address, and returns its nonblocking fd; the
// caller stays in its own namespace. -1 and a message in error on failure.
int openDaemonTun(const DaemonSide& side, std::string& error);

}  // namespace peer
