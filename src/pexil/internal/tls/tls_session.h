// A GnuTLS client session set up from TlsConfig: client certificate, SNI,
// ALPN and the check of the server (the pin, or chain and name against a
// trust store). Shared by the TLS-over-TCP stream and the QUIC transport,
// which drive the session each in their own way.
#pragma once

#include "base/result.h"
#include "pexil/internal/tls/tls_config.h"

#include <gnutls/gnutls.h>

#include <memory>
#include <optional>

namespace pexil::internal {

class TlsClientSession {
 public:
  // extraFlags are added to GNUTLS_CLIENT for gnutls_init. No session cache
  // is set up, so every handshake is a full one that checks the server.
  static base::Result<std::unique_ptr<TlsClientSession>> create(const TlsConfig& config,
                                                                unsigned extraFlags = 0);
  ~TlsClientSession();
  TlsClientSession(const TlsClientSession&) = delete;
  TlsClientSession& operator=(const TlsClientSession&) = delete;

  gnutls_session_t get() const { return session_; }

  // The error for a failed GnuTLS call on this session: a received fatal
  // alert as "remote error: tls: ...", a refused server certificate with the
  // reason, and GnuTLS's own text otherwise.
  base::Error errorFor(int code) const;

  // Why the server's certificate was refused, when our check refused it
  // (QUIC reports only that the handshake failed).
  const std::optional<base::Error>& verifyFailure() const { return verifyError_; }

  // The ALPN protocol the server chose; empty when none.
  std::string negotiatedProtocol() const;

 private:
  TlsClientSession() = default;
  static int verifyPin(gnutls_session_t session);

  gnutls_session_t session_ = nullptr;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  std::shared_ptr<gnutls_pubkey_st> pin_;
  std::optional<base::Error> verifyError_;
};

}  // namespace pexil::internal
