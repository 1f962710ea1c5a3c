// Links every cross-built Windows library statically and uses each one for
// real (hashes, signatures, a key pair, an HTTP/2 preface, a QPACK round
// trip, a PNG in memory), so a library that is missing, half linked or built
// without a feature the program needs fails here rather than in the program.
// tests/windows/run-deps-check builds it and runs it under Wine.
#include <curl/curl.h>
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <nettle/eddsa.h>
#include <nettle/sha2.h>
#include <nghttp2/nghttp2.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// check() alone changes these two counters; main() turns them into the exit code.
int passed = 0;
int failed = 0;

// The detail is printed on success as well, so the log also records versions and sizes for the
// checks that pass.
void check(bool ok, const char* what, const std::string& detail = {}) {
  std::printf("%s %s%s%s\n", ok ? "ok  " : "FAIL", what, detail.empty() ? "" : ": ",
              detail.c_str());
  (ok ? passed : failed)++;
}

// Lower-case digits, high half first, to match the expected literals by plain string comparison.
std::string hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// Takes two digits at a time, so "8394" gives 0x83, 0x94; a single digit left at the end is
// dropped.
std::vector<uint8_t> unhex(const char* s) {
  std::vector<uint8_t> out;
  for (; s[0] && s[1]; s += 2) {
    unsigned v;
    std::sscanf(s, "%2x", &v);
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

// The version a library reports must be the pinned one: another copy of the
// library (a stray header or archive) would show here.
void check_version(const char* what, const char* got, const char* want) {
  // The null test comes before each strcmp, so a library that reports no version is a failed check
  // and not a crash.
  check(got && std::strcmp(got, want) == 0, what,
        std::string(got ? got : "(null)") +
            (got && std::strcmp(got, want) == 0 ? "" : ", want " + std::string(want)));
}

// Shared by the nettle and GnuTLS checks, which must both arrive at this digest.
const char abc_sha256[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

void check_nettle() {
  sha256_ctx ctx;
  sha256_init(&ctx);
  // This nettle call takes the length before the data.
  sha256_update(&ctx, 3, reinterpret_cast<const uint8_t*>("abc"));
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  check(hex(digest, sizeof digest) == abc_sha256, "nettle SHA-256(\"abc\")",
        hex(digest, sizeof digest));

  // RFC 8032 7.1, test 1: hogweed's curve arithmetic on mini-gmp.
  auto secret = unhex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f");
  uint8_t pub[ED25519_KEY_SIZE];
  ed25519_sha512_public_key(pub, secret.data());
  check(hex(pub, sizeof pub) == "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
        "nettle Ed25519 public key (RFC 8032 test 1)", hex(pub, sizeof pub));
  uint8_t sig[ED25519_SIGNATURE_SIZE];
  // Test 1 signs the empty message, hence length 0 and a null pointer. The signing call needs the
  // public key as well as the secret one.
  ed25519_sha512_sign(pub, secret.data(), 0, nullptr, sig);
  check(hex(sig, sizeof sig) ==
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
            "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b",
        "nettle Ed25519 signature (RFC 8032 test 1)");
  check(ed25519_sha512_verify(pub, 0, nullptr, sig) == 1, "nettle Ed25519 verify");
  // Flips one bit. A verifier that accepted everything would pass the check before this, but not
  // the next one.
  sig[0] ^= 1;
  check(ed25519_sha512_verify(pub, 0, nullptr, sig) == 0,
        "nettle Ed25519 rejects a changed signature");
}

void check_gnutls() {
  check(gnutls_global_init() == 0, "gnutls_global_init");
  // Given null, the call just returns the library's version, which must be equal to the pinned
  // one. Given a version, as on the next line, it returns null when the library is older than
  // that.
  check_version("gnutls_check_version", gnutls_check_version(nullptr), EXPECT_GNUTLS);
  check(gnutls_check_version(EXPECT_GNUTLS) != nullptr, "gnutls_check_version(" EXPECT_GNUTLS ")");

  uint8_t digest[32];
  check(gnutls_hash_fast(GNUTLS_DIG_SHA256, "abc", 3, digest) == 0 && hex(digest, 32) == abc_sha256,
        "gnutls SHA-256(\"abc\")");

  // A P-256 key as the device key is made: the system's random generator,
  // then a signature that must verify and must fail once changed.
  gnutls_privkey_t key = nullptr;
  gnutls_pubkey_t pub = nullptr;
  // From here rc carries the first error: each later step runs only while it is 0, so one failure
  // also fails the checks that depend on it. Both handles start as null so that the cleanup can
  // tell which ones were made.
  int rc = gnutls_privkey_init(&key);
  // The size argument of the generate call doesn't hold a bit count here: GNUTLS_CURVE_TO_BITS
  // packs the chosen curve into it.
  if (rc == 0)
    rc = gnutls_privkey_generate(key, GNUTLS_PK_ECDSA,
                                 GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  check(rc == 0, "gnutls P-256 key generation", rc ? gnutls_strerror(rc) : "");
  if (rc == 0) rc = gnutls_pubkey_init(&pub);
  if (rc == 0) rc = gnutls_pubkey_import_privkey(pub, key, 0, 0);
  // The 9 is the length of "tessaline" without its terminator. The cast is there because
  // gnutls_datum_t has no const pointer; the data is only read.
  const gnutls_datum_t data{reinterpret_cast<unsigned char*>(const_cast<char*>("tessaline")), 9};
  gnutls_datum_t sig{};
  if (rc == 0) rc = gnutls_privkey_sign_data(key, GNUTLS_DIG_SHA256, 0, &data, &sig);
  check(rc == 0, "gnutls ECDSA P-256 signature", rc ? gnutls_strerror(rc) : "");
  if (rc == 0) {
    // Success is any value from 0 up, and errors are negative, so a comparison with 0 alone would
    // be too strict.
    check(gnutls_pubkey_verify_data2(pub, GNUTLS_SIGN_ECDSA_SHA256, 0, &data, &sig) >= 0,
          "gnutls ECDSA P-256 verify");
    // Whether the flipped bit lands in one of the signature's numbers or in the DER framing around
    // them, verification must return a negative value.
    sig.data[sig.size / 2] ^= 1;
    check(gnutls_pubkey_verify_data2(pub, GNUTLS_SIGN_ECDSA_SHA256, 0, &data, &sig) < 0,
          "gnutls ECDSA P-256 rejects a changed signature");
    // gnutls_free is a variable the header declares dllimport on Windows:
    // this is the call that fails to link when a static build cannot
    // resolve it.
    gnutls_free(sig.data);
  }
  gnutls_datum_t der{};
  // If an earlier step left pub null, the export is skipped and counted as failed. A P-256 key in
  // this form is 91 bytes: 26 of DER headers and identifiers, then a 65-byte uncompressed point.
  rc = pub ? gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &der) : -1;
  check(rc == 0 && der.size == 91, "gnutls SubjectPublicKeyInfo export",
        std::to_string(der.size) + " bytes");
  if (rc == 0) gnutls_free(der.data);
  if (pub) gnutls_pubkey_deinit(pub);
  if (key) gnutls_privkey_deinit(key);

  // The trust store curl relies on: GnuTLS reads Windows' own store.
  gnutls_certificate_credentials_t cred;
  rc = gnutls_certificate_allocate_credentials(&cred);
  if (rc == 0) {
    // Returns the number of certificates loaded, or a negative error. An empty store gives 0 and
    // still passes; the count is printed for the reader.
    int n = gnutls_certificate_set_x509_system_trust(cred);
    check(n >= 0, "gnutls Windows system trust store",
          n >= 0 ? std::to_string(n) + " certificates" : gnutls_strerror(n));
    gnutls_certificate_free_credentials(cred);
  } else {
    check(false, "gnutls credentials", gnutls_strerror(rc));
  }
}

void check_curl() {
  // Has to come before the easy handle below; main() calls the matching cleanup after the last
  // check.
  check(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK, "curl_global_init");
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  check_version("curl_version_info", info->version, EXPECT_CURL);
  std::string ssl = info->ssl_version ? info->ssl_version : "";
  // rfind with position 0 is a prefix test: the string must begin with GnuTLS, so another back end
  // named first fails.
  check(ssl.rfind("GnuTLS/", 0) == 0, "curl TLS back end", ssl);
  // The version string is tested for null before it is compared. Requiring the pinned nghttp2
  // version shows that curl was linked with the same nghttp2 that check_nghttp2 tests.
  check((info->features & CURL_VERSION_HTTP2) && info->nghttp2_version &&
            std::strcmp(info->nghttp2_version, EXPECT_NGHTTP2) == 0,
        "curl HTTP/2 through nghttp2", info->nghttp2_version ? info->nghttp2_version : "none");
  check((info->features & CURL_VERSION_LIBZ) != 0, "curl zlib",
        info->libz_version ? info->libz_version : "none");
  check((info->features & CURL_VERSION_IPV6) != 0, "curl IPv6");
  check((info->features & CURL_VERSION_ASYNCHDNS) != 0, "curl threaded resolver");
  std::string protocols;
  bool https = false, ftp = false;
  // The list ends with a null pointer. The check demands https and refuses ftp, and the whole list
  // is printed as its detail.
  for (const char* const* p = info->protocols; *p; p++) {
    protocols += std::string(protocols.empty() ? "" : " ") + *p;
    https |= std::strcmp(*p, "https") == 0;
    ftp |= std::strcmp(*p, "ftp") == 0;
  }
  check(https && !ftp, "curl protocols (http and https only)", protocols);
  CURL* easy = curl_easy_init();
  // Nothing is sent, since no transfer is started. Setting the HTTP version is the real test: a
  // curl built without HTTP/2 refuses this value.
  check(easy && curl_easy_setopt(easy, CURLOPT_URL, "https://example.invalid/") == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS) == CURLE_OK,
        "curl easy handle with HTTP/2 over TLS");
  curl_easy_cleanup(easy);
}

// Stands in for a socket: the user pointer is the std::string given when the session was made.
// Returning the full length tells nghttp2 that everything was taken; a smaller number would leave
// the rest to be sent again.
ssize_t nghttp2_collect(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
  static_cast<std::string*>(user)->append(reinterpret_cast<const char*>(data), length);
  return static_cast<ssize_t>(length);
}

void check_nghttp2() {
  check_version("nghttp2_version", nghttp2_version(0)->version_str, EXPECT_NGHTTP2);
  // A client session's first bytes: the connection preface and SETTINGS.
  nghttp2_session_callbacks* callbacks;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_send_callback(callbacks, nghttp2_collect);
  std::string out;
  nghttp2_session* session;
  int rc = nghttp2_session_client_new(&session, callbacks, &out);
  // The session keeps its own copy of the callbacks, so they can be freed before anything is sent.
  nghttp2_session_callbacks_del(callbacks);
  if (rc == 0) {
    // One setting is 6 bytes on the wire: 2 for its identifier and 4 for its value.
    nghttp2_settings_entry entry{NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1};
    rc = nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, &entry, 1);
    if (rc == 0) rc = nghttp2_session_send(session);
    nghttp2_session_del(session);
  }
  const std::string preface = NGHTTP2_CLIENT_MAGIC;
  // The SETTINGS frame header after the preface: length 6, type 4.
  check(rc == 0 && out.size() == preface.size() + 9 + 6 &&
            out.compare(0, preface.size(), preface) == 0 && out[preface.size() + 2] == 6 &&
            out[preface.size() + 3] == 4,
        "nghttp2 client preface and SETTINGS", std::to_string(out.size()) + " bytes");
}

void check_nghttp3() {
  check_version("nghttp3_version", nghttp3_version(0)->version_str, EXPECT_NGHTTP3);
  // QPACK, the part of nghttp3 the program uses: encode a header block and
  // decode it back.
  const nghttp3_mem* mem = nghttp3_mem_default();
  // Null until created, so the cleanup at the end can skip whatever a failed step never made.
  nghttp3_qpack_encoder* enc = nullptr;
  nghttp3_qpack_decoder* dec = nullptr;
  nghttp3_qpack_stream_context* sctx = nullptr;
  const char* fields[][2] = {
      {":method", "CONNECT"}, {":protocol", "connect-ip"}, {"cf-connect-proto", "cf-connect-ip"}};
  std::vector<nghttp3_nv> nva;
  for (auto& f : fields)
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(f[0])),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(f[1])), std::strlen(f[0]),
                   std::strlen(f[1]), NGHTTP3_NV_FLAG_NONE});
  nghttp3_buf pbuf, rbuf, ebuf;
  nghttp3_buf_init(&pbuf);
  nghttp3_buf_init(&rbuf);
  nghttp3_buf_init(&ebuf);
  std::string decoded;
  // A dynamic table capacity of 0 limits the encoder to the static table and literals. The header
  // block can then be decoded by itself, without the encoder stream in ebuf.
  int rc = nghttp3_qpack_encoder_new(&enc, 0, mem);
  if (rc == 0)
    rc = nghttp3_qpack_encoder_encode(enc, &pbuf, &rbuf, &ebuf, 0, nva.data(), nva.size());
  if (rc == 0) rc = nghttp3_qpack_decoder_new(&dec, 0, 0, mem);
  if (rc == 0) rc = nghttp3_qpack_stream_context_new(&sctx, 0, mem);
  if (rc == 0) {
    // The encoder fills two buffers: pbuf gets the section prefix and rbuf the field lines. The
    // decoder expects the prefix first, so they are joined in that order.
    std::vector<uint8_t> block(pbuf.pos, pbuf.last);
    block.insert(block.end(), rbuf.pos, rbuf.last);
    const uint8_t* p = block.data();
    size_t left = block.size();
    for (;;) {
      nghttp3_qpack_nv nv;
      uint8_t flags = 0;
      // Each call consumes some input and yields at most one header. The final 1 says that no more
      // input follows this block.
      nghttp3_ssize n = nghttp3_qpack_decoder_read_request(dec, sctx, &nv, &flags, p, left, 1);
      if (n < 0) {
        rc = static_cast<int>(n);
        break;
      }
      p += n;
      left -= static_cast<size_t>(n);
      // nv is filled in only when this flag is set. The name and value then arrive with a
      // reference that the caller owns, so both are copied into the string before being released.
      if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
        nghttp3_vec name = nghttp3_rcbuf_get_buf(nv.name), value = nghttp3_rcbuf_get_buf(nv.value);
        decoded += std::string(reinterpret_cast<char*>(name.base), name.len) + "=" +
                   std::string(reinterpret_cast<char*>(value.base), value.len) + ";";
        nghttp3_rcbuf_decref(nv.name);
        nghttp3_rcbuf_decref(nv.value);
      }
      if (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) break;
      if (n == 0 && !(flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT)) {
        rc = -1;  // no progress and not final: a stuck decoder
        break;
      }
    }
  }
  // The fields must come back complete and in the order they were encoded, pseudo-headers
  // included.
  check(
      rc == 0 && decoded == ":method=CONNECT;:protocol=connect-ip;cf-connect-proto=cf-connect-ip;",
      "nghttp3 QPACK round trip", decoded);
  if (sctx) nghttp3_qpack_stream_context_del(sctx);
  if (dec) nghttp3_qpack_decoder_del(dec);
  if (enc) nghttp3_qpack_encoder_del(enc);
  nghttp3_buf_free(&pbuf, mem);
  nghttp3_buf_free(&rbuf, mem);
  nghttp3_buf_free(&ebuf, mem);
}

