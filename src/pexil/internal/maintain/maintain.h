// Keeps the MASQUE tunnel up for the life of the process: waits for the
// stack's first outbound packet, connects, pumps packets both ways, and after
// a loss waits and starts over.
#pragma once

#include "base/result.h"
#include "pexil/config/config.h"
#include "pexil/internal/maintain/connect_tunnel.h"
#include "pexil/internal/maintain/tunnel_device.h"
#include "pexil/internal/tls/tls_config.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace pexil::internal {

struct MaintainTunnelConfig {
  TlsConfig TLSConfig;
  std::chrono::milliseconds KeepalivePeriod{30000};
  std::optional<config::EndpointAddress> Endpoint;
  std::shared_ptr<TunnelDevice> Device;
  int MTU = 1280;
  std::chrono::milliseconds ReconnectDelay{5000};
  bool UseHTTP2 = true;

  // How one connection attempt is made: ConnectTunnel with the connect URI
  // in the program, a fake transport in tests.
  std::function<boost::asio::awaitable<ConnectResult>(
      const TlsConfig&, QuicSettings, const std::optional<config::EndpointAddress>&, bool)>
      Connect;
};

// Runs until the awaiting task is cancelled (at the start of a cycle or
// during the delay); in the program nothing cancels it.
boost::asio::awaitable<void> MaintainTunnel(MaintainTunnelConfig config);

// Waits d, or fails with the cancellation when the awaiting task is
// cancelled first. With d <= 0 it only reports an earlier cancellation.
boost::asio::awaitable<base::Status> sleepCtx(std::chrono::steady_clock::duration d);

// How long teardown waits for the pumps before going on without them.
inline constexpr std::chrono::seconds kPumpShutdownGrace{2};

}  // namespace pexil::internal
