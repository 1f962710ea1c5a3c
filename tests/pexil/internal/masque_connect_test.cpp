// The MASQUE connection over HTTP/2 against an independent implementation of
// the service (python3-h2 over pyOpenSSL, tests/fixtures/masque_h2.py): real
// TCP, real TLS with the pinned key and a client certificate, real HTTP/2.
#include "pexil/internal/maintain/connect_tunnel.h"

#include "base/log.h"
#include "ip_conn_support.h"
#include "masque_fixture.h"
#include "pexil/internal/ip_conn.h"
#include "pexil/internal/tls/tls_pin.h"
#include "support/log_lines.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

namespace pexil::internal {
namespace {

using namespace masquetest;
using namespace boost::asio::experimental::awaitable_operators;

constexpr const char* kConnectUri = "https://masque.test";

struct Tunnel {
  Tunnel(std::vector<std::string> extra = {})
      : device(newKey()), service(extra, publicKeyPem(device.get())) {
    tls = tunnelTls(device.get(), service.serverKeyPem);
    endpoint = tcpEndpoint(service.port);
    options.proxyEnv = ProxyEnvironment{};  // the test machine's variables play no part
  }

  asio::awaitable<ConnectResult> connect() {
    co_return co_await ConnectTunnel(tls, QuicSettings{}, kConnectUri, endpoint, true, options);
  }

  X509Key device;
  MasqueService service;
  TlsConfig tls;
  std::optional<config::EndpointAddress> endpoint;
  Http2ClientOptions options;
};

// True when r carries a tunnel; records the error otherwise.
bool connected(const ConnectResult& r) {
  if (r.ipConn) return true;
  ADD_FAILURE() << "no tunnel: " << (r.error ? r.error->message() : "and no error");
  return false;
}

TEST(ConnectTunnel, EndpointAndUriMistakes) {
  TlsConfig tls;
  config::EndpointAddress udp = tcpEndpoint(443, "192.0.2.1");
  udp.transport = config::Transport::UDP;
  const std::optional<config::EndpointAddress> none;
  const std::optional<config::EndpointAddress> tcp = tcpEndpoint(443, "192.0.2.1");
  const std::optional<config::EndpointAddress> udpEndpoint = udp;
  struct Case {
    const char* name;
    const std::optional<config::EndpointAddress>* endpoint;
    bool http2;
    const char* uri;
    const char* want;  // the error's text starts with this
  };
  const Case cases[] = {
      {"HTTP/2 without endpoint", &none, true, kConnectUri, "missing HTTP/2 TCP endpoint"},
      {"HTTP/2 with a UDP endpoint", &udpEndpoint, true, kConnectUri,
       "missing HTTP/2 TCP endpoint"},
      {"HTTP/3 with a TCP endpoint", &tcp, false, kConnectUri, "missing HTTP/3 UDP endpoint"},
      {"HTTP/3 connect URI with template variables", &udpEndpoint, false,
       "https://masque.test/{target}",
       "failed to dial connect-ip: connect-ip: IP flow forwarding not supported"},
      {"connect URI not a URL", &tcp, true, "no scheme here",
       "failed to create HTTP/2 client: failed to parse connect URI: "},
      {"connect URI with template variables", &tcp, true, "https://masque.test/{target}",
       "failed to dial connect-ip over HTTP/2: connect-ip: IP flow forwarding not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runAsync([&]() -> asio::awaitable<void> {
      ConnectResult r = co_await ConnectTunnel(tls, QuicSettings{}, c.uri, *c.endpoint, c.http2);
      EXPECT_FALSE(r.ipConn);
      CO_ASSERT_TRUE(r.error.has_value());
      EXPECT_TRUE(r.error->message().starts_with(c.want)) << r.error->message();
    });
  }
  Http2ClientOptions options;
  auto client = newHTTP2Client(tls, nullptr, kConnectUri, options);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().message(), "missing HTTP/2 endpoint");
}

