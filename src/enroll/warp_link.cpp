// The "com.cloudflare.warp" link handler: claimed while a sign-in waits so
// the browser's sign-in link reaches us, given back afterwards.
#include "base/log.h"
#include "enroll/enroll.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "runtime/names.h"

#include <mutex>

namespace enroll {

namespace {

constexpr std::string_view kSchemeKey = "Software\\Classes\\com.cloudflare.warp";
constexpr std::string_view kShellKey = "Software\\Classes\\com.cloudflare.warp\\shell";
constexpr std::string_view kOpenKey = "Software\\Classes\\com.cloudflare.warp\\shell\\open";
constexpr std::string_view kCommandKey =
    "Software\\Classes\\com.cloudflare.warp\\shell\\open\\command";
constexpr std::string_view kOwnMarker = "--warp-url";

// Quitting and the sign-in task can release at the same moment; one at a
// time keeps a restore from racing a removal.
std::mutex& handlerMutex() {
  static std::mutex mu;
  return mu;
}

bool isOurs(std::string_view command) {
  return command.find(kOwnMarker) != std::string_view::npos;
}

}  // namespace

std::string readCommand() {
  auto key = platform::openKey(kCommandKey, platform::KeyAccess::read);
  if (!key) return {};
  auto value = key->getString("");
  return value ? *value : std::string();
}

void claimWarpLink(const std::string& dataDir) {
  std::lock_guard lock(handlerMutex());
  const std::string exe = platform::executablePath();
  if (exe.empty()) return;

  const std::string current = readCommand();
  const std::string backup = platform::joinPath(dataDir, runtime::kLinkBackupFile);
  if (!current.empty() && !isOurs(current) && !platform::pathExists(backup)) {
    // Kept for the release; a backup from an earlier claim is never replaced.
    (void)platform::writeFile(backup, current, 0600);
  }

  {
    auto scheme = platform::createKey(kSchemeKey, platform::KeyAccess::full);
    if (!scheme) {
      base::logf("warp link: {}", scheme.error());
      return;
    }
    (void)scheme->setString("", "URL:Cloudflare WARP");
    (void)scheme->setString("URL Protocol", "");
  }
  auto command = platform::createKey(kCommandKey, platform::KeyAccess::full);
  if (!command) {
    base::logf("warp link: {}", command.error());
    return;
  }
  (void)command->setString("", "\"" + exe + "\" --warp-url \"%1\"");
  base::logLine("sign-in link handler set (until signed in)");
}

void releaseWarpLink(const std::string& dataDir) {
  std::lock_guard lock(handlerMutex());
  if (!isOurs(readCommand())) return;

  const std::string backup = platform::joinPath(dataDir, runtime::kLinkBackupFile);
  auto saved = platform::readFile(backup);
  if (!saved || saved->empty()) {
    // Deepest first: a key goes only once it has no subkeys.
    for (std::string_view key : {kCommandKey, kOpenKey, kShellKey, kSchemeKey}) {
      (void)platform::deleteKey(key);
    }
    base::logLine("sign-in link handler removed");
    return;
  }
  if (auto command = platform::openKey(kCommandKey, platform::KeyAccess::setValue)) {
    (void)command->setString("", *saved);
  }
  (void)platform::removeFile(backup);
  base::logLine("sign-in link handler: previous one restored");
}

}  // namespace enroll
