// No notification area here: the stand-in keeps the loop running until quit
// so the program's quit and restart paths behave as on Windows, and shows
// nothing.
#include "platform/tray_backend.h"

#include "base/log.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace platform {
namespace {

class HeadlessTray final : public TrayBackend {
 public:
  void run(std::function<void()> onReady) override {
    base::logLine("tray: no notification area on this desktop; running without an icon");
    onReady();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return quit_; });
  }
  void quit() override {
    std::lock_guard lock(mu_);
    quit_ = true;
    cv_.notify_all();
  }
  void setIcon(std::string_view) override {}
  void setTooltip(std::string_view) override {}
  ItemId addItem(std::string_view, std::string_view) override { return next_++; }
  ItemId addCheckbox(std::string_view, std::string_view, bool) override { return next_++; }
  void addSeparator() override {}
  void setTitle(ItemId, std::string_view) override {}
  void setEnabled(ItemId, bool) override {}
  void setChecked(ItemId, bool) override {}
  void onClick(std::function<void(ItemId)>) override {}

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  std::atomic<ItemId> next_{1};
};

}  // namespace

std::unique_ptr<TrayBackend> makeSystemTray() {
  return std::make_unique<HeadlessTray>();
}

}  // namespace platform
