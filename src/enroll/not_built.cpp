// Placeholders until the sign-in module lands: each says it is not built.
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

base::Status checkToken(std::string_view, const base::Settings&) {
  return base::Error("sign-in is not built yet");
}

boost::asio::awaitable<bool> signIn(std::string, std::function<void(std::string)>,
                                    base::Channel<std::string>&, bool, const base::Context&) {
  base::logLine("sign-in: sign-in is not built yet");
  co_return false;
}

}  // namespace enroll
