// Test support for the MASQUE connection: the stand-in processes (the Python
// HTTP/2 service, the GnuTLS alert server), a network namespace for the
// daemon side, keys and TLS settings, hand-built IP packets, and a small
// runner for coroutines.
#pragma once

#include "pexil/config/config.h"
#include "pexil/internal/tls/tls_config.h"
#include "pexil/internal/wire/ip_packet.h"
#include "support/files.h"
#include "support/fixture_process.h"
#include "support/temp_dir.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

// ASSERT_* cannot leave a coroutine; these record the failure and co_return.
#define CO_ASSERT_TRUE(cond)                    \
  do {                                          \
    if (!(cond)) {                              \
      ADD_FAILURE() << "Expected true: " #cond; \
      co_return;                                \
    }                                           \
  } while (0)
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))

namespace masquetest {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

inline std::string fixturesDir() {
  return (std::filesystem::path(__FILE__).parent_path() / "../../fixtures").lexically_normal();
}

inline bool isRoot() {
  return geteuid() == 0;
}

// ---- processes ------------------------------------------------------------

using testsupport::FixtureProcess;
using testsupport::TempDir;

// A network namespace made for one test and removed afterwards.
class Netns {
 public:
  Netns() {
    static int counter = 0;
    name_ = "tlmasque-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    if (std::system(("ip netns add " + name_).c_str()) != 0) {
      throw std::runtime_error("ip netns add failed");
    }
  }
  ~Netns() { std::system(("ip netns del " + name_ + " 2>/dev/null").c_str()); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// The HTTP/2 MASQUE stand-in, in echo mode unless extra options say more.
struct MasqueService {
  explicit MasqueService(std::vector<std::string> extra = {}, const std::string& deviceKeyPem = "")
      : record(dir.file("record.jsonl")) {
    std::vector<std::string> argv{"/usr/bin/python3", fixturesDir() + "/masque_h2.py", "--record",
                                  record};
    if (!deviceKeyPem.empty()) {
      testfiles::writeWhole(dir.file("device.pem"), deviceKeyPem);
      argv.insert(argv.end(), {"--device-key", dir.file("device.pem")});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    process = std::make_unique<FixtureProcess>(argv);
    port = process->readyInt("port");
    serverKeyPem = process->readyString("server_key");
    if (const auto* p = process->ready().if_contains("proxy_port"); p && !p->is_null()) {
      proxyPort = process->readyInt("proxy_port");
    }
    if (const auto* c = process->ready().if_contains("ca"); c && c->is_string()) {
      ca = std::string(c->get_string());
    }
  }

  std::string recorded() const { return testfiles::readWhole(record); }

  TempDir dir;
  std::string record;
  std::unique_ptr<FixtureProcess> process;
  int port = 0;
  int proxyPort = 0;
  std::string serverKeyPem;
  std::string ca;
};

// ---- keys and TLS settings ------------------------------------------------

inline void check(int rc, const char* what) {
  if (rc < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rc));
}

struct X509KeyFree {
  void operator()(gnutls_x509_privkey_int* k) const { gnutls_x509_privkey_deinit(k); }
};
using X509Key = std::unique_ptr<gnutls_x509_privkey_int, X509KeyFree>;

inline X509Key newKey(gnutls_pk_algorithm_t algo = GNUTLS_PK_ECDSA) {
  gnutls_x509_privkey_t k = nullptr;
  check(gnutls_x509_privkey_init(&k), "key");
  X509Key key(k);
  const unsigned bits =
      algo == GNUTLS_PK_ECDSA ? GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1) : 2048;
  check(gnutls_x509_privkey_generate(key.get(), algo, bits, 0), "generate");
  return key;
}

// The abstract form the device configuration hands out.
inline pexil::config::PrivateKey privateKeyOf(gnutls_x509_privkey_t x509) {
  gnutls_x509_privkey_t copy = nullptr;
  check(gnutls_x509_privkey_init(&copy), "key");
  check(gnutls_x509_privkey_cpy(copy, x509), "copy");
  gnutls_privkey_t key = nullptr;
  check(gnutls_privkey_init(&key), "privkey");
  check(gnutls_privkey_import_x509(key, copy, GNUTLS_PRIVKEY_IMPORT_AUTO_RELEASE), "import");
  return pexil::config::PrivateKey(key);
}

inline pexil::config::PublicKey publicKeyOf(gnutls_x509_privkey_t x509) {
  auto priv = privateKeyOf(x509);
  gnutls_pubkey_t pub = nullptr;
  check(gnutls_pubkey_init(&pub), "pubkey");
  check(gnutls_pubkey_import_privkey(pub, priv.get(), 0, 0), "public half");
  return pexil::config::PublicKey(pub);
}

inline pexil::config::PublicKey publicKeyFromPem(const std::string& pem) {
  gnutls_pubkey_t pub = nullptr;
  check(gnutls_pubkey_init(&pub), "pubkey");
  const gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                          static_cast<unsigned>(pem.size())};
  check(gnutls_pubkey_import(pub, &in, GNUTLS_X509_FMT_PEM), "import pem");
  return pexil::config::PublicKey(pub);
}

