// Signed self-updates and the release signing tool.
#pragma once

#include "base/context.h"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace update {

// "keygen", "sign", "writeicon"; args[0] is the sub-command. Exit code.
int signTool(const std::vector<std::string>& args);

// Background checks for the life of the process.
boost::asio::awaitable<void> updateLoop(const base::Context& ctx);

// One check; interactive when the user asked from the tray.
boost::asio::awaitable<void> checkAndApplyUpdate(bool interactive, const base::Context& ctx);

}  // namespace update
