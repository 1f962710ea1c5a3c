// Placeholders until the update module lands.
#include "update/update.h"

#include <cstdio>

namespace update {

int signTool(const std::vector<std::string>&) {
  std::fputs("tessaline: the release signing tool is not built yet\n", stderr);
  return 1;
}

boost::asio::awaitable<void> updateLoop(const base::Context&) { co_return; }

boost::asio::awaitable<void> checkAndApplyUpdate(bool, const base::Context&) { co_return; }

}  // namespace update
