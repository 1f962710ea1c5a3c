// Settings fixed before any task starts and only read afterwards.
#pragma once

#include <cstdint>
#include <string>

namespace runtime {

// Chosen when the program is built (CMake cache variables; see
// cmake/BuildSettings.cmake). Empty manifestUrl or updatePublicKey: no
// update channel.
struct BuildSettings {
  std::string version;
  std::string defaultTeam;
  std::string defaultTarget;
  std::string accessDomainSuffix;  // begins with a dot
  std::string registrationHost;
  std::string defaultH2EndpointV4;
  std::string endpointHelpLink;
  std::string masqueServerName;
  std::string connectUri;
  std::string manifestUrl;
  std::string updatePublicKey;
};

// Set once during start-up from the build, the command line and the system.
struct Settings {
  BuildSettings build;
  std::string dataDir;
  std::string team;
  std::string target;
  std::string bind = "127.0.0.1";
  std::int64_t portShift = 0;
  bool quic = false;
  bool noBrowser = false;
  bool noTray = false;
  bool cleanup = false;
  bool purge = false;
  bool autostart = false;
  std::string exePath;  // empty when the system cannot give it

  const std::string& version() const { return build.version; }
  // "https://" + team + accessDomainSuffix.
  std::string teamOrigin() const { return "https://" + team + build.accessDomainSuffix; }
};

}  // namespace runtime
