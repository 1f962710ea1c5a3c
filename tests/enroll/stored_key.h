// The public half of a stored device key, computed with GnuTLS directly so
// that a test checks the key file without the code that wrote it.
#pragma once

#include "pexil/config/config.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include <string>

namespace enroll_test {

// The DER SubjectPublicKeyInfo of the private key stored in device.
inline std::string storedPublicKeyDer(const pexil::config::Config& device) {
  auto key = device.GetEcPrivateKey();
  if (!key) return "unparsable: " + key.error().message();
  gnutls_pubkey_t pub = nullptr;
  gnutls_pubkey_init(&pub);
  std::string out;
  gnutls_datum_t der{};
  if (gnutls_pubkey_import_privkey(pub, key->get(), 0, 0) == 0 &&
      gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &der) == 0) {
    out.assign(reinterpret_cast<const char*>(der.data), der.size);
    gnutls_free(der.data);
  }
  gnutls_pubkey_deinit(pub);
  return out;
}

}  // namespace enroll_test
