// The tunnel's TLS identity: a throwaway client certificate for the device
// key, and the TLS client settings that present it and pin the endpoint key.
#pragma once

#include "base/result.h"
#include "pexil/config/config.h"
#include "pexil/internal/tls/tls_config.h"

#include <chrono>
#include <string>
#include <vector>

namespace tunnel {

// The client certificate chain (one DER certificate): X.509 v3, serial 0,
// empty subject and issuer, no extensions, valid from an hour ago until ten
// calendar years from now, the device's public key, self-signed with
// ECDSA-SHA256. Made afresh on every call.
base::Result<std::vector<std::string>> selfCert(gnutls_privkey_st* privateKey);

// The same at a given time (the tests' clock).
base::Result<std::vector<std::string>> selfCertAt(gnutls_privkey_st* privateKey,
                                                  std::chrono::system_clock::time_point now);

// The tunnel's TLS client settings: the chain with the device key, SNI
// serverName, ALPN "h3", and the pinned endpoint key as the only check of the
// server (no chain or name verification). Nothing is cached between
// handshakes.
pexil::internal::TlsConfig PrepareTlsConfig(pexil::config::PrivateKey privateKey,
                                            pexil::config::PublicKey pinnedKey,
                                            std::vector<std::string> certificateChain,
                                            std::string serverName);

}  // namespace tunnel
