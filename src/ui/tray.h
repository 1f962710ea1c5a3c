// The tray icon and its menu: which icon, which text, what a click does.
// The backend (Win32, or a stand-in elsewhere) only shows it.
#pragma once

#include "base/context.h"
#include "base/result.h"
#include "platform/tray.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace ui {

// What the menu's commands do; each defaults to the program's own.
struct TrayActions {
  std::function<bool()> isEnrolled;  // sharedUI() present and enrolled
  std::function<bool()> autostartEnabled;
  std::function<base::Status(bool on)> setAutostart;
  std::function<bool()> runUninstaller;
  std::function<boost::asio::awaitable<void>()> checkForUpdate;  // interactive check
  std::function<void(const std::string& url)> openBrowser;
};

TrayActions defaultTrayActions(const base::Context& ctx);

// The four icons by state name: "ok", "warn", "err", "idle".
std::map<std::string, std::string> trayIcons();

// Runs the tray on the calling thread until tray.quit(); markReady is called
// first in the ready step (it sets the process's trayReady flag).
void runTray(platform::TrayBackend& tray, boost::asio::any_io_executor ex, const base::Context& ctx,
             std::function<void()> markReady);
void runTray(platform::TrayBackend& tray, boost::asio::any_io_executor ex, const base::Context& ctx,
             std::function<void()> markReady, TrayActions actions);

}  // namespace ui
