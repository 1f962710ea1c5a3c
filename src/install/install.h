// Autostart, the uninstaller and the clean-up run for it.
#pragma once

#include "base/result.h"
#include "runtime/context.h"

namespace install {

bool autostartEnabled();
base::Status setAutostart(bool on, const std::string& exePath);
// True when the uninstaller was started.
bool runUninstaller(const runtime::Context& ctx);
// Always 0.
int doCleanup(const runtime::Settings& settings, bool purge);

}  // namespace install
