// The hand-over run: a second copy started with a sign-in link posts the
// link's token to the running instance and ends.
#include "enroll/enroll.h"
#include "enroll/token_text.h"
#include "httpclient/client.h"

namespace enroll {

int passToken(const std::string& link, runtime::Shell& shell, const std::string& tokenUrl,
              std::chrono::milliseconds timeLimit) {
  const auto token = linkToken(link);
  if (!token) return 1;
  httpclient::Request request{
      "POST", tokenUrl, {{"Content-Type", "text/plain"}}, std::string(*token)};
  httpclient::Options options;
  options.schemes = {"http"};  // the running instance, on this computer...
  options.noProxy = true;      // ...and never through a proxy
  options.timeLimit = timeLimit;
  // Any answer counts: the running instance reports a rejection itself.
  if (!httpclient::fetch(request, options)) {
    shell.fatalBox("Tessaline is not running: start it first, then sign in again.");
  }
  return 0;
}

}  // namespace enroll
