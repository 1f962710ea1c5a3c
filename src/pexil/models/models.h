// Records of the device registration API: the two request bodies, the
// answer of both calls, and the error answer.
//
// Decoders are pure (text in, record or error out) because they read what the
// network sends. They are strict the way the service's other clients are: a
// value of the wrong JSON type anywhere fails the whole answer, a missing key
// or a JSON null leaves the field empty, unknown keys are ignored, and an
// integer must be written without fraction or exponent.
#pragma once

#include "base/error.h"
#include "base/result.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pexil::models {

struct Account {
  std::string ID;                         // "id"
  std::string AccountType;                // "account_type"
  std::string Created;                    // "created"
  std::string Updated;                    // "updated"
  std::string Managed;                    // "managed"
  std::string Organization;               // "organization"
  std::int64_t PremiumData = 0;           // "premium_data"
  std::int64_t Quota = 0;                 // "quota"
  bool WarpPlus = false;                  // "warp_plus"
  std::int64_t ReferralCount = 0;         // "referral_count"
  std::int64_t ReferralRenewalCount = 0;  // "referral_renewal_countdown"
  std::string Role;                       // "role"
  std::string License;                    // "license"
};

struct Endpoint {
  std::string V4;                   // "v4", may carry a ":0" port suffix
  std::string V6;                   // "v6", may be "[addr]:0"
  std::string Host;                 // "host"
  std::vector<std::int64_t> Ports;  // "ports"
};

struct Peer {
  std::string PublicKey;      // "public_key", PEM text
  models::Endpoint Endpoint;  // "endpoint"
};

struct Addresses {
  std::string V4;  // "v4"
  std::string V6;  // "v6"
};

struct Interface {
  models::Addresses Addresses;  // "addresses"
};

struct Services {
  std::string HTTPProxy;  // "http_proxy"
};

// The "config" of an answer; not the device configuration of pexil::config.
struct Config {
  std::string ClientID;         // "client_id"
  std::vector<Peer> Peers;      // "peers"
  models::Interface Interface;  // "interface"
  models::Services Services;    // "services"
};

struct Policy {
  std::string TunnelProtocol;  // "tunnel_protocol"
};

// The answer of Register and EnrollKey on success.
struct AccountData {
  std::string ID;            // "id"
  std::string Type;          // "type"
  std::string Model;         // "model"
  std::string Name;          // "name"
  std::string Key;           // "key"
  std::string KeyType;       // "key_type"
  std::string TunType;       // "tunnel_type"
  models::Account Account;   // "account"
  models::Config Config;     // "config"
  bool WarpEnabled = false;  // "warp_enabled"
  bool Waitlist = false;     // "waitlist_enabled"
  std::string Created;       // "created"
  std::string Updated;       // "updated"
  std::string Tos;           // "tos"
  std::int64_t Place = 0;    // "place"
  std::string Locale;        // "locale"
  bool Enabled = false;      // "enabled"
  std::string InstallID;     // "install_id"
  std::string Token;         // "token"
  std::string FcmToken;      // "fcm_token"
  std::string SerialNumber;  // "serial_number"
  models::Policy Policy;     // "policy"
};

// The body of Register; every key is always sent.
struct Registration {
  std::string Key;        // "key"
  std::string InstallID;  // "install_id"
  std::string FcmToken;   // "fcm_token"
  std::string Tos;        // "tos"
  std::string Model;      // "model"
  std::string Serial;     // "serial_number"
  std::string OsVersion;  // "os_version"
  std::string KeyType;    // "key_type"
  std::string TunType;    // "tunnel_type"
  std::string Locale;     // "locale"
};

// The body of EnrollKey; "name" is left out when empty.
struct DeviceUpdate {
  std::string Key;      // "key"
  std::string KeyType;  // "key_type"
  std::string TunType;  // "tunnel_type"
  std::string Name;     // "name"
};

struct ErrorInfo {
  std::int64_t Code = 0;  // "code"
  std::string Message;    // "message"
};

// The kind of the error that carries an APIError, so the sign-in can tell
// the service's refusal from a transport failure.
inline constexpr base::ErrorKind kAPIError{"API error"};

// The body of an unsuccessful answer.
struct APIError {
  bool Success = false;           // "success"
  std::vector<ErrorInfo> Errors;  // "errors"

  // "API errors: " + every "message" joined with "; ".
  std::string message() const;
  // As an error value of kind kAPIError with message().
  base::Error toError() const;
};

base::Result<AccountData> DecodeAccountData(std::string_view json);
base::Result<APIError> DecodeAPIError(std::string_view json);

// Compact JSON, keys in the order of the records, strings via base::jsonString.
std::string EncodeRegistration(const Registration& r);
std::string EncodeDeviceUpdate(const DeviceUpdate& u);

}  // namespace pexil::models
