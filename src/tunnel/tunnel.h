// Tunnel set-up: from the device configuration to a running tunnel. Turns
// the device key into a TLS client identity that pins the endpoint's key,
// chooses the endpoint, brings up the user-space stack on the tunnel
// address and starts the maintenance loop that keeps the MASQUE tunnel up.
#pragma once

#include "base/result.h"
#include "pexil/config/config.h"
#include "tunnel/netstack.h"

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>

namespace tunnel {

struct TunnelOptions {
  bool quic = false;             // HTTP/3 over QUIC instead of HTTP/2 over TLS
  std::string masqueServerName;  // TLS server name of the MASQUE service
  std::string connectUri;        // the CONNECT-IP resource
  pexil::config::EndpointDefaults endpoints;
};

// Everything before the forwarded ports: fails with "device key: %w",
// "endpoint key: %w", "tunnel address: %w" or the endpoint's or the stack's
// error, before any task is started. On success the maintenance loop runs
// on ex for the rest of the process's life, and the stack (the device it
// pumps, and what connections are dialled through) is returned.
base::Result<std::shared_ptr<Netstack>> startTunnel(const boost::asio::any_io_executor& ex,
                                                    const pexil::config::Config& device,
                                                    const TunnelOptions& options);

}  // namespace tunnel
