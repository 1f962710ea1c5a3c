/*
 * Builds a GnuTLS client session from the settings and translates its failures into errors.
 * Creation loads the credentials first, then the session that refers to them, then the names it
 * offers and the server check. During the handshake GnuTLS calls back into the pin check, which
 * leaves its reason in the object; errorFor later prefers that reason to GnuTLS's code. The caller
 * supplies the transport and runs the handshake.
 */
#include "pexil/internal/tls/tls_session.h"

#include "base/ip.h"
#include "pexil/internal/tls/byte_stream.h"
#include "pexil/internal/tls/tls_alert.h"
#include "pexil/internal/tls/tls_pin.h"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>

#include <fmt/format.h>

#include <vector>

namespace pexil::internal {
namespace {

base::Error gnutlsError(std::string_view what, int code) {
  return base::Error(fmt::format("tls: {}: {}", what, gnutls_strerror(code)));
}

// Borrows the bytes without copying them, so the string behind the view must outlive the datum's
// use. The const_cast only satisfies the C type; the calls here just read.
gnutls_datum_t datum(std::string_view bytes) {
  return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())),
                        static_cast<unsigned int>(bytes.size())};
}

// Loads the client chain and a copy of the key into the credentials (GnuTLS
// keeps its own copies, so the shared key is only read).
base::Status setClientCertificate(gnutls_certificate_credentials_t creds, const TlsConfig& c) {
  if (c.certificateChain.empty()) return {};
  if (!c.privateKey) return base::Error("tls: client certificate without a private key");
  std::vector<gnutls_x509_crt_t> crts;
  gnutls_x509_privkey_t key = nullptr;
  // Covers each exit below, also with the chain half loaded, since it frees whatever crts and key
  // hold at that moment.
  auto cleanup = [&] {
    for (auto* crt : crts) gnutls_x509_crt_deinit(crt);
    if (key) gnutls_x509_privkey_deinit(key);
  };
  for (const auto& der : c.certificateChain) {
    gnutls_x509_crt_t crt = nullptr;
    if (int rc = gnutls_x509_crt_init(&crt); rc < 0) {
      cleanup();
      return gnutlsError("client certificate", rc);
    }
    // Stored before the import so that cleanup also frees a certificate whose import fails.
    crts.push_back(crt);
    const gnutls_datum_t in = datum(der);
    if (int rc = gnutls_x509_crt_import(crt, &in, GNUTLS_X509_FMT_DER); rc < 0) {
      cleanup();
      return gnutlsError("client certificate", rc);
    }
  }
  // The credentials call below takes an X.509 key, not the abstract handle, so a key that GnuTLS
  // cannot export in that form fails here.
  if (int rc = gnutls_privkey_export_x509(c.privateKey.get(), &key); rc < 0) {
    cleanup();
    return gnutlsError("client key", rc);
  }
  const int rc =
      gnutls_certificate_set_x509_key(creds, crts.data(), static_cast<unsigned>(crts.size()), key);
  // Runs before rc is looked at, because the temporary handles must go on success and on failure
  // alike.
  cleanup();
  if (rc < 0) return gnutlsError("client certificate", rc);
  return {};
}

// The same ciphers as GnuTLS's defaults, in the order we prefer them.
constexpr const char* kCipherOrder =
    "-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:+AES-256-CCM:"
    "+AES-128-CBC:+AES-256-CBC";

}  // namespace

