// The Access service token for the unattended sign-in. It is never built in:
// it comes from the environment (TESSALINE_SERVICE_TOKEN_ID and
// TESSALINE_SERVICE_TOKEN_SECRET) or from "service-token.txt" in the data
// folder, the client id on the first line and the secret on the second, in
// a file that only its owner may read. Neither value is ever logged.
#pragma once

#include <string>
#include <string_view>

namespace enroll {

struct ServiceToken {
  std::string clientId;
  std::string clientSecret;

  // The unattended sign-in runs only with both values.
  bool configured() const { return !clientId.empty() && !clientSecret.empty(); }
};

// The environment when either variable is set and not empty; otherwise the
// file in dataDir. A missing file gives an empty token; a file that others
// may read is refused with a log line.
ServiceToken loadServiceToken(const std::string& dataDir);

// The two values of the file's text: first and second line, white space at
// both ends removed (so Windows line ends do no harm).
ServiceToken parseServiceTokenFile(std::string_view text);

}  // namespace enroll
