// Request bodies: compact JSON with the program's string escapes.
#include "pexil/models/models.h"

#include "base/json_writer.h"

#include <initializer_list>
#include <utility>

namespace pexil::models {
namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// Keys are fixed ASCII, so only values need escaping.
std::string object(std::initializer_list<Pair> pairs) {
  std::string out = "{";
  for (const auto& [key, value] : pairs) {
    // The opening brace alone makes the size 1, so anything longer means a pair was already
    // written and a comma is due.
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
    out += "\":";
    // No quotes are added around the value here, unlike the key: jsonString has to supply them
    // along with the escapes.
    out += base::jsonString(value);
  }
  out += '}';
  return out;
}

}  // namespace

// The pairs only view the strings of r, which outlive the call. An empty member is still sent, as
// "".
std::string EncodeRegistration(const Registration& r) {
  return object({{"key", r.Key},
                 {"install_id", r.InstallID},
                 {"fcm_token", r.FcmToken},
                 {"tos", r.Tos},
                 {"model", r.Model},
                 {"serial_number", r.Serial},
                 {"os_version", r.OsVersion},
                 {"key_type", r.KeyType},
                 {"tunnel_type", r.TunType},
                 {"locale", r.Locale}});
}

std::string EncodeDeviceUpdate(const DeviceUpdate& u) {
  // An empty name drops the key altogether instead of sending "name":"", so the request says
  // nothing about the name.
  if (u.Name.empty()) {
    return object({{"key", u.Key}, {"key_type", u.KeyType}, {"tunnel_type", u.TunType}});
  }
  return object(
      {{"key", u.Key}, {"key_type", u.KeyType}, {"tunnel_type", u.TunType}, {"name", u.Name}});
}

}  // namespace pexil::models
