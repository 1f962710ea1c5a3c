// The status server's listener and HTTP/1.1 connections.
#pragma once

#include "base/result.h"
#include "ui/ui.h"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ui {

// Told the bound port once listening works, or why it failed.
using ListenReport = std::function<void(base::Result<std::uint16_t>)>;

// What one client may hold of the server. Any page in a browser and any
// local program can open connections here, and every descriptor they hold
// is one the forwarded ports and the tunnel's redials cannot have.
struct ServerLimits {
  // A request's header, from its first byte.
  std::chrono::milliseconds header{5000};
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idle{30000};
  // A request's body (also the wait for it after "100 Continue"), and
  // writing the answer.
  std::chrono::milliseconds body{30000};
  // Connections served at once; one more is closed as soon as it is accepted.
  std::size_t maxConnections = 256;
  // Read buffer a connection keeps between requests; a large request's
  // buffer is given back down to this.
  std::size_t keptBuffer = 4096;
};

// Live figures of one server, for those who watch it (tests).
struct ServerGauge {
  std::atomic<std::size_t> connections{0};  // open now
  std::atomic<std::size_t> idle{0};         // of those, waiting for their next request
  std::atomic<std::size_t> bufferBytes{0};  // read buffers the idle ones hold
};

// Starts a task on ex that listens on address:port and serves state's
// routes until the process ends. A failure to listen is
// logged as "local page ADDRESS:PORT: ERROR" and ends that task. Port 0
// takes any free port. Returns at once. gauge, when given, is kept up to date.
void startServer(boost::asio::any_io_executor ex, std::shared_ptr<UiState> state,
                 std::string address, std::uint16_t port, ListenReport onListening = {},
                 ServerLimits limits = {}, std::shared_ptr<ServerGauge> gauge = {});

}  // namespace ui
