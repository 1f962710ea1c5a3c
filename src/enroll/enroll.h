// Signing this computer in: the sign-in flow, the token check, the sign-in
// link handler and opening the browser.
#pragma once

#include "base/context.h"
#include "base/notify.h"
#include "base/result.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace enroll {

// Hands the token in a sign-in link to the running instance; the process
// exit code (fatal box through shell when nothing answers).
int passToken(const std::string& link, base::Shell& shell);

// Starts the default browser on url; does not wait.
void openBrowser(const std::string& url);

void claimWarpLink(const std::string& dataDir);
void releaseWarpLink(const std::string& dataDir);

// The local plausibility check of a sign-in token for the configured team.
base::Status checkToken(std::string_view token, const base::Settings& settings);

// Runs until device.json exists and loads (true), or it was written but does
// not load (false). Takes tokens from tokenQueue one at a time.
boost::asio::awaitable<bool> signIn(std::string configPath,
                                    std::function<void(std::string)> setEnrollErr,
                                    base::Channel<std::string>& tokenQueue, bool noBrowser,
                                    const base::Context& ctx);

}  // namespace enroll
