#include "base/settings.h"
#include "update/http_get.h"
#include "update/update.h"

#include <fmt/format.h>

#include <algorithm>

namespace update {

UpdateChannel builtInChannel() {
  const base::BuildSettings& s = base::buildSettings();
  return UpdateChannel{std::string(s.manifestUrl), std::string(s.updatePublicKey), {}};
}

base::Result<manifest> fetchManifest() {
  return fetchManifest(builtInChannel());
}

base::Result<manifest> fetchManifest(const UpdateChannel& channel) {
  std::string body;
  GetHandlers handlers{
      [](long status) -> base::Status {
        if (status != 200) return base::Error(fmt::format("HTTP {}", status));
        return {};
      },
      [&body](std::string_view chunk) -> base::Result<std::size_t> {
        const std::size_t take = std::min(chunk.size(), kMaxManifestBytes - body.size());
        body.append(chunk.substr(0, take));
        return take;
      },
  };
  const GetOptions options{channel.caFile, std::chrono::seconds(20)};
  if (auto st = httpGet(channel.manifestUrl, options, handlers); !st) return st.error();
  auto m = decodeManifest(body);
  if (!m) return m.error();
  if (auto st = verifyManifest(*m, channel.publicKey); !st) return st.error();
  return m;
}

}  // namespace update
