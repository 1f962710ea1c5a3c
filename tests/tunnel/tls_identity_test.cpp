/*
 * Makes throwaway keys, builds self-signed certificates from them, and reads the DER back through
 * GnuTLS to compare it field by field. parse, tbsOf and spkiOf turn certificates and keys into
 * comparable forms: a handle, the signed bytes and an encoded public key. The last two tests pass
 * a certificate, its private key and the peer's public key to PrepareTlsConfig, then inspect the
 * config or open a tunnel with it. Both make the chain first, because the private key is moved
 * into the config.
 */
#include "tunnel/tls_identity.h"

#include "pexil/internal/maintain/connect_tunnel.h"
#include "pexil/internal/masque_fixture.h"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>

#include <gtest/gtest.h>

#include <chrono>

namespace tunnel {
namespace {

using namespace masquetest;
using namespace std::chrono;

struct CrtFree {
  void operator()(gnutls_x509_crt_int* c) const { gnutls_x509_crt_deinit(c); }
};
using Crt = std::unique_ptr<gnutls_x509_crt_int, CrtFree>;

// The raw handle goes to its owner before the import, so every later way out of the function frees
// it.
Crt parse(const std::string& der) {
  gnutls_x509_crt_t c = nullptr;
  check(gnutls_x509_crt_init(&c), "crt");
  Crt crt(c);
  const gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(der.data())),
                          static_cast<unsigned>(der.size())};
  check(gnutls_x509_crt_import(crt.get(), &in, GNUTLS_X509_FMT_DER), "import");
  return crt;
}

// The TBSCertificate, the first element of the certificate's SEQUENCE.
std::string tbsOf(const std::string& der) {
  // Reads a DER length at i and leaves i on the first content byte. Below 0x80 the byte is the
  // length itself; otherwise its low seven bits count the length bytes that follow, high byte
  // first. 82 01 2C gives two bytes and 0x01 << 8 | 0x2C = 300.
  auto lengthAt = [&](std::size_t& i) {
    std::size_t n = static_cast<unsigned char>(der[i++]);
    if (n & 0x80) {
      std::size_t bytes = n & 0x7f;
      n = 0;
      while (bytes--) n = n << 8 | static_cast<unsigned char>(der[i++]);
    }
    return n;
  };
  // Index 0 is the outer SEQUENCE tag, so reading starts at its length.
  std::size_t i = 1;
  lengthAt(i);  // the certificate's own length
  const std::size_t start = i;
  ++i;
  const std::size_t n = lengthAt(i);
  // The signature covers the element's tag and length too, so the cut begins at start. With start
  // 4 and a header 30 81 C8, i ends at 7 and n is 200, which gives 7 + 200 - 4 = 203 bytes.
  return der.substr(start, i + n - start);
}

// Two handles can hold the same key, so keys are compared by their DER encoding. GnuTLS allocates
// the export buffer; it is copied before being freed.
std::string spkiOf(gnutls_pubkey_t key) {
  gnutls_datum_t d{};
  check(gnutls_pubkey_export2(key, GNUTLS_X509_FMT_DER, &d), "export");
  std::string out(reinterpret_cast<const char*>(d.data), d.size);
  gnutls_free(d.data);
  return out;
}

sys_seconds at(int y, unsigned m, unsigned d, int hour) {
  return sys_days(year(y) / month(m) / day(d)) + hours(hour);
}

