// device.json: reading and writing.
#include "pexil/config/config.h"

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "platform/system.h"

#include <fmt/format.h>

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

}  // namespace

// In this namespace, where the reader looks it up; static keeps it to this file.
static bool fields(base::json::Reader::Scope& s, Config& c) {
  for (const auto& [key, member] : kFields) {
    if (!s.field(key, c.*member)) return false;
  }
  return true;
}

base::Status decodeConfig(std::string_view text, Config& into) {
  // Only the first value is parsed: whatever follows it is never looked at.
  auto doc = base::json::parse(text, {.firstValueOnly = true});
  if (!doc) return doc.error();
  const base::json::Kind top = doc->nodes.front().kind;
  if (top != base::json::Kind::object) {
    return base::Error(fmt::format("cannot decode {} into the configuration (object wanted)",
                                   base::json::kindName(top)));
  }
  // Read into a copy so that a failure leaves the record untouched.
  Config next = into;
  if (auto st = base::json::read(*doc, next); !st) return st;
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

base::Status Config::LoadConfig(const std::string& path) {
  auto text = platform::readFile(path);
  if (!text) return base::Error::wrap("failed to open config file: ", text.error());
  if (auto st = decodeConfig(*text, *this); !st) {
    return base::Error::wrap("failed to decode config file: ", st.error());
  }
  return {};
}

base::Status Config::SaveConfig(const std::string& path) const {
  // Owner-only from the start, although the sign-in narrows the mode later:
  // the file holds the private key, and that later step may fail silently.
  constexpr unsigned kMode = 0600;
  // Creating first keeps "cannot create" apart from "cannot write".
  if (auto st = platform::writeFile(path, {}, kMode); !st) {
    return base::Error::wrap("failed to create config file: ", st.error());
  }
  if (auto st = platform::writeFile(path, encodeConfig(*this), kMode); !st) {
    return base::Error::wrap("failed to encode config file: ", st.error());
  }
  return {};
}

}  // namespace pexil::config
