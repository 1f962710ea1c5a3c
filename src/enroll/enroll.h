// Signing this computer in: the sign-in flow, the token check, the sign-in
// link handler and opening the browser.
#pragma once

#include "base/context.h"
#include "base/queue.h"
#include "base/result.h"
#include "enroll/registrar.h"
#include "enroll/service_token.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace enroll {

// Hands the token in a sign-in link to the running instance; the process
// exit code (fatal box through shell when nothing answers).
int passToken(const std::string& link, base::Shell& shell);
// The same, posting to tokenUrl instead of the running instance's address.
int passToken(const std::string& link, base::Shell& shell, const std::string& tokenUrl);

// Starts the default browser on url; does not wait.
void openBrowser(const std::string& url);

// The command of the "com.cloudflare.warp" link handler; empty when there is
// none or it cannot be read.
std::string readCommand();
// Makes this program the link handler while a sign-in waits, keeping a
// foreign handler's command in dataDir for the release.
void claimWarpLink(const std::string& dataDir);
// Gives the link handler back when it is this program's; safe to call at any
// time and from several tasks at once.
void releaseWarpLink(const std::string& dataDir);

// The local plausibility check of a sign-in token for the configured team.
base::Status checkToken(std::string_view token, const base::Settings& settings);

// "vq3-" + the host name, or "vq3-pc" without one.
std::string deviceName(std::string_view hostName);

// One complete sign-in attempt with one token: registers the device, makes
// its key and replaces device.json at configPath. Blocks.
base::Status enroll(std::string_view token, const std::string& configPath,
                    const base::Settings& settings, Registrar& registrar = apiRegistrar());

// Where the unattended sign-in asks for a token.
struct AccessHostOptions {
  std::string url;     // empty: "https://" + team + accessDomainSuffix + "/warp"
  std::string caFile;  // PEM file to trust instead of the system store; empty: system
};

// Asks the team's access host for a sign-in token with the service token.
// Blocks for at most 20 s.
base::Result<std::string> fetchServiceSignInToken(const ServiceToken& serviceToken,
                                                  const base::Settings& settings,
                                                  const AccessHostOptions& access = {});

// fetchServiceSignInToken, then enroll with what it found. Blocks.
base::Status enrollWithServiceToken(const std::string& configPath, const ServiceToken& serviceToken,
                                    const base::Settings& settings,
                                    Registrar& registrar = apiRegistrar(),
                                    const AccessHostOptions& access = {});

// What signIn talks to; the defaults are the real services.
struct SignInOptions {
  Registrar* registrar = nullptr;  // nullptr: the registration API
  AccessHostOptions accessHost;
  // nullopt: read from the environment or the data folder.
  std::optional<ServiceToken> serviceToken;
};

// Runs until device.json exists and loads (true), or it was written but does
// not load (false). Takes tokens from tokenQueue one at a time.
boost::asio::awaitable<bool> signIn(std::string configPath,
                                    std::function<void(std::string)> setEnrollErr,
                                    base::Queue<std::string>& tokenQueue, bool noBrowser,
                                    const base::Context& ctx);
boost::asio::awaitable<bool> signIn(std::string configPath,
                                    std::function<void(std::string)> setEnrollErr,
                                    base::Queue<std::string>& tokenQueue, bool noBrowser,
                                    const base::Context& ctx, SignInOptions options);

}  // namespace enroll
