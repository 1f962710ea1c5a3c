/*
 * Starts the uninstaller that lies in the same folder as the executable. When there is none, the
 * user is told in a message box to delete the file and where the data folder is.
 */
#include "base/log.h"
#include "install/install.h"
#include "platform/system.h"
#include "runtime/shell.h"

namespace install {
namespace {

// The folder part of a path ("." when it has none).
std::string folderOf(const std::string& path) {
  const std::string separators = std::string("/") + platform::pathSeparator();
  const std::size_t cut = path.find_last_of(separators);
  if (cut == std::string::npos) return ".";
  // A file directly under the root keeps the separator: "/app" gives "/", not an empty string.
  if (cut == 0) return path.substr(0, 1);
  return path.substr(0, cut);
}

}  // namespace

bool runUninstaller(const runtime::Context& ctx) {
  const std::string path =
      platform::joinPath(folderOf(ctx.settings.exePath), "Uninstall Tessaline.exe");
  if (!platform::pathExists(path)) {
    ctx.shell.showBox("Tessaline",
                      "Эта копия Tessaline запущена без установщика: просто удалите файл. Ключ "
                      "этого компьютера лежит в " +
                          ctx.settings.dataDir + ".",
                      platform::kBoxIconInformation);
    return false;
  }
  if (auto st = platform::startProcess(path, {}, false); !st) {
    base::logf("uninstaller: {}", st.error());
    return false;
  }
  // Says only that the process started, not that the removal finished.
  return true;
}

}  // namespace install
