#include "ui/tray.h"

namespace ui {

// The loop and the ready step; the icon and menu come with the tray logic.
void runTray(platform::TrayBackend& tray, boost::asio::any_io_executor, const base::Context&,
             std::function<void()> markReady) {
  tray.run([&] { markReady(); });
}

}  // namespace ui
