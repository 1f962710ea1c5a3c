/*
 * Takes the token from exactly one source and never mixes the two. The loader settles on the
 * environment as soon as it finds anything there; otherwise it checks that the file exists, then
 * who may read it, and only then reads and parses it. Failures before parsing yield an empty
 * token, so callers decide by configured() alone.
 */
#include "enroll/service_token.h"

#include "base/log.h"
#include "base/text.h"
#include "platform/system.h"
#include "runtime/names.h"

namespace enroll {

ServiceToken parseServiceTokenFile(std::string_view text) {
  const std::size_t nl = text.find('\n');
  const std::string_view first = text.substr(0, nl);
  // With no newline, nl + 1 would wrap to 0 and the first line would be taken for the second as
  // well.
  const std::string_view rest = nl == std::string_view::npos ? "" : text.substr(nl + 1);
  const std::string_view second = rest.substr(0, rest.find('\n'));
  return ServiceToken{std::string(base::trimSpace(first)), std::string(base::trimSpace(second))};
}

ServiceToken loadServiceToken(const std::string& dataDir) {
  ServiceToken fromEnv{platform::environment("TESSALINE_SERVICE_TOKEN_ID"),
                       platform::environment("TESSALINE_SERVICE_TOKEN_SECRET")};
  // One value is enough: with only the id set, this half-filled token is returned and the file is
  // not consulted.
  if (!fromEnv.clientId.empty() || !fromEnv.clientSecret.empty()) return fromEnv;

  const std::string path = platform::joinPath(dataDir, runtime::kServiceTokenFile);
  if (!platform::pathExists(path)) return {};
  // The secret is a credential: a copy that others can read is treated as
  // leaked rather than used.
  auto shared = platform::othersMayRead(path);
  if (!shared) {
    base::logf("service token: cannot check {}: {}", runtime::kServiceTokenFile, shared.error());
    return {};
  }
  if (*shared) {
    base::logf(
        "service token: {} is not used because other users can read it; allow only its "
        "owner to read it",
        runtime::kServiceTokenFile);
    return {};
  }
  auto text = platform::readFile(path);
  if (!text) {
    base::logf("service token: cannot read {}: {}", runtime::kServiceTokenFile, text.error());
    return {};
  }
  ServiceToken token = parseServiceTokenFile(*text);
  // An incomplete token is logged but still returned.
  if (!token.configured()) {
    base::logf(
        "service token: {} must hold the client id on its first line and the secret on "
        "its second",
        runtime::kServiceTokenFile);
  }
  return token;
}

}  // namespace enroll
