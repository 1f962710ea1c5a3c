// The MASQUE stand-ins' TLS identity: the service's key (kept in a file so a
// restarted service presents the key clients pinned), a self-signed
// certificate for it, and the one client key taken when a device key is
// named. Shared by the HTTP/2 peer and the HTTP/3 fixture.
#pragma once

#include <gnutls/gnutls.h>

#include <cstdint>
#include <string>
#include <vector>

namespace peer {

class TlsIdentity {
 public:
  TlsIdentity() = default;
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  // Loads the key from keyFile, or makes one and writes it there (0600).
  // deviceKeyFile, when not empty, names the only client key taken (SPKI PEM).
  bool load(const std::string& keyFile, const std::string& deviceKeyFile, std::string& error);

  // The certificate and key for a server session. No verify function is set
  // on them: each server installs its own on its sessions, since the session
  // pointer means different things over TCP and QUIC.
  gnutls_certificate_credentials_t credentials() const { return cred_; }
  const std::string& publicPem() const { return publicPem_; }
  // True when the client sent a certificate and its key is the enrolled one
  // (or any key is taken).
  bool acceptsClient(gnutls_session_t session) const;

 private:
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::string publicPem_;
  std::vector<std::uint8_t> deviceSpki_;
};

}  // namespace peer
