#include "app/instance.h"

#include "base/blocking.h"
#include "base/io_loop.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/task.h"
#include "dialer/dialer.h"
#include "enroll/enroll.h"
#include "forward/forward.h"
#include "install/install.h"
#include "pexil/api/api.h"
#include "pexil/config/config.h"
#include "platform/system.h"
#include "platform/tray_backend.h"
#include "runtime/context.h"
#include "runtime/names.h"
#include "tunnel/tunnel.h"
#include "ui/tray_menu.h"
#include "ui/ui.h"
#include "update/update.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <thread>

namespace app {
namespace {

namespace asio = boost::asio;

// run: the tunnel, then the forwarded ports, then the reachability probe
// for the rest of the process's life. Returns only when the set-up fails.
asio::awaitable<base::Error> run(const pexil::config::Config& device, asio::ip::address target,
                                 const runtime::Context& ctx) {
  const runtime::Settings& s = ctx.settings;
  const tunnel::TunnelOptions options{
      s.quic, s.build.masqueServerName, s.build.connectUri,
      pexil::config::EndpointDefaults{s.build.defaultH2EndpointV4, s.build.endpointHelpLink}};
  const auto ex = co_await asio::this_coro::executor;
  auto stack = tunnel::startTunnel(ex, device, options);
  if (!stack) co_return stack.error();
  // The stack stays alive with the tunnel's loop, which holds it too.
  dialer::Dialer& network = **stack;

  const forward::ForwardOptions ports{s.bind, s.portShift, target};
  auto opening = forward::openForwardedPorts(ex, network, ports, ctx.status);
  if (auto st = co_await std::move(opening); !st) co_return st.error();
  auto probing = forward::probeLoop(network, target, ctx.status);
  co_await std::move(probing);
  co_return base::Error("probe ended");  // never: the probe runs for the life of the process
}

// Loads the device configuration, or signs in when there is none; then
// brings up the tunnel and from then on is the reachability probe.
asio::awaitable<void> signInThenTunnel(pexil::config::Config& device,
                                       std::shared_ptr<ui::UiState> ui,
                                       base::Queue<std::string>& tokens,
                                       enroll::Registrar& registrar, asio::ip::address target,
                                       const runtime::Context& ctx) {
  const std::string configPath = platform::joinPath(ctx.settings.dataDir, runtime::kDeviceFile);
  if (auto loaded = device.LoadConfig(configPath); !loaded) {
    // Only a missing file is a first start. Any other failure leaves a file
    // that may hold the device key: say so where the user looks, and the
    // sign-in keeps that file aside before it writes a new one.
    if (!loaded.error().is(base::kNotFound)) {
      const std::string why =
          fmt::format("the device key file {} cannot be used: {}", configPath, loaded.error());
      base::logLine(why);
      ui->setEnrollErr(why);
    }
    auto signingIn = enroll::signIn(
        configPath, device, [ui](std::string text) { ui->setEnrollErr(std::move(text)); }, tokens,
        ctx.settings.noBrowser, ctx, enroll::SignInOptions{registrar});
    const bool signedIn = co_await std::move(signingIn);
    if (!signedIn) co_return;
  }
  enroll::releaseWarpLink(ctx.settings.dataDir);
  ui->setEnrolled(true);
  auto running = run(device, target, ctx);
  const base::Error err = co_await std::move(running);
  base::logf("tunnel: {}", err);
  ctx.status.lastError.store(err.message());
}

ui::TrayActions trayActions(const runtime::Context& ctx, std::shared_ptr<ui::UiState> ui,
                            const update::UpdateChannel& channel) {
  ui::TrayActions a;
  a.isEnrolled = [ui] { return ui->isEnrolled(); };
  a.autostartEnabled = [] { return install::autostartEnabled(); };
  a.setAutostart = [&ctx](bool on) { return install::setAutostart(on, ctx.settings.exePath); };
  a.runUninstaller = [&ctx] { return install::runUninstaller(ctx); };
  a.checkForUpdate = [&ctx, &channel] {
    return update::checkAndApplyUpdate(true, ctx, channel, update::Pacing{});
  };
  a.openBrowser = [](const std::string& url) { enroll::openBrowser(url); };
  return a;
}

}  // namespace

void runInstance(const runtime::Settings& settings, asio::ip::address target,
                 runtime::RuntimeStatus& status, AppShell& shell, const ui::PageTemplate& page) {
  // Blocking calls (libcurl, message boxes) never run on the io thread; a
  // few threads cover a sign-in, an update and a message box at once.
  static base::BlockingPool blocking(4);
  static const runtime::Context ctx{settings, status, shell, blocking};
  static pexil::config::Config deviceConfig;
  static enroll::ApiRegistrar registrar(
      pexil::api::ApiOptions{.baseUrl = "https://" + settings.build.registrationHost});
  static base::Queue<std::string> tokenQueue(1);
  static const update::UpdateChannel channel{
      settings.build.manifestUrl, settings.build.updatePublicKey, {}};

  // One network thread: the packet path is serial, and a second thread only
  // added a cross-thread wake-up to each hand-off between the relays, the
  // stack and the tunnel (measured in bench/).
  static asio::io_context io(1);
  static auto work = asio::make_work_guard(io);
  std::thread network([] { base::runIoLoop(io); });
  const asio::any_io_executor ex = io.get_executor();

  auto ui = ui::startUI(ex, tokenQueue, ctx, page);
  base::spawn(ex, "sign-in and tunnel",
              signInThenTunnel(deviceConfig, ui, tokenQueue, registrar, target, ctx),
              {.onFailure = [&status](const std::string& what) { status.lastError.store(what); }});
  base::spawn(ex, "update", update::updateLoop(ctx, channel, update::Pacing{}));

  if (settings.noTray) {
    network.join();  // never returns: the work guard keeps it running
    exitNow(0);
  }
  auto tray = platform::makeSystemTray();
  shell.setTray(tray.get());
  ui::runTray(
      *tray, ex, ctx, [&shell] { shell.markTrayReady(); }, trayActions(ctx, ui, channel));
  exitNow(0);
}

}  // namespace app
