// Placeholders until the install module lands.
#include "install/install.h"

#include <cstdio>

namespace install {

bool autostartEnabled() { return false; }

base::Status setAutostart(bool, const std::string&) {
  // Fails for on and off alike, so the caller does not take the setting as stored.
  return base::Error("autostart is not built yet");
}

bool runUninstaller(const base::Context&) { return false; }

int doCleanup(const base::Settings&, bool) {
  // The message is the only sign that nothing was cleaned.
  std::fputs("tessaline: the clean-up is not built yet\n", stderr);
  return 0;
}

}  // namespace install
