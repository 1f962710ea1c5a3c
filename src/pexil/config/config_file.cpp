// device.json: reading and writing.
#include "pexil/config/config.h"

#include "base/gofmt.h"
#include "base/json_writer.h"
#include "platform/system.h"

#include <fmt/format.h>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <utility>

namespace pexil::config {
namespace {

// The keys in file order, with their fields.
using Field = std::pair<std::string_view, std::string Config::*>;
constexpr std::array<Field, 10> kFields{{
    {"private_key", &Config::PrivateKey},
    {"endpoint_v4", &Config::EndpointV4},
    {"endpoint_v6", &Config::EndpointV6},
    {"endpoint_h2_v4", &Config::EndpointH2V4},
    {"endpoint_h2_v6", &Config::EndpointH2V6},
    {"endpoint_pub_key", &Config::EndpointPubKey},
    {"id", &Config::ID},
    {"access_token", &Config::AccessToken},
    {"ipv4", &Config::IPv4},
    {"ipv6", &Config::IPv6},
}};

std::string_view kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

}  // namespace

Config& deviceConfig() {
  static Config config;
  return config;
}

base::Status decodeConfig(std::string_view text, Config& into) {
  // stream_parser stops at the end of the first complete value, so what
  // follows it is never parsed.
  boost::json::stream_parser parser;
  boost::system::error_code ec;
  parser.write_some(text.data(), text.size(), ec);
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) return base::Error(ec.message());
  const boost::json::value doc = parser.release();
  if (!doc.is_object()) {
    return base::Error(
        fmt::format("cannot decode {} into the configuration (object wanted)", kindName(doc)));
  }
  Config next = into;
  const auto& object = doc.get_object();
  for (const auto& [key, member] : kFields) {
    const boost::json::value* v = object.if_contains(key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) {
      return base::Error(
          fmt::format("cannot decode {} into {} (string wanted)", kindName(*v), base::quote(key)));
    }
    next.*member = std::string(v->get_string().data(), v->get_string().size());
  }
  into = std::move(next);
  return {};
}

std::string encodeConfig(const Config& config) {
  std::string out = "{\n";
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    const auto& [key, member] = kFields[i];
    out += "  ";
    out += base::jsonString(key);
    out += ": ";
    out += base::jsonString(config.*member);
    out += i + 1 < kFields.size() ? ",\n" : "\n";
  }
  out += "}\n";
  return out;
}

base::Status LoadConfig(const std::string& path) {
  auto text = platform::readFile(path);
  if (!text) return base::Error::wrap("failed to open config file: ", text.error());
  if (auto st = decodeConfig(*text, deviceConfig()); !st) {
    return base::Error::wrap("failed to decode config file: ", st.error());
  }
  return {};
}

base::Status SaveConfig(const std::string& path) {
  // Owner-only from the start, although the sign-in narrows the mode later:
  // the file holds the private key, and that later step may fail silently.
  constexpr unsigned kMode = 0600;
  // Creating first keeps "cannot create" apart from "cannot write".
  if (auto st = platform::writeFile(path, {}, kMode); !st) {
    return base::Error::wrap("failed to create config file: ", st.error());
  }
  if (auto st = platform::writeFile(path, encodeConfig(deviceConfig()), kMode); !st) {
    return base::Error::wrap("failed to encode config file: ", st.error());
  }
  return {};
}

}  // namespace pexil::config
