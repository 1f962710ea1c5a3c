// Placeholder until the tunnel lands.
#include "tunnel/tunnel.h"

namespace tunnel {

boost::asio::awaitable<base::Error> run(bool, const base::Context&) {
  co_return base::Error("the tunnel is not built yet");
}

}  // namespace tunnel
