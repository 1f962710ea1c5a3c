// The sign-in flow: an unattended attempt with a service token when one is
// configured, else the browser sign-in with tokens from the status server.
#include "base/log.h"
#include "enroll/enroll.h"
#include "pexil/config/config.h"

namespace enroll {

boost::asio::awaitable<bool> signIn(std::string configPath,
                                    std::function<void(std::string)> setEnrollErr,
                                    base::Queue<std::string>& tokenQueue, bool noBrowser,
                                    const base::Context& ctx) {
  // A named value, not a temporary: g++ 12 destroys a temporary passed by
  // value to a coroutine inside co_await twice.
  SignInOptions defaults;
  co_return co_await signIn(std::move(configPath), std::move(setEnrollErr), tokenQueue, noBrowser,
                            ctx, std::move(defaults));
}

boost::asio::awaitable<bool> signIn(std::string configPath,
                                    std::function<void(std::string)> setEnrollErr,
                                    base::Queue<std::string>& tokenQueue, bool noBrowser,
                                    const base::Context& ctx, SignInOptions options) {
  base::logLine("first start: this computer is not signed in to Zero Trust yet");
  const base::Settings& settings = ctx.settings;
  Registrar& registrar = options.registrar != nullptr ? *options.registrar : apiRegistrar();
  const ServiceToken serviceToken =
      options.serviceToken ? *options.serviceToken : loadServiceToken(settings.dataDir);

  if (serviceToken.configured()) {
    base::Status done = co_await ctx.blocking.run([&] {
      return enrollWithServiceToken(configPath, serviceToken, settings, registrar,
                                    options.accessHost);
    });
    if (done) co_return pexil::config::LoadConfig(configPath).ok();
    base::logf("service token sign-in failed, falling back to e-mail: {}", done.error());
  }

  claimWarpLink(settings.dataDir);
  if (!noBrowser) openBrowser("http://127.0.0.1:45880/");

  for (;;) {
    std::optional<std::string> token = co_await tokenQueue.receive();
    if (!token) break;
    base::Status done =
        co_await ctx.blocking.run([&] { return enroll(*token, configPath, settings, registrar); });
    if (done) {
      setEnrollErr("");
      break;
    }
    base::logf("sign-in failed: {}", done.error());
    setEnrollErr(done.error().message());
  }

  base::Status loaded = pexil::config::LoadConfig(configPath);
  if (!loaded) {
    base::logf("device key: {}", loaded.error());
    co_return false;
  }
  co_return true;
}

}  // namespace enroll
