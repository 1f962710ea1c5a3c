// Signing this computer in: the sign-in flow, the token check, the sign-in
// link handler and opening the browser.
#pragma once

#include "base/queue.h"
#include "base/result.h"
#include "enroll/registrar.h"
#include "enroll/service_token.h"
#include "pexil/config/config.h"
#include "runtime/context.h"
#include "runtime/names.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace enroll {

// How long the hand-over waits for the running instance's answer: a page
// server that accepts and never answers must not keep the second copy
// forever.
inline constexpr std::chrono::seconds kHandOverTimeLimit{10};

// Hands the token in a sign-in link to the running instance (or to
// tokenUrl); the process exit code (fatal box through shell when nothing
// answers within timeLimit).
int passToken(const std::string& link, runtime::Shell& shell,
              const std::string& tokenUrl = std::string(runtime::kTokenUrl),
              std::chrono::milliseconds timeLimit = kHandOverTimeLimit);

// Starts the default browser on url; does not wait.
void openBrowser(const std::string& url);

// The command of the "com.cloudflare.warp" link handler; empty when there is
// none or it cannot be read.
std::string readCommand();
// Makes this program the link handler while a sign-in waits, keeping a
// foreign handler's command in dataDir for the release.
void claimWarpLink(const std::string& dataDir);
// Gives the link handler back when it is this program's; safe to call at any
// time and from several threads at once.
void releaseWarpLink(const std::string& dataDir);

// The local plausibility check of a sign-in token for the configured team.
base::Status checkToken(std::string_view token, const runtime::Settings& settings);

// "vq3-" + the host name, or "vq3-pc" without one.
std::string deviceName(std::string_view hostName);

// One complete sign-in attempt with one token: registers the device, makes
// its key, replaces deviceConfig as a whole and writes it to configPath
// (a file already there is kept aside under a dated name). Blocks.
base::Status enroll(std::string_view token, const std::string& configPath,
                    pexil::config::Config& deviceConfig, const runtime::Settings& settings,
                    Registrar& registrar);

// Where the unattended sign-in asks for a token.
struct AccessHostOptions {
  std::string url;     // empty: "https://" + team + accessDomainSuffix + "/warp"
  std::string caFile;  // PEM file to trust instead of the system store; empty: system
};

// Whether host is a name under the access domain (accessDomainSuffix,
// which begins with a dot): letters, digits, '-' and '.', compared without
// regard to case, with more before the suffix than nothing.
bool inAccessDomain(std::string_view host, std::string_view accessDomainSuffix);

// Asks the team's access host for a sign-in token with the service token,
// which goes to the first URL and to hosts in the access domain that
// redirects lead to, never to another host. Blocks for at most 20 s.
base::Result<std::string> fetchServiceSignInToken(const ServiceToken& serviceToken,
                                                  const runtime::Settings& settings,
                                                  const AccessHostOptions& access = {});

// fetchServiceSignInToken, then enroll with what it found. Blocks.
base::Status enrollWithServiceToken(const std::string& configPath,
                                    pexil::config::Config& deviceConfig,
                                    const ServiceToken& serviceToken,
                                    const runtime::Settings& settings, Registrar& registrar,
                                    const AccessHostOptions& access = {});

// What signIn talks to.
struct SignInOptions {
  Registrar& registrar;
  AccessHostOptions accessHost{};
  // nullopt: read from the environment or the data folder.
  std::optional<ServiceToken> serviceToken{};
};

// Runs until device.json exists and loads into deviceConfig (true), or it
// was written but does not load (false). Takes tokens from tokenQueue one
// at a time; reports each failed attempt through setEnrollErr.
boost::asio::awaitable<bool> signIn(std::string configPath, pexil::config::Config& deviceConfig,
                                    std::function<void(std::string)> setEnrollErr,
                                    base::Queue<std::string>& tokenQueue, bool noBrowser,
                                    const runtime::Context& ctx, SignInOptions options);

}  // namespace enroll
