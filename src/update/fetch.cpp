/*
 * Fetches the channel's manifest, decodes it and returns it only once its signature matches the
 * channel's key; the first step that fails ends the call with its error.
 */
#include "base/quote.h"
#include "httpclient/client.h"
#include "update/update.h"

#include <fmt/format.h>

#include <chrono>

namespace update {

base::Result<manifest> fetchManifest(const UpdateChannel& channel) {
  httpclient::Options options;
  options.caFile = channel.caFile;
  options.timeLimit = std::chrono::seconds(20);
  options.maxBody = kMaxManifestBytes;  // a longer manifest fails to decode
  auto answer = httpclient::fetch({"GET", channel.manifestUrl, {}, {}}, options);
  if (!answer) return answer.error();
  // The status is judged before the body error, so a 404 whose body broke off still reports HTTP
  // 404.
  if (answer->status != 200) return base::Error(fmt::format("HTTP {}", answer->status));
  if (answer->bodyError) {
    return base::Error(
        fmt::format("Get {}: {}", base::quote(channel.manifestUrl), answer->bodyError->message()));
  }
  auto m = decodeManifest(answer->body);
  if (!m) return m.error();
  if (auto st = verifyManifest(*m, channel.publicKey); !st) return st.error();
  return m;
}

}  // namespace update
