// One HTTPS exchange on libcurl, with redirects followed the way the
// service's other clients follow them. Internal to the API client.
#pragma once

#include "base/result.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pexil::api {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // "POST", "PATCH", ...
  std::string url;
  std::string body;
  Headers headers;
  std::string caFile;  // empty: the system trust store
  std::chrono::milliseconds timeLimit{0};  // the whole exchange; 0: none
  std::size_t maxBody = static_cast<std::size_t>(-1);  // a longer answer fails
};

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// The text as one path segment: everything but unreserved characters
// percent-encoded, so an identifier from outside cannot add path segments,
// a query or a fragment.
std::string escapePathSegment(std::string_view text);

// Sends request and reads the whole answer. Errors are wrapped in
// "failed to send request: " when no answer arrived and in
// "failed to read response body: " when the answer broke off.
base::Result<HttpAnswer> exchange(const HttpRequest& request);

}  // namespace pexil::api
