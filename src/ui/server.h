// The status server's listener and HTTP/1.1 connections.
#pragma once

#include "base/result.h"
#include "ui/ui.h"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ui {

// Told the bound port once listening works, or why it failed.
using ListenReport = std::function<void(base::Result<std::uint16_t>)>;

// Starts a task on ex that listens on address:port and serves state's
// routes until the process ends. A failure to listen is
// logged as "local page ADDRESS:PORT: ERROR" and ends that task. Port 0
// takes any free port. Returns at once.
void startServer(boost::asio::any_io_executor ex, std::shared_ptr<UiState> state,
                 std::string address, std::uint16_t port, ListenReport onListening = {});

}  // namespace ui