base::Result<std::unique_ptr<TlsClientSession>> TlsClientSession::create(const TlsConfig& config,
                                                                         unsigned extraFlags) {
  // Owned from the start, so each early return below lets the destructor free whatever has been
  // set up by then.
  std::unique_ptr<TlsClientSession> s(new TlsClientSession());
  if (int rc = gnutls_certificate_allocate_credentials(&s->credentials_); rc < 0) {
    return gnutlsError("credentials", rc);
  }
  if (auto st = setClientCertificate(s->credentials_, config); !st) return st.error();

  s->pin_ = config.pinnedKey;
  // With a pin no trust store is loaded, as nothing would consult it. The two loaders return the
  // number of certificates read, so only a negative value is an error.
  if (!s->pin_) {
    const int rc = config.trustFile.empty()
                       ? gnutls_certificate_set_x509_system_trust(s->credentials_)
                       : gnutls_certificate_set_x509_trust_file(
                             s->credentials_, config.trustFile.c_str(), GNUTLS_X509_FMT_PEM);
    if (rc < 0) return gnutlsError("trust store", rc);
  }

  if (int rc = gnutls_init(&s->session_, GNUTLS_CLIENT | GNUTLS_NO_TICKETS | extraFlags); rc < 0) {
    // Keeps the destructor from releasing a session that was never set up.
    s->session_ = nullptr;
    return gnutlsError("session", rc);
  }
  // The system's defaults, with AES-128-GCM offered first: as safe as
  // AES-256-GCM and four rounds in fourteen cheaper, on every byte of the
  // tunnel (the QUIC tunnel's own list puts it first too).
  if (int rc = gnutls_set_default_priority_append(s->session_, kCipherOrder, nullptr, 0); rc < 0) {
    return gnutlsError("priority", rc);
  }
  // GnuTLS stores only the pointer, so credentials_ has to stay alive as long as the session.
  if (int rc = gnutls_credentials_set(s->session_, GNUTLS_CRD_CERTIFICATE, s->credentials_);
      rc < 0) {
    return gnutlsError("credentials", rc);
  }

  // SNI carries host names only (RFC 6066 section 3).
  if (!config.serverName.empty() && !base::parseIp(config.serverName)) {
    if (int rc = gnutls_server_name_set(s->session_, GNUTLS_NAME_DNS, config.serverName.data(),
                                        config.serverName.size());
        rc < 0) {
      return gnutlsError("server name", rc);
    }
  }

  // The datums point into config.alpn, which GnuTLS copies during the call. Flags of 0 leave ALPN
  // optional: a server that picks nothing does not fail the handshake for it.
  if (!config.alpn.empty()) {
    std::vector<gnutls_datum_t> protocols;
    for (const auto& p : config.alpn) protocols.push_back(datum(p));
    if (int rc = gnutls_alpn_set_protocols(s->session_, protocols.data(),
                                           static_cast<unsigned>(protocols.size()), 0);
        rc < 0) {
      return gnutlsError("ALPN", rc);
    }
  }

  if (s->pin_) {
    // The session pointer belongs to whoever drives the session (ngtcp2
    // needs it); the database pointer is free because no session cache is
    // used.
    gnutls_db_set_ptr(s->session_, s.get());
    gnutls_session_set_verify_function(s->session_, &TlsClientSession::verifyPin);
  } else {
    gnutls_session_set_verify_cert(s->session_, config.serverName.c_str(), 0);
  }
  return s;
}

TlsClientSession::~TlsClientSession() {
  // The session goes first because it still refers to the credentials.
  if (session_) gnutls_deinit(session_);
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
}

// Called by GnuTLS during the handshake; a non-zero return makes the handshake fail. It is static
// to fit the C callback and finds its object through the database pointer set in create.
int TlsClientSession::verifyPin(gnutls_session_t session) {
  auto* self = static_cast<TlsClientSession*>(gnutls_db_get_ptr(session));
  unsigned count = 0;
  const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &count);
  std::vector<std::span<const std::uint8_t>> certs;
  // If GnuTLS reports no peer certificates the list stays empty, which checkPinnedKey refuses. The
  // spans borrow GnuTLS's memory and are used only within this call.
  for (unsigned i = 0; peers && i < count; ++i) certs.emplace_back(peers[i].data, peers[i].size);
  auto st = checkPinnedKey(certs, self->pin_.get());
  if (!st) {
    self->verifyError_ = st.error();
    return -1;
  }
  return 0;
}

base::Error TlsClientSession::errorFor(int code) const {
  switch (code) {
    case GNUTLS_E_FATAL_ALERT_RECEIVED:
      return tlsRemoteAlertError(static_cast<int>(gnutls_alert_get(session_)));
    case GNUTLS_E_CERTIFICATE_ERROR:
    case GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR: {
      // Set only by verifyPin. Without a pin it is empty, and the reason comes from GnuTLS's
      // verification status, with the fixed text as fallback if that cannot be printed.
      if (verifyError_) return *verifyError_;
      const unsigned status = gnutls_session_get_verify_cert_status(session_);
      gnutls_datum_t text{};
      std::string reason = "certificate not trusted";
      if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) >= 0) {
        reason.assign(reinterpret_cast<const char*>(text.data), text.size);
        gnutls_free(text.data);
      }
      return base::Error("tls: failed to verify certificate: " + reason);
    }
    case GNUTLS_E_PREMATURE_TERMINATION:
      // Has the same kind as an orderly end of stream, so code that tests for kEndOfStream, such
      // as the pull function of a TLS stream layered on top, treats both alike.
      return base::Error("unexpected EOF", &kEndOfStream);
    default:
      return base::Error(fmt::format("tls: {}", gnutls_strerror(code)));
  }
}

std::string TlsClientSession::negotiatedProtocol() const {
  gnutls_datum_t p{};
  // Fails when no protocol was agreed, which gives the empty string. p points into the session, so
  // the name is copied out by length.
  if (gnutls_alpn_get_selected_protocol(session_, &p) < 0) return {};
  return std::string(reinterpret_cast<const char*>(p.data), p.size);
}

}  // namespace pexil::internal
