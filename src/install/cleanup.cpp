#include "enroll/enroll.h"
#include "install/install.h"
#include "platform/system.h"

namespace install {

int doCleanup(const runtime::Settings& settings, bool purge) {
  // The link handler's backup lives in the data folder: give the handler
  // back before that folder can go.
  enroll::releaseWarpLink(settings.dataDir);
  (void)setAutostart(false, settings.exePath);
  if (purge && !settings.dataDir.empty()) (void)platform::removeTree(settings.dataDir);
  return 0;
}

}  // namespace install