TEST(SelfCert, CarriesExactlyTheFieldsTheServiceExpects) {
  auto device = newKey();
  auto key = privateKeyOf(device.get());
  // Certificate times have whole seconds. Without the rounding down, a certificate made within the
  // same second could seem to start too early.
  const auto before = floor<seconds>(system_clock::now());
  auto chain = selfCert(key.get());
  const auto after = floor<seconds>(system_clock::now());
  ASSERT_TRUE(chain.ok()) << chain.error().message();
  ASSERT_EQ(chain->size(), 1u);
  const std::string& der = chain->front();
  auto crt = parse(der);

  EXPECT_EQ(gnutls_x509_crt_get_version(crt.get()), 3);
  unsigned char serial[32];
  std::size_t serialSize = sizeof serial;
  ASSERT_EQ(gnutls_x509_crt_get_serial(crt.get(), serial, &serialSize), 0);
  // The count and character are given separately because a "\0" literal would make an empty
  // string.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(serial), serialSize), std::string(1, '\0'));

  gnutls_datum_t name{};
  ASSERT_EQ(gnutls_x509_crt_get_raw_dn(crt.get(), &name), 0);
  // 30 00 is a SEQUENCE of length zero, a name without any parts. The explicit 2 keeps the NUL
  // byte in the expected string.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(name.data), name.size), std::string("\x30\x00", 2));
  gnutls_free(name.data);
  ASSERT_EQ(gnutls_x509_crt_get_raw_issuer_dn(crt.get(), &name), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(name.data), name.size), std::string("\x30\x00", 2));
  gnutls_free(name.data);

  char oid[128];
  std::size_t oidSize = sizeof oid;
  unsigned critical = 0;
  // Index 0 asks for the first extension; a negative result means there is none.
  EXPECT_LT(gnutls_x509_crt_get_extension_info(crt.get(), 0, oid, &oidSize, &critical), 0)
      << "the certificate has an extension";

  const auto notBefore = seconds(gnutls_x509_crt_get_activation_time(crt.get()));
  const auto notAfter = seconds(gnutls_x509_crt_get_expiration_time(crt.get()));
  EXPECT_GE(notBefore, before.time_since_epoch() - hours(1));
  EXPECT_LE(notBefore, after.time_since_epoch() - hours(1));
  const auto start = sys_seconds(notBefore) + hours(1);
  const auto startDay = floor<days>(start);
  // Adding the years to the calendar date matters: years(10) as a plain duration is ten average
  // years and would miss the same date and hour. The time of day is split off first and put back
  // after.
  const sys_seconds tenYears = sys_days(year_month_day(startDay) + years(10)) + (start - startDay);
  EXPECT_EQ(sys_seconds(notAfter), tenYears);

  EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(crt.get()), GNUTLS_SIGN_ECDSA_SHA256);

  auto devicePublic = publicKeyOf(device.get());
  gnutls_pubkey_t certKey = nullptr;
  check(gnutls_pubkey_init(&certKey), "pubkey");
  pexil::config::PublicKey certPublic(certKey);
  check(gnutls_pubkey_import_x509(certKey, crt.get(), 0), "cert key");
  EXPECT_EQ(spkiOf(certKey), spkiOf(devicePublic.get()));

  // The signature over the TBSCertificate verifies with the device key.
  const std::string tbs = tbsOf(der);
  char sig[256];
  std::size_t sigSize = sizeof sig;
  ASSERT_EQ(gnutls_x509_crt_get_signature(crt.get(), sig, &sigSize), 0);
  const gnutls_datum_t data{reinterpret_cast<unsigned char*>(const_cast<char*>(tbs.data())),
                            static_cast<unsigned>(tbs.size())};
  const gnutls_datum_t signature{reinterpret_cast<unsigned char*>(sig),
                                 static_cast<unsigned>(sigSize)};
  // Success is any non-negative result, so this is not a comparison with zero.
  EXPECT_GE(gnutls_pubkey_verify_data2(devicePublic.get(), GNUTLS_SIGN_ECDSA_SHA256, 0, &data,
                                       &signature),
            0);
}

