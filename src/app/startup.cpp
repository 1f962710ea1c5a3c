#include "app/startup.h"

#include "app/app_shell.h"
#include "app/datadir.h"
#include "app/flags.h"
#include "app/instance.h"
#include "app/single_instance.h"
#include "base/ip.h"
#include "base/log.h"
#include "base/quote.h"
#include "enroll/enroll.h"
#include "forward/forward.h"
#include "install/install.h"
#include "platform/system.h"
#include "runtime/names.h"
#include "ui/page_template.h"
#include "update/update.h"

#include <fmt/format.h>

#include <cstdio>

namespace app {
namespace {

void defineFlags(FlagSet& flags, runtime::Settings& s) {
  flags.addString("dir", &s.dataDir, "folder for the device key and the log");
  flags.addString("team", &s.team,
                  "Zero Trust team name (<team>" + s.build.accessDomainSuffix + ")");
  flags.addString("target", &s.target, "private address of the browser daemon");
  flags.addBool("quic", &s.quic, "connect to Cloudflare over QUIC (UDP) instead of HTTP/2 (TCP)");
  flags.addBool("no-browser", &s.noBrowser, "do not open the browser for the first sign-in");
  flags.addBool("no-tray", &s.noTray, "run without the tray icon (servers, tests)");
  flags.addBool(
      "cleanup", &s.cleanup,
      "uninstaller: undo the sign-in link handler (and with -purge forget the device key)");
  flags.addBool("purge", &s.purge, "with -cleanup: also delete the device key and the log");
  flags.addBool("autostart", &s.autostart, "started with Windows (quiet start)");
  flags.addInt("port-shift", &s.portShift, "testing only: listen on daemon port + N");
  flags.addString("bind", &s.bind,
                  "local address for the forwarded daemon ports (the ports must match the "
                  "daemon's)");
}

}  // namespace

int runMain(const std::vector<std::string>& argv, const runtime::BuildSettings& build) {
  // Made before anything else: a page template that does not parse is a
  // broken build.
  static const base::Result<ui::PageTemplate> page = ui::parseStatusPage();
  // Everything below lives until the process ends; tasks hold references.
  // A running program leaves through _Exit, so these are never destroyed
  // under its tasks; the early returns below (tools, help, cleanup) leave
  // through exit, which destroys them with nothing else running.
  static runtime::Settings settings;
  settings.build = build;
  settings.exePath = platform::executablePath();
  settings.team = build.defaultTeam;
  settings.target = build.defaultTarget;
  const std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  static AppShell shell(settings, args);
  if (!page) shell.fatalBox(page.error().message());

  // A sign-in link for the running instance, anywhere in the arguments.
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == "--warp-url") return enroll::passToken(argv[i + 1], shell);
  }
  if (!args.empty() && (args[0] == "keygen" || args[0] == "sign" || args[0] == "writeicon")) {
    return update::signTool(args);
  }

  settings.dataDir = defaultDir();
  FlagSet flags(argv.empty() ? "tessaline" : argv[0]);
  defineFlags(flags, settings);
  const FlagSet::ParseResult parsed = flags.parse(args);
  if (parsed.outcome == FlagSet::Outcome::help) {
    std::fputs(flags.usage().c_str(), stderr);
    return 0;
  }
  if (parsed.outcome == FlagSet::Outcome::error) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), flags.usage().c_str());
    return 2;
  }

  if (settings.cleanup) return install::doCleanup(settings, settings.purge);

  // Values given but unusable are a misused command line, told as such: not
  // a build without team or target, and not a failure once the tunnel is up.
  const auto misused = [&](const std::string& flag, const std::string& value,
                           std::string_view why) {
    std::fprintf(stderr, "invalid value %s for flag -%s: %.*s\n%s", base::quote(value).c_str(),
                 flag.c_str(), static_cast<int>(why.size()), why.data(), flags.usage().c_str());
    return 2;
  };
  const auto target = base::parseIp(settings.target);
  if (!settings.target.empty() && !target) {
    return misused("target", settings.target, "not an IP address");
  }
  for (const std::uint16_t daemonPort : runtime::kDaemonPorts) {
    if (!forward::shiftedPort(daemonPort, settings.portShift)) {
      return misused("port-shift", std::to_string(settings.portShift),
                     fmt::format("moves daemon port {} outside 1-65535", daemonPort));
    }
  }
  if (settings.team.empty() || !target) {
    std::fputs("Tessaline: this build has no team / target. Run with -team <name> -target <ip>.\n",
               stdout);
    return 2;
  }

  if (auto st = platform::makeDirs(settings.dataDir, 0700); !st) {
    shell.fatalBox(st.error().message());
  }
  migrateOldData(settings.dataDir);
  openLog(settings.dataDir);
  base::logf("Tessaline {}, team {}", settings.version(), settings.team);

  static runtime::RuntimeStatus status;
  status.lastError.store("");

  if (!waitForPort(std::string(runtime::kStatusHost), runtime::kStatusPort,
                   std::chrono::seconds(10))) {
    enroll::openBrowser(std::string(runtime::kStatusUrl));
    return 0;
  }
  runInstance(settings, *target, status, shell, *page);
}

}  // namespace app
