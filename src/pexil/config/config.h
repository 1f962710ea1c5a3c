// The device configuration, device.json, and what the tunnel derives from it.
#pragma once

#include "base/result.h"

#include <string>

namespace pexil::config {

struct Config {
  std::string PrivateKey;
  std::string EndpointV4;
  std::string EndpointV6;
  std::string EndpointH2V4;
  std::string EndpointH2V6;
  std::string EndpointPubKey;
  std::string ID;
  std::string AccessToken;
  std::string IPv4;
  std::string IPv6;
};

// The one process-wide instance.
Config& deviceConfig();

base::Status LoadConfig(const std::string& path);
base::Status SaveConfig(const std::string& path);

}  // namespace pexil::config