TEST(ConnectTunnel, RequestCarriesExactlyTheServicesHeaders) {
  Tunnel t;
  runAsync([&]() -> asio::awaitable<void> {
    ConnectResult r = co_await t.connect();
    CO_ASSERT_TRUE(connected(r));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.statusText, "200 OK");
    r.ipConn->Close();
  });
  const std::string recorded = t.service.recorded();
  EXPECT_NE(recorded.find(R"([":method", "CONNECT"])"), std::string::npos) << recorded;
  EXPECT_NE(recorded.find(R"([":authority", "masque.test:443"])"), std::string::npos);
  EXPECT_NE(recorded.find(R"(["cf-connect-proto", "cf-connect-ip"])"), std::string::npos);
  EXPECT_NE(recorded.find(R"(["pq-enabled", "false"])"), std::string::npos);
  for (const char* absent : {"user-agent", ":scheme", ":path", ":protocol", "capsule-protocol"}) {
    EXPECT_EQ(recorded.find(absent), std::string::npos) << absent << " in " << recorded;
  }
}

TEST(ConnectTunnel, PacketsTravelBothWays) {
  Tunnel t;  // the service sends every packet straight back
  const Bytes packets[] = {
      icmpEcho(0x77, 1, Bytes(56, 0xab)), tcpSyn(40001, 45876, 0x01020304),
      ipv4(17, Bytes(1252, 0x5c)),  // a full 1280-byte packet
  };
  runAsync([&]() -> asio::awaitable<void> {
    ConnectResult r = co_await t.connect();
    CO_ASSERT_TRUE(connected(r));
    for (const auto& packet : packets) {
      auto st = co_await writeOne(*r.ipConn, packet);
      CO_ASSERT_TRUE(st.ok());
      auto back = co_await readOne(*r.ipConn);
      CO_ASSERT_TRUE(back.ok());
      EXPECT_EQ(*back, forwarded(packet));
    }
    r.ipConn->Close();
  });
}

TEST(ConnectTunnel, ManyPacketsArriveWholeAndInOrder) {
  Tunnel t;
  // More than the stream's flow-control window in each direction (about
  // 17 MiB), so window updates must flow; sizes vary so capsules straddle
  // frame and read-chunk boundaries.
  constexpr int kPackets = 16000;
  auto packetFor = [](int i) {
    Bytes payload(static_cast<std::size_t>(880 + (i * 97) % 381));
    for (std::size_t j = 0; j < payload.size(); ++j) {
      payload[j] = static_cast<std::uint8_t>(i + j);
    }
    payload[0] = static_cast<std::uint8_t>(i >> 8);
    payload[1] = static_cast<std::uint8_t>(i);
    return ipv4(17, payload);
  };
  runAsync(
      [&]() -> asio::awaitable<void> {
        ConnectResult r = co_await t.connect();
        CO_ASSERT_TRUE(connected(r));
        IpConn& conn = *r.ipConn;
        auto writer = [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kPackets; ++i) {
            const Bytes packet = packetFor(i);
            auto st = co_await writeOne(conn, packet);
            CO_ASSERT_TRUE(st.ok());
          }
        };
        auto reader = [&]() -> asio::awaitable<void> {
          const auto ex = co_await asio::this_coro::executor;
          for (int i = 0; i < kPackets; ++i) {
            auto back = co_await conn.ReadPacket();
            CO_ASSERT_TRUE(back.ok());
            // Now and then the packet is looked at only after the io thread
            // ran other work, the connection's reading among it: what a read
            // returns must stay put until the next read.
            if (i % 64 == 0) {
              for (int turn = 0; turn < 4; ++turn) co_await asio::post(ex, asio::use_awaitable);
            }
            const Bytes expected = forwarded(packetFor(i));
            if (!std::equal(back->begin(), back->end(), expected.begin(), expected.end())) {
              ADD_FAILURE() << "packet " << i << " differs";
              co_return;
            }
          }
        };
        auto both = writer() && reader();
        co_await std::move(both);
        conn.Close();
      },
      std::chrono::seconds(100));
}

