#include "app/startup.h"

#include "app/datadir.h"
#include "app/flags.h"
#include "app/shell.h"
#include "app/single_instance.h"
#include "base/context.h"
#include "base/io_loop.h"
#include "base/ip.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/task.h"
#include "enroll/enroll.h"
#include "install/install.h"
#include "pexil/config/config.h"
#include "platform/system.h"
#include "platform/tray.h"
#include "tunnel/tunnel.h"
#include "ui/tray.h"
#include "ui/ui.h"
#include "update/update.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <thread>

namespace app {
namespace {

namespace asio = boost::asio;

constexpr char kStatusAddress[] = "127.0.0.1";
constexpr std::uint16_t kStatusPort = 45880;
constexpr char kStatusUrl[] = "http://127.0.0.1:45880/";

// Waits for a sign-in when there is no device configuration, then brings up
// the tunnel; from then on this task is the reachability probe.
asio::awaitable<void> signInThenTunnel(std::string configPath, std::shared_ptr<ui::UiState> ui,
                                       base::Queue<std::string>& tokens, bool noBrowser,
                                       bool quic, const base::Context& ctx) {
  if (auto loaded = pexil::config::LoadConfig(configPath); !loaded) {
    // Only a missing file is a first start. Any other failure leaves a file
    // that may hold the device key: say so where the user looks, and the
    // sign-in keeps that file aside before it writes a new one.
    if (!loaded.error().is(base::kNotFound)) {
      const std::string why =
          fmt::format("the device key file {} cannot be used: {}", configPath, loaded.error());
      base::logLine(why);
      ui->setEnrollErr(why);
    }
    const bool signedIn = co_await enroll::signIn(
        configPath, [ui](std::string text) { ui->setEnrollErr(std::move(text)); }, tokens,
        noBrowser, ctx);
    if (!signedIn) co_return;
  }
  enroll::releaseWarpLink(ctx.settings.dataDir);
  ui->setEnrolled(true);
  const base::Error err = co_await tunnel::run(quic, ctx);
  base::logf("tunnel: {}", err);
  ctx.status.lastError.store(err.message());
}

void defineFlags(FlagSet& flags, base::Settings& s) {
  const std::string suffix(base::buildSettings().accessDomainSuffix);
  flags.addString("dir", &s.dataDir, "folder for the device key and the log");
  flags.addString("team", &s.team, "Zero Trust team name (<team>" + suffix + ")");
  flags.addString("target", &s.target, "private address of the browser daemon");
  flags.addBool("quic", &s.quic, "connect to Cloudflare over QUIC (UDP) instead of HTTP/2 (TCP)");
  flags.addBool("no-browser", &s.noBrowser, "do not open the browser for the first sign-in");
  flags.addBool("no-tray", &s.noTray, "run without the tray icon (servers, tests)");
  flags.addBool("cleanup", &s.cleanup,
                "uninstaller: undo the sign-in link handler (and with -purge forget the device key)");
  flags.addBool("purge", &s.purge, "with -cleanup: also delete the device key and the log");
  flags.addBool("autostart", &s.autostart, "started with Windows (quiet start)");
  flags.addInt("port-shift", &s.portShift, "testing only: listen on daemon port + N");
  flags.addString("bind", &s.bind,
                  "local address for the forwarded daemon ports (the ports must match the "
                  "daemon's)");
}

}  // namespace

int runMain(const std::vector<std::string>& argv) {
  // Everything below lives until the process ends; tasks hold references.
  // A running program leaves through _Exit, so these are never destroyed
  // under its tasks; the early returns below (tools, help, cleanup) leave
  // through exit, which destroys them with nothing else running.
  static base::Settings settingsStore;
  static base::RuntimeStatus statusStore;
  auto* settings = &settingsStore;
  auto* status = &statusStore;
  settings->exePath = platform::executablePath();
  settings->team = std::string(base::buildSettings().defaultTeam);
  settings->target = std::string(base::buildSettings().defaultTarget);
  const std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  static AppShell shellStore(*settings, args);
  // Blocking calls (libcurl, message boxes) never run on the io thread; a
  // few threads cover a sign-in, an update and a message box at once.
  static base::BlockingPool blockingStore(4);
  static base::Context ctxStore{*settings, *status, shellStore, blockingStore};
  auto* shell = &shellStore;
  auto* ctx = &ctxStore;

  // A sign-in link for the running instance, anywhere in the arguments.
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == "--warp-url") return enroll::passToken(argv[i + 1], *shell);
  }
  if (!args.empty() && (args[0] == "keygen" || args[0] == "sign" || args[0] == "writeicon")) {
    return update::signTool(args);
  }

  settings->dataDir = defaultDir();
  FlagSet flags(argv.empty() ? "tessaline" : argv[0]);
  defineFlags(flags, *settings);
  const FlagSet::ParseResult parsed = flags.parse(args);
  if (parsed.outcome == FlagSet::Outcome::help) {
    std::fputs(flags.usage().c_str(), stderr);
    return 0;
  }
  if (parsed.outcome == FlagSet::Outcome::error) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), flags.usage().c_str());
    return 2;
  }

  if (settings->cleanup) return install::doCleanup(*settings, settings->purge);

  if (settings->team.empty() || !base::parseIp(settings->target)) {
    std::fputs("Tessaline: this build has no team / target. Run with -team <name> -target <ip>.\n",
               stdout);
    return 2;
  }

  if (auto st = platform::makeDirs(settings->dataDir, 0700); !st) {
    shell->fatalBox(st.error().message());
  }
  migrateOldData(settings->dataDir);
  openLog(settings->dataDir);
  base::logf("Tessaline {}, team {}", settings->version, settings->team);
  status->lastError.store("");

  if (!waitForPort(kStatusAddress, kStatusPort, std::chrono::seconds(10))) {
    enroll::openBrowser(kStatusUrl);
    return 0;
  }

  // One network thread: the packet path is serial, and a second thread only
  // added a cross-thread wake-up to each hand-off between the relays, the
  // stack and the tunnel (measured in bench/).
  auto* io = new asio::io_context(1);
  auto* work = new asio::executor_work_guard<asio::io_context::executor_type>(io->get_executor());
  (void)work;
  std::thread network([io] { base::runIoLoop(*io); });

  auto* tokenQueue = new base::Queue<std::string>(1);
  auto ui = ui::startUI(io->get_executor(), *tokenQueue, *ctx);
  const std::string configPath = platform::joinPath(settings->dataDir, "device.json");
  base::spawn(io->get_executor(), "sign-in and tunnel",
              signInThenTunnel(configPath, ui, *tokenQueue, settings->noBrowser, settings->quic,
                               *ctx),
              {.onFailure = [status](const std::string& what) { status->lastError.store(what); }});
  base::spawn(io->get_executor(), "update", update::updateLoop(*ctx));

  if (settings->noTray) {
    network.join();  // never returns: the work guard keeps it running
    exitNow(0);
  }
  auto tray = platform::makeSystemTray();
  shell->setTray(tray.get());
  ui::runTray(*tray, io->get_executor(), *ctx, [shell] { shell->markTrayReady(); });
  exitNow(0);
}

}  // namespace app
