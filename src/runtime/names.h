// The program's fixed local addresses and the names of the files it keeps
// in its data folder: written once here, used wherever they are needed.
#pragma once

#include <cstdint>
#include <string_view>

namespace runtime {

// The status page, which is also the single-instance guard.
inline constexpr std::string_view kStatusHost = "127.0.0.1";
inline constexpr std::uint16_t kStatusPort = 45880;
inline constexpr std::string_view kStatusUrl = "http://127.0.0.1:45880/";
inline constexpr std::string_view kTokenUrl = "http://127.0.0.1:45880/token";
// The Host values the status server answers, and the origins of its own page.
inline constexpr std::string_view kStatusHostPorts[] = {"127.0.0.1:45880", "localhost:45880"};
inline constexpr std::string_view kStatusOrigins[] = {"http://127.0.0.1:45880",
                                                      "http://localhost:45880"};

// daemonPorts: the browser daemon's ports, forwarded in this order.
inline constexpr std::uint16_t kDaemonPorts[] = {45876, 45877};

// Files in the data folder.
inline constexpr std::string_view kDeviceFile = "device.json";
inline constexpr std::string_view kLogFile = "tessaline.log";
inline constexpr std::string_view kLinkBackupFile = "warp-link.backup";
inline constexpr std::string_view kUpdateFile = "update.tmp";
inline constexpr std::string_view kServiceTokenFile = "service-token.txt";

}  // namespace runtime
