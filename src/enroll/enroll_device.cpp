// One sign-in attempt: token → registered device with its own key →
// device.json.
#include "base/clock.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/text.h"
#include "enroll/device_key.h"
#include "enroll/enroll.h"
#include "pexil/config/config.h"
#include "platform/system.h"

#include <fmt/format.h>

#include <ctime>

namespace enroll {

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The service writes endpoints with a ":0" port; the tunnel wants bare
// addresses. Any other port is kept so that a surprise stays visible.
std::string trimEndpointV4(std::string_view v4) {
  if (endsWith(v4, ":0")) v4.remove_suffix(2);
  return std::string(v4);
}

std::string trimEndpointV6(std::string_view v6) {
  if (!v6.empty() && v6.front() == '[') v6.remove_prefix(1);
  if (endsWith(v6, "]:0")) v6.remove_suffix(3);
  return std::string(v6);
}

// Moves path to path + ".old-YYYYMMDD-hhmmss" (local time), with a counter
// when that name is taken.
base::Status keepAside(const std::string& path) {
  const std::tm tm = base::localTime(std::time(nullptr));
  const std::string stamp =
      fmt::format("{}.old-{:04}{:02}{:02}-{:02}{:02}{:02}", path, tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string target = stamp;
  for (int n = 2; platform::pathExists(target); ++n) target = fmt::format("{}-{}", stamp, n);
  if (auto st = platform::renameReplace(path, target); !st) {
    return base::Error::wrap("cannot keep the earlier device key file: ", st.error());
  }
  base::logf("the earlier device key file is kept as {}", target);
  return {};
}

}  // namespace

std::string deviceName(std::string_view hostName) {
  return "vq3-" + std::string(hostName.empty() ? "pc" : hostName);
}

base::Status enroll(std::string_view rawToken, const std::string& configPath,
                    pexil::config::Config& deviceConfig, const runtime::Settings& settings,
                    Registrar& registrar) {
  const std::string_view token = base::trimSpace(rawToken);
  if (auto st = checkToken(token, settings); !st) return st;

  auto reg = registrar.Register("PC", "en_US", token);
  if (!reg) return base::Error::wrap("Cloudflare refused the sign-in: ", reg.error());

  auto key = makeDeviceKey();
  if (!key) return key.error();

  const std::string name = deviceName(platform::hostName());
  auto dev = registrar.EnrollKey(reg->ID, reg->Token, key->publicSpkiDer, name);
  if (!dev) return base::Error::wrap("device key: ", dev.error());

  if (dev->Config.Peers.empty()) return base::Error("Cloudflare returned no endpoint");
  const pexil::models::Peer& peer = dev->Config.Peers.front();

  pexil::config::Config cfg;
  cfg.PrivateKey = base::base64Encode(key->privateSec1Der);
  cfg.EndpointV4 = trimEndpointV4(peer.Endpoint.V4);
  cfg.EndpointV6 = trimEndpointV6(peer.Endpoint.V6);
  cfg.EndpointH2V4 = cfg.EndpointV4;
  cfg.EndpointPubKey = peer.PublicKey;
  cfg.ID = dev->ID;
  cfg.AccessToken = reg->Token;
  cfg.IPv4 = dev->Config.Interface.Addresses.V4;
  cfg.IPv6 = dev->Config.Interface.Addresses.V6;
  deviceConfig = std::move(cfg);

  // Written beside the final name and renamed over it, so a reader never
  // sees half a file.
  const std::string tmp = configPath + ".new";
  if (auto st = deviceConfig.SaveConfig(tmp); !st) return st;
  (void)platform::setFileMode(tmp, 0600);
  // A file already there did not load (or the sign-in would not run): it may
  // still hold a device key the user wants back, so it is kept, never lost.
  if (platform::pathExists(configPath)) {
    if (auto st = keepAside(configPath); !st) return st;
  }
  if (auto st = platform::renameReplace(tmp, configPath); !st) return st;

  base::logf("signed in: device {}", base::quote(name));
  return {};
}

}  // namespace enroll
