// The tray icon and its menu: which icon, which text, what a click does.
// The backend (Win32, or a stand-in elsewhere) only shows it.
#pragma once

#include "base/result.h"
#include "platform/tray_backend.h"
#include "runtime/context.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace ui {

// What the menu needs from the rest of the program; start-up wires them.
struct TrayActions {
  std::function<bool()> isEnrolled;  // the status server's record says signed in
  std::function<bool()> autostartEnabled;
  std::function<base::Status(bool on)> setAutostart;
  std::function<bool()> runUninstaller;
  std::function<boost::asio::awaitable<void>()> checkForUpdate;  // interactive check
  std::function<void(const std::string& url)> openBrowser;
};

// The four icons by state name: "ok", "warn", "err", "idle".
std::map<std::string, std::string> trayIcons();

// Runs the tray on the calling thread until tray.quit(); markReady is called
// first in the ready step (it sets the process's trayReady flag). The
// menu's tasks run on ex.
void runTray(platform::TrayBackend& tray, boost::asio::any_io_executor ex,
             const runtime::Context& ctx, std::function<void()> markReady, TrayActions actions);

}  // namespace ui
