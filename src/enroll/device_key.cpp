#include "enroll/device_key.h"

#include <fmt/format.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

namespace enroll {

namespace {

base::Error gnutlsError(std::string_view step, int rc) {
  return base::Error(fmt::format("{}: {}", step, gnutls_strerror(rc)));
}

std::string takeDatum(gnutls_datum_t& d) {
  std::string out(reinterpret_cast<const char*>(d.data), d.size);
  gnutls_free(d.data);
  d.data = nullptr;
  return out;
}

struct X509Key {
  gnutls_x509_privkey_t key = nullptr;
  ~X509Key() {
    if (key) gnutls_x509_privkey_deinit(key);
  }
};
struct PrivKey {
  gnutls_privkey_t key = nullptr;
  ~PrivKey() {
    if (key) gnutls_privkey_deinit(key);
  }
};
struct PubKey {
  gnutls_pubkey_t key = nullptr;
  ~PubKey() {
    if (key) gnutls_pubkey_deinit(key);
  }
};

}  // namespace

base::Result<DeviceKey> makeDeviceKey() {
  X509Key x509;
  if (int rc = gnutls_x509_privkey_init(&x509.key); rc < 0) return gnutlsError("key", rc);
  if (int rc = gnutls_x509_privkey_generate(x509.key, GNUTLS_PK_ECDSA,
                                            GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
      rc < 0) {
    return gnutlsError("generate key", rc);
  }
  DeviceKey out;
  gnutls_datum_t der{};
  // An EC key exports as the RFC 5915 structure in DER.
  if (int rc = gnutls_x509_privkey_export2(x509.key, GNUTLS_X509_FMT_DER, &der); rc < 0) {
    return gnutlsError("encode private key", rc);
  }
  out.privateSec1Der = takeDatum(der);

  PrivKey priv;
  PubKey pub;
  if (int rc = gnutls_privkey_init(&priv.key); rc < 0) return gnutlsError("key", rc);
  if (int rc = gnutls_privkey_import_x509(priv.key, x509.key, 0); rc < 0) {
    return gnutlsError("key", rc);
  }
  if (int rc = gnutls_pubkey_init(&pub.key); rc < 0) return gnutlsError("public key", rc);
  if (int rc = gnutls_pubkey_import_privkey(pub.key, priv.key, 0, 0); rc < 0) {
    return gnutlsError("public key", rc);
  }
  if (int rc = gnutls_pubkey_export2(pub.key, GNUTLS_X509_FMT_DER, &der); rc < 0) {
    return gnutlsError("encode public key", rc);
  }
  out.publicSpkiDer = takeDatum(der);
  return out;
}

}  // namespace enroll