void check_ngtcp2() {
  check_version("ngtcp2_version", ngtcp2_version(0)->version_str, EXPECT_NGTCP2);
  // The GnuTLS crypto library hooks QUIC's handshake into a GnuTLS session.
  gnutls_session_t session;
  // The session is released even if configuring it fails; rc keeps the result for the check.
  int rc =
      gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rc == 0) {
    rc = ngtcp2_crypto_gnutls_configure_client_session(session);
    gnutls_deinit(session);
  }
  check(rc == 0, "ngtcp2_crypto_gnutls_configure_client_session");
  // RFC 9001 A.1: the client's Initial secret for DCID 8394c8f03e515708,
  // through the crypto library's HKDF on GnuTLS.
  ngtcp2_crypto_md md;
  // ngtcp2 stores its digest as an untyped pointer, and its GnuTLS version expects the algorithm's
  // number in it, hence the cast.
  ngtcp2_crypto_md_init(&md, reinterpret_cast<void*>(GNUTLS_DIG_SHA256));
  // The fixed salt that QUIC version 1 uses for Initial packets.
  auto salt = unhex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a");
  auto dcid = unhex("8394c8f03e515708");
  // The client array is zeroed because it is printed as the detail even when the derivation fails
  // before filling it.
  uint8_t initial[32], client[32] = {};
  // The expand function adds the "tls13 " prefix itself, so only the bare label is given, 9
  // characters without the terminator.
  const char label[] = "client in";
  // The connection ID is the input secret and the salt comes last; swapping them would give a
  // different, wrong secret.
  rc = ngtcp2_crypto_hkdf_extract(initial, &md, dcid.data(), dcid.size(), salt.data(), salt.size());
  if (rc == 0)
    rc = ngtcp2_crypto_hkdf_expand_label(client, sizeof client, &md, initial, sizeof initial,
                                         reinterpret_cast<const uint8_t*>(label), sizeof label - 1);
  check(rc == 0 &&
            hex(client, 32) == "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea",
        "ngtcp2 QUIC client Initial secret (RFC 9001 A.1)", hex(client, 32));
}