inline std::string publicKeyPem(gnutls_x509_privkey_t x509) {
  auto pub = publicKeyOf(x509);
  gnutls_datum_t out{};
  check(gnutls_pubkey_export2(pub.get(), GNUTLS_X509_FMT_PEM, &out), "export");
  std::string pem(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  return pem;
}

struct CertOptions {
  std::string commonName = "test";
  std::time_t notBefore = std::time(nullptr) - 3600;
  std::time_t notAfter = std::time(nullptr) + 86400;
};

// A self-signed certificate for key (DER).
inline std::string selfSigned(gnutls_x509_privkey_t key, const CertOptions& o = {}) {
  gnutls_x509_crt_t crt = nullptr;
  check(gnutls_x509_crt_init(&crt), "crt");
  const unsigned char serial[] = {7};
  check(gnutls_x509_crt_set_version(crt, 3), "version");
  check(gnutls_x509_crt_set_serial(crt, serial, 1), "serial");
  check(gnutls_x509_crt_set_activation_time(crt, o.notBefore), "activation");
  check(gnutls_x509_crt_set_expiration_time(crt, o.notAfter), "expiration");
  check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, o.commonName.data(),
                                      o.commonName.size()),
        "dn");
  check(gnutls_x509_crt_set_key(crt, key), "set key");
  check(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0), "sign");
  gnutls_datum_t der{};
  check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der), "export");
  std::string out(reinterpret_cast<const char*>(der.data), der.size);
  gnutls_free(der.data);
  gnutls_x509_crt_deinit(crt);
  return out;
}

// The tunnel's TLS settings for a device key, pinning serverKeyPem.
inline pexil::internal::TlsConfig tunnelTls(gnutls_x509_privkey_t deviceKey,
                                            const std::string& serverKeyPem) {
  pexil::internal::TlsConfig c;
  c.certificateChain = {selfSigned(deviceKey)};
  c.privateKey = std::shared_ptr<gnutls_privkey_st>(privateKeyOf(deviceKey));
  c.serverName = "masque.test";
  c.alpn = {"h3"};
  c.pinnedKey = std::shared_ptr<gnutls_pubkey_st>(publicKeyFromPem(serverKeyPem));
  return c;
}

inline pexil::config::EndpointAddress tcpEndpoint(int port, std::string ip = "127.0.0.1") {
  pexil::config::EndpointAddress e;
  e.transport = pexil::config::Transport::TCP;
  e.ip = std::move(ip);
  e.port = static_cast<std::uint16_t>(port);
  return e;
}

// ---- packets --------------------------------------------------------------

inline constexpr std::uint8_t kTunnelAddress[4] = {100, 96, 0, 7};
inline constexpr std::uint8_t kTargetAddress[4] = {100, 80, 0, 1};

inline void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
inline std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
inline std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(get16(b, at)) << 16 | get16(b, at + 2);
}

// An IPv4 packet with a correct header checksum around payload.
inline Bytes ipv4(std::uint8_t protocol, const Bytes& payload, std::uint8_t ttl = 64,
                  const std::uint8_t* src = kTunnelAddress,
                  const std::uint8_t* dst = kTargetAddress) {
  Bytes p(20 + payload.size());
  p[0] = 0x45;
  put16(p, 2, static_cast<std::uint16_t>(p.size()));
  put16(p, 4, 0x1234);
  p[8] = ttl;
  p[9] = protocol;
  std::copy_n(src, 4, p.begin() + 12);
  std::copy_n(dst, 4, p.begin() + 16);
  put16(p, 10, pexil::internal::internetChecksum(std::span(p).first(20)));
  std::copy(payload.begin(), payload.end(), p.begin() + 20);
  return p;
}

inline Bytes icmpEcho(std::uint16_t id, std::uint16_t seq, const Bytes& data) {
  Bytes m(8 + data.size());
  m[0] = 8;
  put16(m, 4, id);
  put16(m, 6, seq);
  std::copy(data.begin(), data.end(), m.begin() + 8);
  put16(m, 2, pexil::internal::internetChecksum(m));
  return ipv4(pexil::internal::kProtocolIcmp, m);
}

inline Bytes tcpSyn(std::uint16_t srcPort, std::uint16_t dstPort, std::uint32_t seq) {
  Bytes t(20);
  put16(t, 0, srcPort);
  put16(t, 2, dstPort);
  put16(t, 4, static_cast<std::uint16_t>(seq >> 16));
  put16(t, 6, static_cast<std::uint16_t>(seq));
  t[12] = 5 << 4;
  t[13] = 0x02;  // SYN
  put16(t, 14, 65535);
  // Pseudo-header sum: addresses, protocol 6, TCP length.
  std::uint32_t pseudo = 6 + static_cast<std::uint32_t>(t.size());
  for (int i = 0; i < 4; i += 2) {
    pseudo += kTunnelAddress[i] << 8 | kTunnelAddress[i + 1];
    pseudo += kTargetAddress[i] << 8 | kTargetAddress[i + 1];
  }
  put16(t, 16, pexil::internal::internetChecksum(t, pseudo));
  return ipv4(6, t);
}

// The packet in a buffer with the free prefix byte WritePacket expects.
inline Bytes withPrefix(const Bytes& packet) {
  Bytes b(packet.size() + 1, 0xee);
  std::copy(packet.begin(), packet.end(), b.begin() + 1);
  return b;
}

// ---- running coroutines ---------------------------------------------------

// Runs body on an io_context with two threads, as the program does, and
// fails the test if it has not finished within a generous bound (a wedged
// connection would otherwise hang the test binary).
// (Inside the coroutines, await as base/task.h says g++ 12 needs.)
inline void runAsync(std::function<asio::awaitable<void>()> body,
                     std::chrono::seconds bound = std::chrono::seconds(90)) {
  asio::io_context io;
  bool finished = false;
  std::exception_ptr failure;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          co_await body();
        } catch (...) {
          failure = std::current_exception();
        }
        finished = true;
      },
      asio::detached);
  io.run_for(bound);  // one thread, as the program runs its network side
  if (failure) std::rethrow_exception(failure);
  ASSERT_TRUE(finished) << "the coroutine did not finish";
}

}  // namespace masquetest
