/*
 * Builds a self-signed client certificate byte by byte in DER and packs it with the keys into TLS
 * settings. The small encoders nest from the inside out, since a DER length precedes its contents
 * and must be known first. selfCertAt assembles the part to be signed, has GnuTLS sign exactly
 * those bytes, and wraps both in the outer sequence. PrepareTlsConfig takes the keys over, so a
 * certificate has to be made before its key is handed in.
 */
#include "tunnel/tls_identity.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include <fmt/format.h>

#include <initializer_list>

namespace tunnel {
namespace {

using Bytes = std::string;

// GnuTLS refuses serial number 0 when it builds a certificate, and the
// service expects exactly that serial, so the one fixed TBSCertificate
// structure is encoded here and only the signature comes from GnuTLS.
void putLength(Bytes& out, std::size_t n) {
  // Short form: below 128 the length is its own single byte.
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
    return;
  }
  char digits[sizeof(std::size_t)];
  int count = 0;
  // Collects base-256 digits lowest first, and the loop after it writes them highest first. For
  // 300 (0x12c) the digits are 2c, 01, so the output is 82 01 2c, where 82 says that two length
  // bytes follow.
  for (; n; n >>= 8) digits[count++] = static_cast<char>(n & 0xff);
  out.push_back(static_cast<char>(0x80 | count));
  while (count) out.push_back(digits[--count]);
}

Bytes tlv(unsigned char tag, std::string_view value) {
  Bytes out(1, static_cast<char>(tag));
  putLength(out, value.size());
  out.append(value);
  return out;
}

// The views may point at temporaries in the caller's expression; that works because the bytes are
// copied out before the expression ends.
Bytes cat(std::initializer_list<std::string_view> parts) {
  Bytes out;
  for (auto p : parts) out.append(p);
  return out;
}

// UTCTime through 2049, GeneralizedTime from 2050 (RFC 5280 4.1.2.5).
Bytes derTime(std::chrono::sys_seconds t) {
  using namespace std::chrono;
  // Splits the time into a calendar date and a time of day, both in UTC, as the closing Z states.
  const auto day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss hms(t - day);
  const int y = static_cast<int>(ymd.year());
  const auto rest = fmt::format("{:02}{:02}{:02}{:02}{:02}Z", static_cast<unsigned>(ymd.month()),
                                static_cast<unsigned>(ymd.day()), hms.hours().count(),
                                hms.minutes().count(), hms.seconds().count());
  // The tag and the year's width change together: 1 March 2035, 00:00:05 becomes 350301000005Z
  // under 0x17, while the same moment in 2050 becomes 20500301000005Z under 0x18.
  if (y < 2050) return tlv(0x17, fmt::format("{:02}{}", y % 100, rest));
  return tlv(0x18, fmt::format("{:04}{}", y, rest));
}

// now + 10 calendar years; 29 February rolls over to 1 March.
std::chrono::sys_seconds tenYearsLater(std::chrono::sys_seconds t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day later = year_month_day(day) + years(10);
  // Adding years leaves the day alone, so 2024-02-29 gives the nonexistent 2034-02-29. sys_days
  // counts 28 days on from 1 February, which is 1 March; the time of day is then put back.
  return sys_days(later) + (t - day);
}

base::Error gnutlsError(std::string_view what, int code) {
  return base::Error(fmt::format("{}: {}", what, gnutls_strerror(code)));
}

// Derives the public half from the private key and returns it as DER, ready to be embedded
// unchanged.
base::Result<Bytes> subjectPublicKeyInfo(gnutls_privkey_t key) {
  gnutls_pubkey_t pub = nullptr;
  if (int rc = gnutls_pubkey_init(&pub); rc < 0) return gnutlsError("public key", rc);
  Bytes out;
  gnutls_datum_t der{};
  int rc = gnutls_pubkey_import_privkey(pub, key, 0, 0);
  if (rc >= 0) rc = gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &der);
  // Released before the error check so that both outcomes free the handle; the exported DER is a
  // separate buffer, freed once copied.
  gnutls_pubkey_deinit(pub);
  if (rc < 0) return gnutlsError("public key", rc);
  out.assign(reinterpret_cast<const char*>(der.data), der.size);
  gnutls_free(der.data);
  return out;
}

}  // namespace

base::Result<std::vector<std::string>> selfCertAt(gnutls_privkey_st* privateKey,
                                                  std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  if (privateKey == nullptr) return base::Error("x509: no private key");
  // Certificate times carry whole seconds, so the fraction is dropped first.
  const auto nowSeconds = floor<seconds>(now);
  const auto notBefore = nowSeconds - hours(1);
  const auto notAfter = tenYearsLater(nowSeconds);

  auto spki = subjectPublicKeyInfo(privateKey);
  if (!spki) return spki.error();

  // ecdsa-with-SHA256 (1.2.840.10045.4.3.2), without parameters.
  const Bytes signatureAlgorithm = tlv(0x30, tlv(0x06, "\x2a\x86\x48\xce\x3d\x04\x03\x02"));
  // The explicit size keeps the zero byte, at which a plain C string would end. The result is an
  // empty sequence.
  const Bytes emptyName("\x30\x00", 2);
  const Bytes tbs = tlv(0x30, cat({
                                  tlv(0xa0, Bytes("\x02\x01\x02", 3)),  // version v3
                                  Bytes("\x02\x01\x00", 3),             // serial number 0
                                  signatureAlgorithm,
                                  emptyName,  // issuer
                                  tlv(0x30, cat({derTime(notBefore), derTime(notAfter)})),
                                  emptyName,  // subject
                                  *spki,
                              }));

  const gnutls_datum_t toSign{reinterpret_cast<unsigned char*>(const_cast<char*>(tbs.data())),
                              static_cast<unsigned int>(tbs.size())};
  gnutls_datum_t signature{};
  // GnuTLS hashes the bytes itself. The digest has to match the algorithm identifier above, which
  // also presumes an EC key.
  if (int rc = gnutls_privkey_sign_data(privateKey, GNUTLS_DIG_SHA256, 0, &toSign, &signature);
      rc < 0) {
    return gnutlsError("x509: signing certificate", rc);
  }
  // BIT STRING: no unused bits, then the DER ECDSA-Sig-Value.
  Bytes bits(1, '\0');
  bits.append(reinterpret_cast<const char*>(signature.data), signature.size);
  gnutls_free(signature.data);

  // The algorithm identifier appears again outside the signed part, and X.509 requires the two to
  // be equal.
  return std::vector<std::string>{tlv(0x30, cat({tbs, signatureAlgorithm, tlv(0x03, bits)}))};
}

base::Result<std::vector<std::string>> selfCert(gnutls_privkey_st* privateKey) {
  return selfCertAt(privateKey, std::chrono::system_clock::now());
}

pexil::internal::TlsConfig PrepareTlsConfig(pexil::config::PrivateKey privateKey,
                                            pexil::config::PublicKey pinnedKey,
                                            std::vector<std::string> certificateChain,
                                            std::string serverName) {
  pexil::internal::TlsConfig c;
  c.certificateChain = std::move(certificateChain);
  c.privateKey = std::shared_ptr<gnutls_privkey_st>(std::move(privateKey));
  c.serverName = std::move(serverName);
  c.alpn = {"h3"};
  c.pinnedKey = std::shared_ptr<gnutls_pubkey_st>(std::move(pinnedKey));
  return c;
}

}  // namespace tunnel
