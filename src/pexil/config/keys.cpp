// The device key and the pinned endpoint key, as GnuTLS keys.
#include "pexil/config/config.h"

#include "base/encoding.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

namespace pexil::config {
namespace {

base::Error gnutlsError(int code) {
  return base::Error(gnutls_strerror(code));
}

gnutls_datum_t datum(std::string_view bytes) {
  return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())),
                        static_cast<unsigned int>(bytes.size())};
}

struct X509PrivkeyFree {
  void operator()(gnutls_x509_privkey_int* key) const { gnutls_x509_privkey_deinit(key); }
};
using X509Privkey = std::unique_ptr<gnutls_x509_privkey_int, X509PrivkeyFree>;

// GnuTLS's DER import also takes PKCS#1 RSA, DSA and PKCS#8 keys; the file
// holds a SEC 1 ECPrivateKey, which is the only one that starts with a
// SEQUENCE whose first element is the INTEGER 1 (RFC 5915 section 3).
bool looksLikeSec1(std::string_view der) {
  std::size_t i = 0;
  if (der.size() < 2 || static_cast<unsigned char>(der[i++]) != 0x30) return false;
  const auto lenByte = static_cast<unsigned char>(der[i++]);
  if (lenByte & 0x80) i += lenByte & 0x7f;
  return der.size() >= i + 3 && der.substr(i, 3) == std::string_view("\x02\x01\x01", 3);
}

}  // namespace

void PrivkeyFree::operator()(gnutls_privkey_st* key) const {
  gnutls_privkey_deinit(key);
}
void PubkeyFree::operator()(gnutls_pubkey_st* key) const {
  gnutls_pubkey_deinit(key);
}

base::Result<config::PrivateKey> Config::GetEcPrivateKey() const {
  auto der = base::base64Decode(PrivateKey);
  if (!der) return base::Error::wrap("failed to decode private key: ", der.error());

  auto parseFailure = [](const base::Error& e) {
    return base::Error::wrap("failed to parse private key: ", e);
  };
  gnutls_x509_privkey_t raw = nullptr;
  if (int rc = gnutls_x509_privkey_init(&raw); rc < 0) return parseFailure(gnutlsError(rc));
  X509Privkey x509(raw);
  const gnutls_datum_t in = datum(*der);
  if (int rc = gnutls_x509_privkey_import(x509.get(), &in, GNUTLS_X509_FMT_DER); rc < 0) {
    return parseFailure(gnutlsError(rc));
  }
  if (gnutls_x509_privkey_get_pk_algorithm(x509.get()) != GNUTLS_PK_ECDSA || !looksLikeSec1(*der)) {
    return parseFailure(base::Error("not a SEC 1 EC private key"));
  }

  gnutls_privkey_t key = nullptr;
  if (int rc = gnutls_privkey_init(&key); rc < 0) return parseFailure(gnutlsError(rc));
  config::PrivateKey out(key);
  // On success the abstract key owns the x509 key.
  if (int rc =
          gnutls_privkey_import_x509(out.get(), x509.get(), GNUTLS_PRIVKEY_IMPORT_AUTO_RELEASE);
      rc < 0) {
    return parseFailure(gnutlsError(rc));
  }
  x509.release();
  return out;
}

base::Result<PublicKey> Config::GetEcEndpointPublicKey() const {
  const std::string& pem = EndpointPubKey;
  // A null header takes the first PEM block whatever its label.
  const gnutls_datum_t in = datum(pem);
  gnutls_datum_t der{};
  if (pem.empty() || gnutls_pem_base64_decode2(nullptr, &in, &der) < 0) {
    return base::Error("failed to decode endpoint public key");
  }
  struct DatumFree {
    gnutls_datum_t& d;
    ~DatumFree() { gnutls_free(d.data); }
  } freeDer{der};

  gnutls_pubkey_t raw = nullptr;
  if (int rc = gnutls_pubkey_init(&raw); rc < 0) {
    return base::Error::wrap("failed to parse public key: ", gnutlsError(rc));
  }
  PublicKey key(raw);
  if (int rc = gnutls_pubkey_import(key.get(), &der, GNUTLS_X509_FMT_DER); rc < 0) {
    return base::Error::wrap("failed to parse public key: ", gnutlsError(rc));
  }
  if (gnutls_pubkey_get_pk_algorithm(key.get(), nullptr) != GNUTLS_PK_ECDSA) {
    return base::Error("failed to assert public key as ECDSA");
  }
  return key;
}

}  // namespace pexil::config
