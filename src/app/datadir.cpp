/*
 * Chooses the per-user folder, carries an old device file into it and points the log there; a step
 * that fails is passed over without telling the caller.
 */
#include "app/datadir.h"

#include "base/log.h"
#include "platform/system.h"
#include "runtime/names.h"

#include <cstdio>

namespace app {

std::string defaultDir() {
  auto root = platform::userDataRoot();
  if (!root) return "Tessaline";
  return platform::joinPath(*root, "Tessaline");
}

void migrateOldData(const std::string& dataDir) {
  const std::string oldFile = platform::joinPath(
      platform::joinPath(platform::appDataEnv(), "vq3-helper"), runtime::kDeviceFile);
  const std::string newFile = platform::joinPath(dataDir, runtime::kDeviceFile);
  // A device file already in place wins, so later starts never overwrite it with the old one.
  if (platform::pathExists(newFile)) return;
  auto bytes = platform::readFile(oldFile);
  if (!bytes) return;
  (void)platform::makeDirs(dataDir, 0700);
  (void)platform::writeFile(newFile, *bytes, 0600);
}

bool isTerminal() {
  return platform::stderrIsTerminal();
}

void openLog(const std::string& dataDir) {
  // The size is checked before opening: a log of exactly 1048576 bytes is kept, one byte more
  // moves it to ".old".
  const std::string path = platform::joinPath(dataDir, runtime::kLogFile);
  // Through the platform layer: a profile folder outside the ANSI code page
  // must still be found, or the log would never rotate.
  if (auto size = platform::fileSize(path);
      size && *size > static_cast<std::uint64_t>(kLogRotateSize)) {
    (void)platform::renameReplace(path, path + ".old");
  }
  std::FILE* file = platform::openAppend(path, 0600);
  if (file == nullptr) return;
  base::logToFile(file, isTerminal());
}

}  // namespace app
