// A blocking HTTPS GET that hands the body to the caller as it arrives, so
// a download can be limited, hashed and written without holding it whole.
// Call it off the io thread (on a base::BlockingPool).
#pragma once

#include "base/result.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace update {

struct GetOptions {
  std::string caFile;  // PEM bundle to trust instead of the system store; empty: system
  std::chrono::milliseconds timeout;  // the whole request, body included
};

struct GetHandlers {
  // Called once with the final status, before any body byte. An error ends
  // the transfer and is what httpGet returns.
  std::function<base::Status(long status)> onStatus;
  // Takes body bytes and says how many it kept. Keeping fewer than offered
  // ends the transfer quietly (a size limit was reached); an error ends it
  // and is returned.
  std::function<base::Result<std::size_t>(std::string_view chunk)> onData;
};

// Follows up to 10 redirects, to https only. A failure of the connection
// or of the body comes back as an error naming the URL.
base::Status httpGet(const std::string& url, const GetOptions& options, GetHandlers& handlers);

}  // namespace update
