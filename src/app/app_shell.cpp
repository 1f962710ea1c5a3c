/*
 * Every way out ends in exitNow, which flushes stdio and skips destructors, except that a quit
 * with a ready tray asks the tray's loop to end instead.
 */
#include "app/app_shell.h"

#include "base/log.h"
#include "enroll/enroll.h"
#include "platform/system.h"

#include <cstdio>
#include <cstdlib>

namespace app {

void exitNow(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

int AppShell::showBox(std::string_view title, std::string_view text, unsigned style) {
  return platform::showBox(title, text, style | platform::kBoxSetForeground);
}

void AppShell::fatalBox(std::string_view message) {
  base::logLine(message);
  showBox("Tessaline", message, platform::kBoxIconError);
  exitNow(1);
}

void AppShell::quitApp() {
  enroll::releaseWarpLink(settings_.dataDir);
  if (trayReady_.load() && tray_ != nullptr) {
    // exchange returns the old value, so of several quit requests just the first reaches the tray.
    if (!quitAsked_.exchange(true)) tray_->quit();
    return;
  }
  exitNow(0);
}

void AppShell::restartSelf() {
  if (auto st = platform::startProcess(settings_.exePath, args_, true); !st) {
    base::logf("restart: {}", st.error());
  }
  quitApp();
}

}  // namespace app
