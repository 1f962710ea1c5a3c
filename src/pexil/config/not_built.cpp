// Placeholder until the device configuration lands.
#include "pexil/config/config.h"

namespace pexil::config {

// Built on the first call and shared by all callers, so a change made through one reference shows
// through the others.
Config& deviceConfig() {
  static Config config;
  return config;
}

base::Status LoadConfig(const std::string&) {
  return base::Error("failed to open config file: the device configuration is not built yet");
}

base::Status SaveConfig(const std::string&) {
  return base::Error("failed to create config file: the device configuration is not built yet");
}

}  // namespace pexil::config