TEST(ConnectTunnel, PacketsThatCannotBeProxiedAreDroppedNotFatal) {
  Tunnel t;
  testlog::LogLines logs;
  const Bytes good = icmpEcho(1, 2, Bytes(8, 1));
  runAsync([&]() -> asio::awaitable<void> {
    ConnectResult r = co_await t.connect();
    CO_ASSERT_TRUE(connected(r));
    IpConn& conn = *r.ipConn;

    struct Drop {
      Bytes packet;
      const char* line;
    };
    const Drop drops[] = {
        {ipv4(17, Bytes(10), 1),
         "dropping proxied packet (30 bytes) that can't be proxied: IPv4 TTL expired (TTL 1)"},
        {ipv4(17, Bytes(10), 0),
         "dropping proxied packet (30 bytes) that can't be proxied: IPv4 TTL expired (TTL 0)"},
        {Bytes{0x45, 0, 0}, "dropping proxied packet (3 bytes) that can't be proxied: "},
        {Bytes(24, 0x70), "dropping proxied packet (24 bytes) that can't be proxied: "},
    };
    for (const auto& d : drops) {
      Bytes buffer = withPrefix(d.packet);
      auto w = co_await conn.WritePacket(buffer, d.packet.size());
      CO_ASSERT_TRUE(w.ok());
      EXPECT_TRUE(w->empty());
      EXPECT_NE(logs.all().find(d.line), std::string::npos) << d.line;
    }

    // The service echoes whatever it gets: the first thing back must be the
    // good packet, so none of the dropped ones went out.
    auto st = co_await writeOne(conn, good);
    CO_ASSERT_TRUE(st.ok());
    auto back = co_await readOne(conn);
    CO_ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, forwarded(good));

    // Bounds that do not fit the buffer are the caller's mistake.
    Bytes small(10);
    auto bounds = co_await conn.WritePacket(small, 10);
    CO_ASSERT_FALSE(bounds.ok());
    EXPECT_EQ(bounds.error().message(), "connect-ip: invalid packet bounds");

    // Larger than any packet the tunnel takes: an ICMPv6 packet-too-big goes
    // back to the sender instead.
    Bytes huge(70001, 0);
    huge[1] = 0x60;
    huge[1 + 7] = 64;  // hop limit
    huge[1 + 23] = 1;  // source ::1
    huge[1 + 39] = 2;  // destination ::2
    auto icmp = co_await conn.WritePacket(huge, 70000);
    CO_ASSERT_TRUE(icmp.ok());
    CO_ASSERT_TRUE(icmp->size() == 1280u);
    EXPECT_EQ((*icmp)[6], kProtocolIcmpv6);
    EXPECT_EQ((*icmp)[40], 2);  // packet too big
    conn.Close();
  });
}

TEST(ConnectTunnel, OtherCapsulesAndBadPacketsFromTheServiceAreSkipped) {
  Tunnel t({"--scenario", "other-capsules"});
  testlog::LogLines logs;
  const Bytes packet = icmpEcho(9, 9, Bytes(32, 9));
  runAsync([&]() -> asio::awaitable<void> {
    ConnectResult r = co_await t.connect();
    CO_ASSERT_TRUE(connected(r));
    auto st = co_await writeOne(*r.ipConn, packet);
    CO_ASSERT_TRUE(st.ok());
    auto back = co_await readOne(*r.ipConn);
    CO_ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, forwarded(packet));
    r.ipConn->Close();
  });
  EXPECT_NE(logs.all().find("dropping proxied packet: unknown IP version 7"), std::string::npos)
      << logs.all();
}

TEST(ConnectTunnel, AnswersOtherThan200) {
  struct Case {
    const char* scenario;
    bool tunnel;
    int status;
    const char* text;  // statusText, or the error
  };
  const Case cases[] = {
      {"status:204", true, 204, "204 No Content"},
      {"status:403", false, 0,
       "failed to dial connect-ip over HTTP/2: connect-ip: server responded with 403"},
      {"status:502", false, 0,
       "failed to dial connect-ip over HTTP/2: connect-ip: server responded with 502"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    Tunnel t({"--scenario", c.scenario});
    runAsync([&]() -> asio::awaitable<void> {
      ConnectResult r = co_await t.connect();
      if (c.tunnel) {
        CO_ASSERT_TRUE(connected(r));
        EXPECT_FALSE(r.error.has_value());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.statusText, c.text);
        r.ipConn->Close();
      } else {
        EXPECT_FALSE(r.ipConn);
        CO_ASSERT_TRUE(r.error.has_value());
        EXPECT_EQ(r.error->message(), c.text);
      }
    });
  }
}