// libpng hands over the file in many pieces, so each call appends to the vector registered by
// png_set_write_fn.
void png_collect(png_structp png, png_bytep data, size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// A 2x2 RGBA image written to memory, through zlib's deflate. Nothing that
// changes after setjmp is read after a longjmp.
bool write_png(std::vector<uint8_t>* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  // When libpng meets an error it jumps back here and setjmp returns nonzero, so any failure below
  // ends in this cleanup and false. If info is null, the || stops before setjmp, and only the png
  // structure is destroyed.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return false;
  }
  png_set_write_fn(png, out, png_collect, nullptr);
  png_set_IHDR(png, info, 2, 2, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Two pixels of four bytes each: opaque red, then blue at about half opacity.
  uint8_t row[8] = {255, 0, 0, 255, 0, 0, 255, 128};
  // Called twice because the header promised two rows; both have the same content.
  png_write_row(png, row);
  png_write_row(png, row);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

void check_png() {
  // libpng packs its version into one integer, major * 10000 + minor * 100 + release, so this is
  // compared as a number.
  check(png_access_version_number() == EXPECT_PNG_NUMBER, "png_access_version_number",
        std::to_string(png_access_version_number()));
  // Compares the linked zlib with the zlib header used for this build.
  check_version("zlibVersion", zlibVersion(), ZLIB_VERSION);
  std::vector<uint8_t> out;
  static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // The size test comes first, so that reading back from the end stays inside the data. A PNG ends
  // with a 12-byte IEND chunk of length, type and checksum, 4 bytes each, which puts the type 8 to
  // 4 bytes before the end.
  bool ok = write_png(&out) && out.size() > 20 && std::memcmp(out.data(), signature, 8) == 0 &&
            std::string(out.end() - 8, out.end() - 4) == "IEND";
  check(ok, "libpng writes a PNG", std::to_string(out.size()) + " bytes");
}

}  // namespace

int main() {
  check_nettle();
  check_gnutls();
  check_curl();
  check_nghttp2();
  check_nghttp3();
  check_ngtcp2();
  check_png();
  // curl is shut down before GnuTLS, which it uses for TLS.
  curl_global_cleanup();
  gnutls_global_deinit();
  std::printf("%d passed, %d failed\n", passed, failed);
  // Success also needs at least one passed check, so a run that tested nothing can't look like a
  // good one.
  return failed == 0 && passed > 0 ? 0 : 1;
}
