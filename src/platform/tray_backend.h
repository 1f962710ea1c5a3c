// A notification-area icon with a menu. Which icon, which text and what a
// click does is decided by the tray logic; a backend only shows it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

class TrayBackend {
 public:
  using ItemId = int;
  virtual ~TrayBackend() = default;

  // Runs the loop on the calling thread: calls onReady once the icon can be
  // used, and returns after quit(). Must be called once.
  virtual void run(std::function<void()> onReady) = 0;
  // Ends the loop; safe from any thread.
  virtual void quit() = 0;

  // Every operation below is safe from any thread.
  virtual void setIcon(std::string_view icoBytes) = 0;
  virtual void setTooltip(std::string_view text) = 0;
  virtual ItemId addItem(std::string_view title, std::string_view tooltip) = 0;
  virtual ItemId addCheckbox(std::string_view title, std::string_view tooltip, bool checked) = 0;
  virtual void addSeparator() = 0;
  virtual void setTitle(ItemId item, std::string_view title) = 0;
  virtual void setEnabled(ItemId item, bool enabled) = 0;
  virtual void setChecked(ItemId item, bool checked) = 0;
  // Called on the tray's thread for each click on an item.
  virtual void onClick(std::function<void(ItemId)> handler) = 0;
};

// The system's tray, or a stand-in that shows nothing where there is none.
std::unique_ptr<TrayBackend> makeSystemTray();

}  // namespace platform