TEST(ConnectTunnel, ServiceEndingTheTunnelClosesTheConnection) {
  struct Case {
    const char* scenario;
    const char* reason;  // part of the error's text
  };
  const Case cases[] = {
      {"malformed", "too large (70000 bytes)"},
      {"huge-length", "too large (4611686018427387903 bytes)"},
      {"reset", "stream reset by the service"},
      {"close", "connect-ip: connection closed"},
      {"goaway", "GOAWAY"},
      {"end-stream", "the service ended the stream"},
  };
  const Bytes packet = icmpEcho(3, 3, Bytes(16, 3));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    Tunnel t({"--scenario", c.scenario});
    runAsync([&]() -> asio::awaitable<void> {
      ConnectResult r = co_await t.connect();
      CO_ASSERT_TRUE(connected(r));
      IpConn& conn = *r.ipConn;
      auto st = co_await writeOne(conn, packet);
      CO_ASSERT_TRUE(st.ok());
      // The echo of the first packet may or may not come before the end.
      base::Result<Bytes> got = co_await readOne(conn);
      if (got.ok()) got = co_await readOne(conn);
      CO_ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().is(base::kConnectionClosed)) << got.error().message();
      EXPECT_NE(got.error().message().find(c.reason), std::string::npos) << got.error().message();
      // Reads and writes stay failed.
      auto again = co_await readOne(conn);
      CO_ASSERT_FALSE(again.ok());
      EXPECT_TRUE(again.error().is(base::kConnectionClosed));
      Bytes buffer = withPrefix(packet);
      auto write = co_await conn.WritePacket(buffer, packet.size());
      CO_ASSERT_FALSE(write.ok());
      EXPECT_TRUE(write.error().is(base::kConnectionClosed));
      conn.Close();
    });
  }
}

TEST(ConnectTunnel, CloseEndsPendingReadsAndIsIdempotent) {
  Tunnel t;
  runAsync([&]() -> asio::awaitable<void> {
    ConnectResult r = co_await t.connect();
    CO_ASSERT_TRUE(connected(r));
    co_await expectCloseEndsPendingRead(*r.ipConn);
    r.ipConn->Close();
  });
}

TEST(ConnectTunnel, ServerKeyMustBeThePinnedOne) {
  Tunnel t;
  t.tls.pinnedKey = std::shared_ptr<gnutls_pubkey_st>(publicKeyOf(newKey().get()));
  runAsync([&]() -> asio::awaitable<void> {
    ConnectResult r = co_await t.connect();
    EXPECT_FALSE(r.ipConn);
    CO_ASSERT_TRUE(r.error.has_value());
    EXPECT_TRUE(r.error->message().starts_with(
        "failed to dial connect-ip over HTTP/2: connect-ip: failed to send request: "))
        << r.error->message();
    EXPECT_NE(r.error->message().find(kPinMismatchDetail), std::string::npos);
    EXPECT_TRUE(r.error->is(kInvalidCertificate));
  });
}

TEST(ConnectTunnel, ServiceRefusesAnUnknownDeviceKey) {
  Tunnel t;
  // The service knows only the enrolled device key; present another.
  auto stranger = newKey();
  t.tls = tunnelTls(stranger.get(), t.service.serverKeyPem);
  runAsync([&]() -> asio::awaitable<void> {
    ConnectResult r = co_await t.connect();
    EXPECT_FALSE(r.ipConn);
    CO_ASSERT_TRUE(r.error.has_value());
    EXPECT_NE(r.error->message().find("remote error: tls: "), std::string::npos)
        << r.error->message();
  });
}

