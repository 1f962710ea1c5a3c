// The device configuration, device.json, and what the tunnel derives from it.
#pragma once

#include "base/result.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// GnuTLS key handles (gnutls_privkey_t, gnutls_pubkey_t point to these);
// declared here so callers need not pull in the GnuTLS headers.
struct gnutls_privkey_st;
struct gnutls_pubkey_st;

namespace pexil::config {

struct PrivkeyFree {
  void operator()(gnutls_privkey_st* key) const;
};
struct PubkeyFree {
  void operator()(gnutls_pubkey_st* key) const;
};
using PrivateKey = std::unique_ptr<gnutls_privkey_st, PrivkeyFree>;
using PublicKey = std::unique_ptr<gnutls_pubkey_st, PubkeyFree>;

enum class Transport { TCP, UDP };

struct EndpointAddress {
  Transport transport = Transport::UDP;
  std::string ip;  // canonical text of the address
  bool ipv6 = false;
  std::uint16_t port = 0;

  // "1.2.3.4:443" or "[2606:4700::1]:443".
  std::string toString() const;
};

// Built-in values the endpoint choice falls back on (build settings).
struct EndpointDefaults {
  std::string defaultH2EndpointV4;  // used when "endpoint_h2_v4" is empty
  std::string endpointHelpLink;     // named in the errors about HTTP/2 endpoints
};

// The device configuration: ten texts, in file order. The program makes one
// at start-up (deviceConfig) and hands it to the sign-in, which fills it,
// and to the tunnel set-up, which reads it afterwards; nothing else touches
// it, so it needs no lock.
struct Config {
  std::string PrivateKey;      // "private_key": SEC 1 DER, standard base64
  std::string EndpointV4;      // "endpoint_v4": bare address
  std::string EndpointV6;      // "endpoint_v6"
  std::string EndpointH2V4;    // "endpoint_h2_v4": empty means the built-in default
  std::string EndpointH2V6;    // "endpoint_h2_v6": no default
  std::string EndpointPubKey;  // "endpoint_pub_key": PEM, pinned by the tunnel
  std::string ID;              // "id"
  std::string AccessToken;     // "access_token"
  std::string IPv4;            // "ipv4": the tunnel address of this device
  std::string IPv6;            // "ipv6"

  // Reads the file into this record: the first JSON value must be an object;
  // unknown keys are ignored, missing keys and nulls leave fields as they
  // were, anything after that first value is not looked at. On failure the
  // record is left unchanged; a missing file fails with base::kNotFound.
  base::Status LoadConfig(const std::string& path);
  // Writes this record to path, creating or truncating it.
  base::Status SaveConfig(const std::string& path) const;

  // The device's ECDSA key from PrivateKey.
  base::Result<config::PrivateKey> GetEcPrivateKey() const;
  // The endpoint's ECDSA key from the first PEM block of EndpointPubKey.
  base::Result<PublicKey> GetEcEndpointPublicKey() const;
  // TCP (HTTP/2) or UDP (HTTP/3) address of the MASQUE endpoint.
  base::Result<EndpointAddress> SelectEndpointFromConfig(bool useHTTP2, bool useIPv6,
                                                         std::uint16_t port,
                                                         const EndpointDefaults& defaults) const;
};

// The pure halves of the two above, for tests and fuzzing. decodeConfig
// fills into only when the whole value decodes.
base::Status decodeConfig(std::string_view text, Config& into);
std::string encodeConfig(const Config& config);

}  // namespace pexil::config
