// The application's shell operations: message boxes, fatal exit, quit and
// restart.
#pragma once

#include "platform/tray_backend.h"
#include "runtime/settings.h"
#include "runtime/shell.h"

#include <atomic>
#include <string>
#include <vector>

namespace app {

class AppShell final : public runtime::Shell {
 public:
  // args: this process's arguments without the program name.
  AppShell(const runtime::Settings& settings, std::vector<std::string> args)
      : settings_(settings), args_(std::move(args)) {}

  int showBox(std::string_view title, std::string_view text, unsigned style) override;
  [[noreturn]] void fatalBox(std::string_view message) override;
  void quitApp() override;
  void restartSelf() override;

  // The tray whose loop quitApp ends once it is ready.
  void setTray(platform::TrayBackend* tray) { tray_ = tray; }
  void markTrayReady() { trayReady_.store(true); }

 private:
  const runtime::Settings& settings_;
  std::vector<std::string> args_;
  platform::TrayBackend* tray_ = nullptr;
  std::atomic<bool> trayReady_{false};
  std::atomic<bool> quitAsked_{false};
};

// Ends the process at once with code, without running destructors under
// tasks that still run.
[[noreturn]] void exitNow(int code);

}  // namespace app