TEST(ConnectTunnel, ThroughProxies) {
  struct Case {
    const char* name;
    const char* kind;  // --proxy
    const char* auth;  // --proxy-auth, "" for none
    std::string (*proxyUrl)(int port);
    bool trustTestCa;
    const char* noProxy;
    bool viaProxy;      // the proxy sees a CONNECT
    const char* fails;  // "" when the tunnel opens
  };
  const Case cases[] = {
      {"https proxy", "https", "", [](int p) { return "https://127.0.0.1:" + std::to_string(p); },
       true, "", true, ""},
      {"https proxy with a certificate we do not trust", "https", "",
       [](int p) { return "https://127.0.0.1:" + std::to_string(p); }, false, "", false,
       "proxyconnect tcp: tls: failed to verify certificate"},
      {"https proxy under another name", "https", "",
       [](int p) { return "https://localhost:" + std::to_string(p); }, true, "", false,
       "proxyconnect tcp: tls: failed to verify certificate"},
      {"http proxy with credentials", "http", "tunnel:s3cret",
       [](int p) { return "http://tunnel:s3cret@127.0.0.1:" + std::to_string(p); }, false, "", true,
       ""},
      {"http proxy with wrong credentials", "http", "tunnel:s3cret",
       [](int p) { return "http://tunnel:guess@127.0.0.1:" + std::to_string(p); }, false, "", true,
       "Proxy Authentication Required"},
      {"NO_PROXY sends it direct", "http", "",
       [](int p) { return "http://127.0.0.1:" + std::to_string(p); }, false, "masque.test", false,
       ""},
  };
  const Bytes packet = icmpEcho(5, 5, Bytes(20, 5));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir caDir;
    std::vector<std::string> extra{"--proxy",     c.kind,     "--proxy-host",
                                   "masque.test", "--ca-dir", caDir.path()};
    if (*c.auth) extra.insert(extra.end(), {"--proxy-auth", c.auth});
    Tunnel t(extra);
    t.options.proxyEnv.httpsProxy = c.proxyUrl(t.service.proxyPort);
    t.options.proxyEnv.noProxy = c.noProxy;
    if (c.trustTestCa) t.options.proxyTrustFile = t.service.ca;
    if (c.viaProxy || *c.fails) {
      // Through a proxy the endpoint must play no part.
      t.endpoint = tcpEndpoint(1, "127.0.0.1");
    }
    runAsync([&]() -> asio::awaitable<void> {
      ConnectResult r = co_await t.connect();
      if (*c.fails) {
        EXPECT_FALSE(r.ipConn);
        CO_ASSERT_TRUE(r.error.has_value());
        EXPECT_NE(r.error->message().find(c.fails), std::string::npos) << r.error->message();
        co_return;
      }
      CO_ASSERT_TRUE(connected(r));
      auto st = co_await writeOne(*r.ipConn, packet);
      CO_ASSERT_TRUE(st.ok());
      auto back = co_await readOne(*r.ipConn);
      CO_ASSERT_TRUE(back.ok());
      EXPECT_EQ(*back, forwarded(packet));
      r.ipConn->Close();
    });
    const std::string recorded = t.service.recorded();
    const bool sawConnect = recorded.find("CONNECT masque.test:443 HTTP/1.1") != std::string::npos;
    EXPECT_EQ(sawConnect, c.viaProxy) << recorded;
  }
}

// The daemon side is the kernel's own TCP/IP stack in a namespace of the
// test's: packets of the tunnel go to a TUN device there.
TEST(ConnectTunnel, ReachesAKernelStackBehindTheService) {
  if (!isRoot()) GTEST_SKIP() << "network namespaces and TUN devices need root";
  Netns ns;
  Tunnel t({"--netns", ns.name(), "--tunnel-address", "100.96.0.7", "--target", "100.80.0.1"});
  const Bytes syn = tcpSyn(40001, 45876, 0x01020304);
  const Bytes ping = icmpEcho(0x4242, 7, Bytes(48, 0x61));
  runAsync([&]() -> asio::awaitable<void> {
    ConnectResult r = co_await t.connect();
    CO_ASSERT_TRUE(connected(r));
    IpConn& conn = *r.ipConn;

    auto st = co_await writeOne(conn, syn);
    CO_ASSERT_TRUE(st.ok());
    // Read until the SYN-ACK from the echo server's port (the kernel may
    // send other packets on a fresh device).
    for (;;) {
      auto p = co_await readOne(conn);
      CO_ASSERT_TRUE(p.ok());
      const Bytes& b = *p;
      if (b.size() < 40 || (b[0] >> 4) != 4 || b[9] != 6) continue;
      EXPECT_TRUE(std::equal(b.begin() + 12, b.begin() + 16, kTargetAddress));
      EXPECT_TRUE(std::equal(b.begin() + 16, b.begin() + 20, kTunnelAddress));
      EXPECT_EQ(get16(b, 20), 45876);
      EXPECT_EQ(get16(b, 22), 40001);
      EXPECT_EQ(b[33] & 0x12, 0x12);  // SYN and ACK
      EXPECT_EQ(get32(b, 28), 0x01020305u);
      break;
    }

    st = co_await writeOne(conn, ping);
    CO_ASSERT_TRUE(st.ok());
    for (;;) {
      auto p = co_await readOne(conn);
      CO_ASSERT_TRUE(p.ok());
      const Bytes& b = *p;
      if (b.size() < 28 || (b[0] >> 4) != 4 || b[9] != kProtocolIcmp || b[20] != 0) continue;
      EXPECT_EQ(get16(b, 24), 0x4242);
      EXPECT_EQ(get16(b, 26), 7);
      EXPECT_EQ(Bytes(b.begin() + 28, b.end()), Bytes(48, 0x61));
      break;
    }
    conn.Close();
  });
}

