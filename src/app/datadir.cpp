#include "app/datadir.h"

#include "base/log.h"
#include "platform/system.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace app {

std::string defaultDir() {
  auto root = platform::userDataRoot();
  if (!root) return "Tessaline";
  return platform::joinPath(*root, "Tessaline");
}

void migrateOldData(const std::string& dataDir) {
  const std::string oldFile = platform::joinPath(
      platform::joinPath(platform::appDataEnv(), "vq3-helper"), "device.json");
  const std::string newFile = platform::joinPath(dataDir, "device.json");
  if (platform::pathExists(newFile)) return;
  auto bytes = platform::readFile(oldFile);
  if (!bytes) return;
  (void)platform::makeDirs(dataDir, 0700);
  (void)platform::writeFile(newFile, *bytes, 0600);
}

bool isTerminal() { return platform::stderrIsTerminal(); }

void openLog(const std::string& dataDir) {
  const std::string path = platform::joinPath(dataDir, "tessaline.log");
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (!ec && size > static_cast<std::uintmax_t>(kLogRotateSize)) {
    (void)platform::renameReplace(path, path + ".old");
  }
  std::FILE* file = platform::openAppend(path, 0600);
  if (file == nullptr) return;
  base::logToFile(file, isTerminal());
}

}  // namespace app
