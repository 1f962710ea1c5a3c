/*
 * Builds the server's TLS credentials and decides which client keys are taken. load() reads or
 * creates the private key, signs a fresh certificate with it, and keeps the credentials and the
 * public key as PEM; a named device key is stored as DER. Server sessions borrow the credentials,
 * and acceptsClient() compares the key in a client's certificate with the stored DER. load() must
 * succeed before either is used.
 */
#include "tls_identity.h"

#include <fcntl.h>
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>

namespace peer {
namespace {

std::string tlsError(const std::string& what, int rc) {
  return what + ": " + gnutls_strerror(rc);
}

// False means the file could not be opened, and out is then unchanged. An empty file gives true
// and an empty string.
bool readFile(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

// Borrows the string's bytes without copying, so s must outlive the datum and stay unchanged.
gnutls_datum_t datum(const std::string& s) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
          static_cast<unsigned>(s.size())};
}

// The service keeps its key across restarts because clients pin it.
int loadOrMakeKey(gnutls_x509_privkey_t key, const std::string& path, std::string& error) {
  std::string pem;
  // Any failure to open leads to making a key, not just a missing file. If the file does exist,
  // O_EXCL below makes the call fail instead of replacing a key that clients have pinned.
  if (readFile(path, pem)) {
    gnutls_datum_t d = datum(pem);
    int rc = gnutls_x509_privkey_import2(key, &d, GNUTLS_X509_FMT_PEM, nullptr, 0);
    if (rc < 0) error = tlsError(path, rc);
    return rc;
  }
  int rc = gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                        GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rc < 0) return error = tlsError("generating the key", rc), rc;
  gnutls_datum_t out{};
  rc =
      gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &out);
  if (rc < 0) return error = tlsError("exporting the key", rc), rc;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && write(fd, out.data, out.size) == static_cast<ssize_t>(out.size);
  // Closes even after a failed write, and an error from close() counts as a failure too. A short
  // write has already set ok to false.
  if (fd >= 0) ok = close(fd) == 0 && ok;
  gnutls_free(out.data);
  if (!ok) return error = "cannot write " + path + ": " + std::strerror(errno), -1;
  return 0;
}

int makeCertificate(gnutls_x509_crt_t crt, gnutls_x509_privkey_t key) {
  unsigned char serial[8];
  int rc = gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
  // DER integers are signed, so a set top bit would read as negative. For example 0x80 becomes
  // 0x01 and 0xff becomes 0x7f.
  serial[0] = static_cast<unsigned char>((serial[0] & 0x7f) | 0x01);  // positive, not zero
  const std::time_t now = std::time(nullptr);
  if (rc >= 0) rc = gnutls_x509_crt_set_version(crt, 3);
  if (rc >= 0) rc = gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
  if (rc >= 0) rc = gnutls_x509_crt_set_dn(crt, "CN=masque.test", nullptr);
  if (rc >= 0) rc = gnutls_x509_crt_set_issuer_dn(crt, "CN=masque.test", nullptr);
  // Valid from an hour ago, which allows for a client clock that runs behind, until a day after
  // load(). Pinning holds across restarts because the key stays the same while the certificate
  // changes.
  if (rc >= 0) rc = gnutls_x509_crt_set_activation_time(crt, now - 3600);
  if (rc >= 0) rc = gnutls_x509_crt_set_expiration_time(crt, now + 86400);
  if (rc >= 0) rc = gnutls_x509_crt_set_key(crt, key);
  // Signing comes last because the signature covers the fields set above. Passing crt as its own
  // issuer makes it self-signed.
  if (rc >= 0) rc = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
  return rc;
}

// SubjectPublicKeyInfo (DER) of a public key, or empty.
std::vector<std::uint8_t> spkiDer(gnutls_pubkey_t pub) {
  gnutls_datum_t out{};
  if (gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &out) < 0) return {};
  std::vector<std::uint8_t> der(out.data, out.data + out.size);
  gnutls_free(out.data);
  return der;
}

}  // namespace

TlsIdentity::~TlsIdentity() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

// rc carries the first failure past the remaining steps to the shared cleanup. Helpers that set
// error themselves keep their message; other failures get the general one.
bool TlsIdentity::load(const std::string& keyFile, const std::string& deviceKeyFile,
                       std::string& error) {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  gnutls_pubkey_t pub = nullptr;
  gnutls_datum_t pem{};
  int rc = gnutls_x509_privkey_init(&key);
  if (rc >= 0) rc = loadOrMakeKey(key, keyFile, error);
  if (rc >= 0 && (rc = gnutls_x509_crt_init(&crt)) >= 0) {
    rc = makeCertificate(crt, key);
    if (rc < 0) error = tlsError("making the certificate", rc);
  }
  if (rc >= 0) rc = gnutls_certificate_allocate_credentials(&cred_);
  if (rc >= 0) rc = gnutls_certificate_set_x509_key(cred_, &crt, 1, key);
  if (rc >= 0) rc = gnutls_pubkey_init(&pub);
  if (rc >= 0) rc = gnutls_pubkey_import_x509(pub, crt, 0);
  if (rc >= 0) rc = gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_PEM, &pem);
  if (rc >= 0) {
    publicPem_.assign(reinterpret_cast<char*>(pem.data), pem.size);
    gnutls_free(pem.data);
  } else if (error.empty()) {
    error = tlsError("the server identity", rc);
  }
  // Runs on success as well: the credentials hold their own copies of the certificate and key.
  if (pub) gnutls_pubkey_deinit(pub);
  if (crt) gnutls_x509_crt_deinit(crt);
  if (key) gnutls_x509_privkey_deinit(key);
  if (rc < 0) return false;

  // Leaves deviceSpki_ empty, which acceptsClient() takes to mean any client key.
  if (deviceKeyFile.empty()) return true;
  std::string devicePem;
  if (!readFile(deviceKeyFile, devicePem)) return error = "cannot read " + deviceKeyFile, false;
  gnutls_pubkey_t device = nullptr;
  gnutls_datum_t d = datum(devicePem);
  rc = gnutls_pubkey_init(&device);
  if (rc >= 0) rc = gnutls_pubkey_import(device, &d, GNUTLS_X509_FMT_PEM);
  if (rc >= 0) deviceSpki_ = spkiDer(device);
  if (device) gnutls_pubkey_deinit(device);
  // An empty result must fail here, or acceptsClient() would read it as no restriction at all.
  if (rc < 0 || deviceSpki_.empty()) return error = tlsError(deviceKeyFile, rc), false;
  return true;
}

bool TlsIdentity::acceptsClient(gnutls_session_t session) const {
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (!certs || count == 0) return false;  // one is always required
  if (deviceSpki_.empty()) return true;
  gnutls_pubkey_t pub = nullptr;
  bool same = false;
  if (gnutls_pubkey_init(&pub) >= 0) {
    // The first certificate is the client's own. Only its key is compared, not its name, dates or
    // issuer, and DER gives equal keys equal bytes. A failed step leaves same false, which refuses
    // the client.
    if (gnutls_pubkey_import_x509_raw(pub, &certs[0], GNUTLS_X509_FMT_DER, 0) >= 0) {
      same = spkiDer(pub) == deviceSpki_;
    }
    gnutls_pubkey_deinit(pub);
  }
  return same;
}

}  // namespace peer