// A service that takes the TCP connection and never says a word of TLS.
TEST(ConnectTunnel, HandshakeThatNeverEndsTimesOut) {
  Tunnel t;
  FixtureProcess mute(
      FixtureProcess::python("fault_relay.py", {"tcp-mute", "--listen", "127.0.0.1:0"}));
  const std::string listen = mute.readyString("listen");
  t.endpoint = tcpEndpoint(std::stoi(listen.substr(listen.rfind(':') + 1)));
  t.options.handshakeTimeout = std::chrono::milliseconds(300);
  runAsync([&]() -> asio::awaitable<void> {
    ConnectResult r = co_await t.connect();
    EXPECT_FALSE(r.ipConn);
    CO_ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->message(),
              "failed to dial connect-ip over HTTP/2: connect-ip: failed to send request: tls: "
              "handshake did not complete within 300ms");
    EXPECT_TRUE(r.error->is(base::kTimeout));
  });
}

// Sends a packet every 50 ms until stop is set or the tunnel is closed.
asio::awaitable<void> keepSending(IpConn& conn, const bool& stop) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const Bytes packet = icmpEcho(9, 9, Bytes(32, 9));
  while (!stop) {
    auto st = co_await writeOne(conn, packet);
    if (!st) co_return;
    timer.expires_after(std::chrono::milliseconds(50));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// A relay that stops forwarding and keeps both sockets open: the kernel
// still acknowledges every byte, so only the tunnel's own check can tell.
TEST(ConnectTunnel, PathThatGoesSilentEndsTheTunnel) {
  Tunnel t;
  FixtureProcess relay(FixtureProcess::python(
      "fault_relay.py",
      {"relay", "--listen", "127.0.0.1:0", "--to", "127.0.0.1:" + std::to_string(t.service.port)}));
  const std::string listen = relay.readyString("listen");
  t.endpoint = tcpEndpoint(std::stoi(listen.substr(listen.rfind(':') + 1)));
  t.options.liveness = {std::chrono::milliseconds(200), std::chrono::milliseconds(200)};
  runAsync([&]() -> asio::awaitable<void> {
    ConnectResult r = co_await t.connect();
    CO_ASSERT_TRUE(connected(r));
    IpConn& conn = *r.ipConn;
    const Bytes packet = icmpEcho(1, 1, Bytes(16, 1));
    auto st = co_await writeOne(conn, packet);
    CO_ASSERT_TRUE(st.ok());
    auto back = co_await readOne(conn);
    CO_ASSERT_TRUE(back.ok());

    kill(relay.readyInt("pid"), SIGUSR1);
    bool stop = false;
    std::optional<base::Error> ended;
    auto reader = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto got = co_await readOne(conn);
        if (!got) {
          ended = got.error();
          break;
        }
      }
      stop = true;
    };
    auto both = reader() && keepSending(conn, stop);
    co_await std::move(both);
    CO_ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->is(base::kConnectionClosed)) << ended->message();
    EXPECT_TRUE(ended->is(base::kTimeout)) << ended->message();
    EXPECT_NE(ended->message().find("http2: no answer from the service within 200ms of a PING"),
              std::string::npos)
        << ended->message();
    conn.Close();
  });
}

// Packets that get no answer (the service drops them all) are no sign of a
// dead path while the service answers the PING.
TEST(ConnectTunnel, UnansweredPacketsAloneDoNotEndTheTunnel) {
  Tunnel t({"--loss", "100"});
  t.options.liveness = {std::chrono::milliseconds(100), std::chrono::milliseconds(100)};
  runAsync([&]() -> asio::awaitable<void> {
    ConnectResult r = co_await t.connect();
    CO_ASSERT_TRUE(connected(r));
    IpConn& conn = *r.ipConn;
    bool stop = false;
    auto stopper = [&]() -> asio::awaitable<void> {
      // Many checks' worth of unanswered packets.
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1500));
      co_await timer.async_wait(asio::use_awaitable);
      stop = true;
    };
    auto both = stopper() && keepSending(conn, stop);
    co_await std::move(both);
    auto st = co_await writeOne(conn, icmpEcho(2, 2, {}));
    EXPECT_TRUE(st.ok()) << st.error().message();
    conn.Close();
  });
}

}  // namespace
}  // namespace pexil::internal
