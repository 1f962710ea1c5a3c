/*
 * Compares the public key in the server's first certificate with the pinned one. The certificate
 * is parsed, its key type checked and its key extracted; then both keys are reduced to curve and
 * coordinates and compared by value. Each step that fails returns an error, so success is reached
 * only through an equal key.
 */
#include "pexil/internal/tls/tls_pin.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <fmt/format.h>

#include <memory>
#include <string_view>

namespace pexil::internal {
namespace {

// Frees the certificate on each return path, as PubkeyFree does for the key.
struct CrtFree {
  void operator()(gnutls_x509_crt_int* c) const { gnutls_x509_crt_deinit(c); }
};
struct PubkeyFree {
  void operator()(gnutls_pubkey_st* k) const { gnutls_pubkey_deinit(k); }
};

// The curve and point of an EC key; equal keys have equal curves and points.
struct EcPoint {
  // Two untouched EcPoints compare equal, so a comparison means something only after ecPoint has
  // succeeded for both.
  gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
  std::string x, y;
  bool operator==(const EcPoint&) const = default;
};

bool ecPoint(gnutls_pubkey_t key, EcPoint& out) {
  gnutls_datum_t x{}, y{};
  // GNUTLS_EXPORT_FLAG_NO_LZ: no leading zero bytes, so equal values compare
  // equal whatever their encoding was.
  if (gnutls_pubkey_export_ecc_raw2(key, &out.curve, &x, &y, GNUTLS_EXPORT_FLAG_NO_LZ) < 0) {
    return false;
  }
  // Copied by length, because a coordinate may contain zero bytes. GnuTLS allocated x and y, so
  // they are freed here once copied.
  out.x.assign(reinterpret_cast<const char*>(x.data), x.size);
  out.y.assign(reinterpret_cast<const char*>(y.data), y.size);
  gnutls_free(x.data);
  gnutls_free(y.data);
  return true;
}

}  // namespace

base::Status checkPinnedKey(std::span<const std::span<const std::uint8_t>> certificates,
                            gnutls_pubkey_st* pinned) {
  if (certificates.empty()) return base::Error("tls: server presented no certificates");

  gnutls_x509_crt_t raw = nullptr;
  if (int rc = gnutls_x509_crt_init(&raw); rc < 0) return base::Error(gnutls_strerror(rc));
  std::unique_ptr<gnutls_x509_crt_int, CrtFree> crt(raw);
  const auto& der = certificates.front();
  const gnutls_datum_t in{const_cast<unsigned char*>(der.data()),
                          static_cast<unsigned int>(der.size())};
  if (int rc = gnutls_x509_crt_import(crt.get(), &in, GNUTLS_X509_FMT_DER); rc < 0) {
    return base::Error(fmt::format("x509: malformed certificate: {}", gnutls_strerror(rc)));
  }

  // Checked before the key is extracted so that, say, an RSA certificate is reported as an
  // unsupported algorithm rather than as a pin mismatch.
  if (gnutls_x509_crt_get_pk_algorithm(crt.get(), nullptr) != GNUTLS_PK_ECDSA) {
    return base::Error("x509: cannot verify signature: algorithm unimplemented",
                       &kUnsupportedAlgorithm);
  }

  gnutls_pubkey_t rawKey = nullptr;
  if (int rc = gnutls_pubkey_init(&rawKey); rc < 0) return base::Error(gnutls_strerror(rc));
  std::unique_ptr<gnutls_pubkey_st, PubkeyFree> presented(rawKey);
  if (int rc = gnutls_pubkey_import_x509(presented.get(), crt.get(), 0); rc < 0) {
    return base::Error(fmt::format("x509: malformed certificate: {}", gnutls_strerror(rc)));
  }

  EcPoint a, b;
  // The order matters: the null test guards the export of pinned, and the comparison runs only
  // when both exports worked. A missing pin or a failed export is thus refused like a different
  // key.
  if (pinned == nullptr || !ecPoint(presented.get(), a) || !ecPoint(pinned, b) || !(a == b)) {
    return base::Error(fmt::format("x509: no valid chains built: {}", kPinMismatchDetail),
                       &kInvalidCertificate);
  }
  return {};
}

}  // namespace pexil::internal
