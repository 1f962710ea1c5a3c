// The tray icon and its menu.
#pragma once

#include "base/context.h"
#include "platform/tray.h"

#include <boost/asio/any_io_executor.hpp>

#include <functional>

namespace ui {

// Runs the tray on the calling thread until tray.quit(); markReady is called
// from the ready step (it sets the process's trayReady flag).
void runTray(platform::TrayBackend& tray, boost::asio::any_io_executor ex,
             const base::Context& ctx, std::function<void()> markReady);

}  // namespace ui
