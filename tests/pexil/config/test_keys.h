// Keys made with GnuTLS for tests: DER and PEM forms of fresh EC and RSA keys.
#pragma once

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <stdexcept>
#include <string>

namespace testkeys {

// GnuTLS reports errors as negative codes. The exception ends the running test with the name of
// the failed step, so callers need no checks of their own.
inline void check(int rc, const char* what) {
  if (rc < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rc));
}

// The export functions allocate the buffer and leave it to the caller, so it is copied and then
// released with GnuTLS's own free. The datum must not be read again until another export fills it.
inline std::string take(gnutls_datum_t& d) {
  std::string out(reinterpret_cast<const char*>(d.data), d.size);
  gnutls_free(d.data);
  return out;
}

struct KeyPair {
  std::string privateDer;  // SEC 1 for EC, PKCS#1 for RSA
  std::string pkcs8Der;
  std::string spkiDer;
  std::string spkiPem;
};

// Generates one key and exports it in each form, reusing a single datum that take empties between
// exports.
inline KeyPair makeKey(gnutls_pk_algorithm_t algo, unsigned bits) {
  gnutls_x509_privkey_t x = nullptr;
  check(gnutls_x509_privkey_init(&x), "init");
  check(gnutls_x509_privkey_generate(x, algo, bits, 0), "generate");
  KeyPair k;
  gnutls_datum_t d{};
  check(gnutls_x509_privkey_export2(x, GNUTLS_X509_FMT_DER, &d), "export");
  k.privateDer = take(d);
  // The null password goes with the plain flag, which leaves the PKCS#8 form unencrypted.
  check(gnutls_x509_privkey_export2_pkcs8(x, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &d),
        "pkcs8");
  k.pkcs8Der = take(d);
  gnutls_privkey_t priv = nullptr;
  gnutls_pubkey_t pub = nullptr;
  check(gnutls_privkey_init(&priv), "privkey");
  // Auto release hands x over to priv, so the deinit of priv below also frees x and a separate one
  // would free it twice.
  check(gnutls_privkey_import_x509(priv, x, GNUTLS_PRIVKEY_IMPORT_AUTO_RELEASE), "import");
  check(gnutls_pubkey_init(&pub), "pubkey");
  check(gnutls_pubkey_import_privkey(pub, priv, 0, 0), "public half");
  check(gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &d), "spki");
  k.spkiDer = take(d);
  check(gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_PEM, &d), "pem");
  k.spkiPem = take(d);
  gnutls_pubkey_deinit(pub);
  gnutls_privkey_deinit(priv);
  return k;
}

inline KeyPair ecKey() {
  // For EC keys the bits argument carries the curve, packed by this macro, and not a key size.
  return makeKey(GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1));
}
inline KeyPair rsaKey() {
  return makeKey(GNUTLS_PK_RSA, 2048);
}

// DER SubjectPublicKeyInfo of a key handle.
inline std::string spkiOf(gnutls_pubkey_t key) {
  gnutls_datum_t d{};
  check(gnutls_pubkey_export2(key, GNUTLS_X509_FMT_DER, &d), "spki");
  return take(d);
}

}  // namespace testkeys
