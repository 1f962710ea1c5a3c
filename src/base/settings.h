// Settings fixed before any task starts and only read afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// Chosen when the program is built (CMake cache variables).
struct BuildSettings {
  std::string_view version;
  std::string_view defaultTeam;
  std::string_view defaultTarget;
  std::string_view accessDomainSuffix;  // begins with a dot
  std::string_view registrationHost;
  std::string_view defaultH2EndpointV4;
  std::string_view endpointHelpLink;
  std::string_view masqueServerName;
  std::string_view connectUri;
  std::string_view manifestUrl;      // empty: no update channel
  std::string_view updatePublicKey;  // empty: no update channel
};

const BuildSettings& buildSettings();

// Set once during start-up from the command line and the system.
struct Settings {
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
  std::string version{buildSettings().version};

  // "https://" + team + accessDomainSuffix.
  std::string teamOrigin() const {
    return "https://" + team + std::string(buildSettings().accessDomainSuffix);
  }
};

}  // namespace base