TEST(SelfCert, ValidityIsTenCalendarYears) {
  auto device = newKey();
  auto key = privateKeyOf(device.get());
  struct Case {
    const char* name;
    sys_seconds now;
    sys_seconds notBefore;
    sys_seconds notAfter;
  };
  // The start is an hour before now, but the ten years count from now itself. 29 February 2034
  // does not exist, so that end becomes 1 March; midnight on 1 January 2026 starts at 23:00 the
  // day before.
  const Case cases[] = {
      {"an ordinary day", at(2025, 6, 1, 12), at(2025, 6, 1, 11), at(2035, 6, 1, 12)},
      {"29 February rolls over", at(2024, 2, 29, 12), at(2024, 2, 29, 11), at(2034, 3, 1, 12)},
      {"just after midnight", at(2026, 1, 1, 0), at(2025, 12, 31, 23), at(2036, 1, 1, 0)},
      // From 2050 on X.509 writes GeneralizedTime; it must read back the same.
      {"ending after 2049", at(2041, 3, 15, 8), at(2041, 3, 15, 7), at(2051, 3, 15, 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chain = selfCertAt(key.get(), c.now);
    ASSERT_TRUE(chain.ok());
    auto crt = parse(chain->front());
    EXPECT_EQ(gnutls_x509_crt_get_activation_time(crt.get()),
              c.notBefore.time_since_epoch().count());
    EXPECT_EQ(gnutls_x509_crt_get_expiration_time(crt.get()),
              c.notAfter.time_since_epoch().count());
  }
}

TEST(SelfCert, NewCertificateEachTimeSameKey) {
  auto device = newKey();
  auto key = privateKeyOf(device.get());
  auto first = selfCertAt(key.get(), system_clock::now());
  // The two hours shift the validity, so the certificates differ whatever the signature bytes are.
  auto second = selfCertAt(key.get(), system_clock::now() + hours(2));
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first->front(), second->front());
  gnutls_pubkey_t a = nullptr, b = nullptr;
  check(gnutls_pubkey_init(&a), "a");
  check(gnutls_pubkey_init(&b), "b");
  pexil::config::PublicKey keepA(a), keepB(b);
  // The temporary certificate lives until the end of the full expression, long enough for the
  // import to finish.
  check(gnutls_pubkey_import_x509(a, parse(first->front()).get(), 0), "a");
  check(gnutls_pubkey_import_x509(b, parse(second->front()).get(), 0), "b");
  EXPECT_EQ(spkiOf(a), spkiOf(b));
}

TEST(PrepareTlsConfig, PinsTheEndpointAndOffersH3) {
  auto device = newKey();
  auto endpoint = newKey();
  auto key = privateKeyOf(device.get());
  auto chain = selfCert(key.get());
  ASSERT_TRUE(chain.ok());
  const auto pinSpki = spkiOf(publicKeyOf(endpoint.get()).get());
  auto c = PrepareTlsConfig(std::move(key), publicKeyOf(endpoint.get()), *chain,
                            "consumer-masque.example");
  EXPECT_EQ(c.alpn, std::vector<std::string>{"h3"});
  EXPECT_EQ(c.serverName, "consumer-masque.example");
  EXPECT_EQ(c.certificateChain, *chain);
  ASSERT_TRUE(c.privateKey && c.pinnedKey);
  EXPECT_EQ(spkiOf(c.pinnedKey.get()), pinSpki);
  EXPECT_TRUE(c.trustFile.empty());
}

// The identity as the tunnel builds it, against the independent service:
// OpenSSL takes the serial-0, empty-name certificate and checks its key, and
// the pin holds.
TEST(PrepareTlsConfig, OpensTheTunnelWithTheService) {
  auto device = newKey();
  // Each side is given the other's public key: the service gets the device's here, and the config
  // below pins the service's.
  MasqueService service({}, publicKeyPem(device.get()));
  auto key = privateKeyOf(device.get());
  auto chain = selfCert(key.get());
  ASSERT_TRUE(chain.ok());
  const auto tls = PrepareTlsConfig(std::move(key), publicKeyFromPem(service.serverKeyPem), *chain,
                                    "masque.test");
  const std::optional endpoint = tcpEndpoint(service.port);
  const Bytes packet = icmpEcho(1, 1, Bytes(32, 7));
  runAsync([&]() -> asio::awaitable<void> {
    auto connect = pexil::internal::ConnectTunnel(tls, pexil::internal::QuicSettings{},
                                                  "https://masque.test", endpoint, true);
    pexil::internal::ConnectResult r = co_await std::move(connect);
    CO_ASSERT_TRUE(r.ipConn != nullptr);
    EXPECT_EQ(r.statusText, "200 OK");
    Bytes buffer = withPrefix(packet);
    // The size is that of the packet alone, without what withPrefix added to the buffer.
    auto w = co_await r.ipConn->WritePacket(buffer, packet.size());
    CO_ASSERT_TRUE(w.ok());
    auto back = co_await r.ipConn->ReadPacket();
    CO_ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->size(), packet.size());
    r.ipConn->Close();
  });
}

}  // namespace
}  // namespace tunnel
