// The sign-in flow: an unattended attempt with a service token when one is
// configured, else the browser sign-in with tokens from the status server.
#include "base/log.h"
#include "enroll/enroll.h"

namespace enroll {

// The coroutine keeps its own copy of configPath, but deviceConfig, tokenQueue and ctx are
// references and must outlive it.
boost::asio::awaitable<bool> signIn(std::string configPath, pexil::config::Config& deviceConfig,
                                    std::function<void(std::string)> setEnrollErr,
                                    base::Queue<std::string>& tokenQueue, bool noBrowser,
                                    const runtime::Context& ctx, SignInOptions options) {
  base::logLine("first start: this computer is not signed in to Zero Trust yet");
  const runtime::Settings& settings = ctx.settings;
  Registrar& registrar = options.registrar;
  // A token passed in options wins even when empty, which skips the environment and the file.
  const ServiceToken serviceToken =
      options.serviceToken ? *options.serviceToken : loadServiceToken(settings.dataDir);

  if (serviceToken.configured()) {
    // Capturing by reference works because this frame stays suspended, with its locals alive,
    // until the blocking call is done.
    base::Status done = co_await ctx.blocking.run([&] {
      return enrollWithServiceToken(configPath, deviceConfig, serviceToken, settings, registrar,
                                    options.accessHost);
    });
    // After an accepted token there is no fallback: the result is whether the config loads.
    if (done) co_return deviceConfig.LoadConfig(configPath).ok();
    base::logf("service token sign-in failed, falling back to e-mail: {}", done.error());
  }

  // Claimed before the browser opens, so that the handler is in place when the page follows its
  // link.
  claimWarpLink(settings.dataDir);
  if (!noBrowser) openBrowser(std::string(runtime::kStatusUrl));

  for (;;) {
    std::optional<std::string> token = co_await tokenQueue.receive();
    // An ended queue still leads to the load below, which then decides the result.
    if (!token) break;
    base::Status done = co_await ctx.blocking.run(
        [&] { return enroll(*token, configPath, deviceConfig, settings, registrar); });
    if (done) {
      setEnrollErr("");
      break;
    }
    base::logf("sign-in failed: {}", done.error());
    // The loop then waits for another token; this message stands until a success clears it.
    setEnrollErr(done.error().message());
  }

  base::Status loaded = deviceConfig.LoadConfig(configPath);
  if (!loaded) {
    base::logf("device key: {}", loaded.error());
    co_return false;
  }
  co_return true;
}

}  // namespace enroll
