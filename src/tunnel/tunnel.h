// Tunnel set-up: TLS identity, pinned endpoint key, user-space stack, then
// the forwarded ports and the reachability probe.
#pragma once

#include "base/context.h"
#include "base/error.h"

#include <boost/asio/awaitable.hpp>

namespace tunnel {

// Returns only when the set-up fails.
boost::asio::awaitable<base::Error> run(bool quic, const base::Context& ctx);

}  // namespace tunnel
