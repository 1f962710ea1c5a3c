// Placeholders until the sign-in flow and the link handler land.
#include "enroll/enroll.h"

#include "base/log.h"

#include <cstdio>

namespace enroll {

int passToken(const std::string&, base::Shell&) {
  std::fputs("Tessaline: the sign-in link hand-over is not built yet\n", stderr);
  return 1;
}

void claimWarpLink(const std::string&) {}
void releaseWarpLink(const std::string&) {}

boost::asio::awaitable<bool> signIn(std::string, std::function<void(std::string)>,
                                    base::Channel<std::string>&, bool, const base::Context&) {
  base::logLine("sign-in: sign-in is not built yet");
  co_return false;
}

}  // namespace enroll
