/*
 * Generates a P-256 key pair with GnuTLS and returns both halves as DER. makeDeviceKey wraps the
 * generated X.509 key in an abstract one, exports its raw numbers for the hand-built private
 * encoding, and derives the public key from the same object, so the two halves match. A failing
 * step returns an error naming that step, and the small owner structs release whatever was created
 * by then.
 */
#include "enroll/device_key.h"

#include <fmt/format.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <string_view>

namespace enroll {

namespace {

base::Error gnutlsError(std::string_view step, int rc) {
  return base::Error(fmt::format("{}: {}", step, gnutls_strerror(rc)));
}

// Copies the bytes out and frees the GnuTLS buffer, so d must own its data and its contents are
// gone afterwards.
std::string takeDatum(gnutls_datum_t& d) {
  std::string out(reinterpret_cast<const char*>(d.data), d.size);
  gnutls_free(d.data);
  d.data = nullptr;
  return out;
}

// A null key means there is nothing to release. Do not copy these owners: both copies would
// release the same key.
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

// One fixed DER shape, written by hand rather than by GnuTLS's export: that
// writes the private scalar as an INTEGER-style value with a leading 00
// whenever its top bit is set (33 bytes), while RFC 5915 fixes the octet
// string at the curve's size.
//   ECPrivateKey ::= SEQUENCE { version 1, privateKey OCTET STRING (32),
//                               [0] namedCurve prime256v1, [1] BIT STRING (04 || x || y) }
std::string p256PrivateKeyDer(std::string_view k, std::string_view x, std::string_view y) {
  // Left-pads to 32 bytes: a 31-byte number gains one 00 in front. Without this, a number with a
  // zero top byte would shift everything after it.
  const auto fixed = [](std::string_view v) {
    while (v.size() > 32 && v.front() == '\0') v.remove_prefix(1);
    return std::string(32 - std::min<std::size_t>(v.size(), 32), '\0') + std::string(v);
  };
  // The outer length 0x77 is 119: 3 for the version, 34 for the key, 12 for the curve and 70 for
  // the public point. It holds only while each number takes 32 bytes.
  std::string der("\x30\x77\x02\x01\x01\x04\x20", 7);
  der += fixed(k);
  der += std::string("\xa0\x0a\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07", 12);
  // The explicit length is needed because the literal contains a 00 byte, where the plain C-string
  // constructor would stop.
  der += std::string("\xa1\x44\x03\x42\x00\x04", 6);
  der += fixed(x);
  der += fixed(y);
  return der;
}

}  // namespace

base::Result<DeviceKey> makeDeviceKey() {
  // Must stay declared before priv: importing with flags 0 borrows this key, and reverse
  // destruction order releases priv first.
  X509Key x509;
  if (int rc = gnutls_x509_privkey_init(&x509.key); rc < 0) return gnutlsError("key", rc);
  if (int rc = gnutls_x509_privkey_generate(x509.key, GNUTLS_PK_ECDSA,
                                            GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
      rc < 0) {
    return gnutlsError("generate key", rc);
  }
  DeviceKey out;
  gnutls_datum_t der{};
  PrivKey priv;
  PubKey pub;
  if (int rc = gnutls_privkey_init(&priv.key); rc < 0) return gnutlsError("key", rc);
  if (int rc = gnutls_privkey_import_x509(priv.key, x509.key, 0); rc < 0) {
    return gnutlsError("key", rc);
  }
  {
    gnutls_ecc_curve_t curve{};
    gnutls_datum_t x{}, y{}, k{};
    if (int rc =
            gnutls_privkey_export_ecc_raw2(priv.key, &curve, &x, &y, &k, GNUTLS_EXPORT_FLAG_NO_LZ);
        rc < 0) {
      return gnutlsError("encode private key", rc);
    }
    // All three buffers are taken before the check below, so its error return leaves none unfreed.
    const std::string xs = takeDatum(x), ys = takeDatum(y), ks = takeDatum(k);
    if (curve != GNUTLS_ECC_CURVE_SECP256R1 || ks.size() > 32 || xs.size() > 32 || ys.size() > 32) {
      return base::Error("encode private key: not a P-256 key");
    }
    out.privateSec1Der = p256PrivateKeyDer(ks, xs, ys);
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
