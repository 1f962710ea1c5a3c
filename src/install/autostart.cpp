/*
 * Reads, sets and removes the registry value that makes Windows start the program at sign-in. Both
 * functions use the same key and value name, so what setAutostart writes is what autostartEnabled
 * finds.
 */
#include "install/install.h"
#include "platform/registry.h"

namespace install {
namespace {

constexpr char kRunKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr char kValueName[] = "Tessaline";

}  // namespace

bool autostartEnabled() {
  auto key = platform::openKey(kRunKey, platform::KeyAccess::read);
  if (!key) return false;
  // Whatever command the entry holds, another copy's included, counts.
  return key->getString(kValueName).ok();
}

base::Status setAutostart(bool on, const std::string& exePath) {
  auto key = platform::createKey(kRunKey, platform::KeyAccess::setValue);
  if (!key) return key.error();
  // The quotes keep a path with spaces in one piece.
  if (on) return key->setString(kValueName, "\"" + exePath + "\" --autostart");
  // A value that is already absent counts as switched off.
  if (auto st = key->deleteValue(kValueName); !st && !st.error().is(base::kNotFound)) return st;
  return {};
}

}  // namespace install
