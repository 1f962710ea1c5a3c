// The TLS client settings of the tunnel: built once by the tunnel set-up and
// shared read-only by every connection attempt. Copies are cheap (the keys
// are shared, never changed), so a caller that needs other settings (the
// HTTP/2 transport's ALPN) changes its own copy.
#pragma once

#include <memory>
#include <string>
#include <vector>

// GnuTLS key handles; declared here so callers need no GnuTLS headers.
struct gnutls_privkey_st;
struct gnutls_pubkey_st;

namespace pexil::internal {

struct TlsConfig {
  // Client certificate chain (DER, leaf first) and its private key. An empty
  // chain sends no client certificate.
  std::vector<std::string> certificateChain;
  std::shared_ptr<gnutls_privkey_st> privateKey;

  // Sent as SNI unless it is an IP address; without a pin it is also the
  // name the server's certificate must carry.
  std::string serverName;
  std::vector<std::string> alpn;

  // With a pin, the server's public key must equal it and nothing else about
  // its certificate (names, dates, issuer) is looked at. Without one, the
  // chain and name are verified against trustFile, or against the system's
  // trust store when trustFile is empty. There is no setting that checks
  // nothing.
  std::shared_ptr<gnutls_pubkey_st> pinnedKey;
  std::string trustFile;
};

}  // namespace pexil::internal
