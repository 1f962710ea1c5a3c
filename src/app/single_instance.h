#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace app {

// True once a listener could be opened (and closed again) on host:port;
// false when it stayed taken until limit passed. Polls every 300 ms.
bool waitForPort(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace app
