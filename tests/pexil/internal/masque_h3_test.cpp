// The MASQUE connection over HTTP/3 against the native stand-in of the
// service (tests/fixtures/masque_h3, its own QUIC and HTTP/3 code): real UDP,
// real QUIC with TLS 1.3, the pinned key and a client certificate, the
// extended CONNECT, IP packets in HTTP datagrams, capsules on the stream.
#ifdef TL_MASQUE_H3

#include "base/log.h"
#include "ip_conn_support.h"
#include "masque_fixture.h"
#include "pexil/internal/h3/h3_client.h"
#include "pexil/internal/h3/udp_socket.h"
#include "pexil/internal/ip_conn.h"
#include "pexil/internal/maintain/connect_tunnel.h"
#include "pexil/internal/tls/tls_pin.h"
#include "support/log_lines.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace pexil::internal {
namespace {

using namespace masquetest;
using namespace boost::asio::experimental::awaitable_operators;

constexpr const char* kConnectUri = "https://masque.test";

// The stand-in, answering as the scenario says; it knows the device key.
struct H3Service {
  explicit H3Service(std::vector<std::string> extra, const std::string& deviceKeyPem)
      : record(dir.file("record.jsonl")) {
    std::vector<std::string> argv{TL_MASQUE_H3, "--server-key", dir.file("server.pem"), "--record",
                                  record};
    if (!deviceKeyPem.empty()) {
      testfiles::writeWhole(dir.file("device.pem"), deviceKeyPem);
      argv.insert(argv.end(), {"--device-key", dir.file("device.pem")});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    process = std::make_unique<FixtureProcess>(argv);
    port = process->readyInt("port");
    serverKeyPem = process->readyString("server_key");
  }

  // The recorded events whose key is `key`, in order.
  std::vector<boost::json::value> events(std::string_view key) const {
    std::vector<boost::json::value> out;
    std::istringstream lines(testfiles::readWhole(record));
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      auto v = boost::json::parse(line);
      if (const auto* o = v.if_object(); o && o->contains(key)) out.push_back(o->at(key));
    }
    return out;
  }

  // The events once there is one: what the service hears after our side
  // returned (a closing packet) is written a moment later. Gives up after
  // a generous bound and returns what there is.
  std::vector<boost::json::value> waitForEvents(std::string_view key) const {
    for (int i = 0; i < 500; ++i) {
      auto found = events(key);
      if (!found.empty()) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return events(key);
  }

  TempDir dir;
  std::string record;
  std::unique_ptr<FixtureProcess> process;
  int port = 0;
  std::string serverKeyPem;
};

config::EndpointAddress udpEndpoint(int port, std::string ip) {
  config::EndpointAddress e;
  e.transport = config::Transport::UDP;
  e.ipv6 = ip.find(':') != std::string::npos;
  e.ip = std::move(ip);
  e.port = static_cast<std::uint16_t>(port);
  return e;
}

struct Tunnel {
  explicit Tunnel(std::vector<std::string> extra = {}, std::string ip = "127.0.0.1")
      : device(newKey()), service(std::move(extra), publicKeyPem(device.get())) {
    tls = tunnelTls(device.get(), service.serverKeyPem);
    endpoint = udpEndpoint(service.port, std::move(ip));
  }

  asio::awaitable<ConnectResult> connect() {
    co_return co_await ConnectTunnel(tls, QuicSettings{}, kConnectUri, endpoint, false);
  }

  X509Key device;
  H3Service service;
  TlsConfig tls;
  std::optional<config::EndpointAddress> endpoint;
};

// What the maintenance loop does at the end of a cycle.
void closeAll(ConnectResult& r) {
  if (r.ipConn) r.ipConn->Close();
  if (r.http3Client) r.http3Client->Close();
  if (r.udpSocket) r.udpSocket->Close();
}

bool connected(const ConnectResult& r) {
  if (r.ipConn && r.http3Client && r.udpSocket) return true;
  ADD_FAILURE() << "no tunnel: " << (r.error ? r.error->message() : "and no error");
  return false;
}

// Sends a full-sized packet once path-MTU discovery has made room for it
// (until then it comes back as ICMP); false if it never does within 10 s.
asio::awaitable<bool> sendOnceItFits(IpConn& conn, const Bytes& packet) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int i = 0; i < 500; ++i) {
    Bytes buffer = withPrefix(packet);
    auto w = co_await conn.WritePacket(buffer, packet.size());
    if (!w) {
      ADD_FAILURE() << w.error().message();
      co_return false;
    }
    if (w->empty()) co_return true;
    pause.expires_after(std::chrono::milliseconds(20));
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return false;
}

// Lets the io thread run until done() holds, for 20 s at the most.
asio::awaitable<bool> eventually(std::function<bool()> done) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < 1000; ++i) {
    if (done()) co_return true;
    t.expires_after(std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return done();
}

// Packets from the daemon side to us, as the echoing stand-in returns them.
Bytes inbound(std::size_t size) {
  return ipv4(17, Bytes(size, 0x3c), 64, kTargetAddress, kTunnelAddress);
}

TEST(MasqueH3, PacketsTravelBothWays) {
  Tunnel t;  // the service sends every context-0 datagram straight back
  const Bytes packets[] = {
      icmpEcho(0x77, 1, Bytes(56, 0xab)),
      tcpSyn(40001, 45876, 0x01020304),
      ipv4(17, Bytes(1000, 0x5c)),
  };
  runAsync([&]() -> asio::awaitable<void> {
    ConnectResult r = co_await t.connect();
    CO_ASSERT_TRUE(connected(r));
    EXPECT_FALSE(r.error.has_value());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.statusText, "200 OK");
    for (const auto& packet : packets) {
      auto st = co_await writeOne(*r.ipConn, packet);
      CO_ASSERT_TRUE(st.ok());
      auto back = co_await readOne(*r.ipConn);
      CO_ASSERT_TRUE(back.ok());
      EXPECT_EQ(*back, forwarded(packet));
    }
    closeAll(r);
  });
}

// Small packets written in one turn (TCP acknowledgements, mostly) share
// QUIC packets instead of costing one each; a large one among them keeps its
// place in the order.
TEST(MasqueH3, SmallPacketsWrittenTogetherShareQuicPackets) {
  TempDir events;
  const std::string eventsFile = events.file("events.jsonl");
  Tunnel t({"--events", eventsFile});
  std::vector<Bytes> packets;
  for (std::uint8_t i = 0; i < 33; ++i) {
    packets.push_back(i == 16 ? ipv4(17, Bytes(1000, i)) : ipv4(6, Bytes(20 + i, i)));
  }
  runAsync([&]() -> asio::awaitable<void> {
    ConnectResult r = co_await t.connect();
    CO_ASSERT_TRUE(connected(r));
    for (const auto& packet : packets) {  // no wait between them: one turn of the loop
      auto st = co_await writeOne(*r.ipConn, packet);
      CO_ASSERT_TRUE(st.ok());
    }
    for (const auto& packet : packets) {
      auto back = co_await readOne(*r.ipConn);
      CO_ASSERT_TRUE(back.ok());
      EXPECT_EQ(*back, forwarded(packet));
    }
    closeAll(r);
  });
  t.service.process->signal(SIGUSR2);
  std::optional<boost::json::object> stats;
  for (int i = 0; i < 500 && !stats; ++i) {
    std::istringstream lines(testfiles::readWhole(eventsFile));
    for (std::string line; std::getline(lines, line);) {
      auto v = boost::json::parse(line);
      if (v.at("event") == "stats") stats = v.as_object();
    }
    if (!stats) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(stats) << testfiles::readWhole(eventsFile);
  EXPECT_EQ(stats->at("datagrams_from_client").to_number<int>(), 33);
  // 32 small ones take two or three packets; the large one needs its own.
  EXPECT_LE(stats->at("packets_with_datagrams_from_client").to_number<int>(), 6)
      << boost::json::serialize(*stats);
}

TEST(MasqueH3, SettingsAndRequestOnTheWire) {
  Tunnel t;
  runAsync([&]() -> asio::awaitable<void> {
    ConnectResult r = co_await t.connect();
    CO_ASSERT_TRUE(connected(r));
    closeAll(r);
  });
  const auto settings = t.service.events("settings");
  ASSERT_EQ(settings.size(), 1u);
  const auto& list = settings[0].as_array();
  auto has = [&](std::int64_t id, std::int64_t value) {
    for (const auto& e : list) {
      if (e.as_array()[0].to_number<std::int64_t>() == id &&
          e.as_array()[1].to_number<std::int64_t>() == value)
        return true;
    }
    return false;
  };
  EXPECT_TRUE(has(0x33, 1)) << boost::json::serialize(list);
  EXPECT_TRUE(has(0x276, 1)) << boost::json::serialize(list);

  const auto connects = t.service.events("connect");
  ASSERT_EQ(connects.size(), 1u);
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& h : connects[0].at("headers").as_array()) {
    headers.emplace_back(h.as_array()[0].as_string(), h.as_array()[1].as_string());
  }
  const std::vector<std::pair<std::string, std::string>> want{
      {":method", "CONNECT"}, {":protocol", "cf-connect-ip"},
      {":scheme", "https"},   {":authority", "masque.test"},
      {":path", "/"},         {"capsule-protocol", "?1"},
  };
  EXPECT_EQ(headers, want);
}

TEST(MasqueH3, RefusedDeviceIsALoginFailureAfterOneAttempt) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    bool strangerKey;  // present a key the service does not know
  };
  const Case cases[] = {
      {"a key the service does not know", {}, true},
      {"the service refuses every device", {"--scenario", "access-denied"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tunnel t(c.extra);
    auto stranger = newKey();
    if (c.strangerKey) t.tls = tunnelTls(stranger.get(), t.service.serverKeyPem);
    runAsync([&]() -> asio::awaitable<void> {
      ConnectResult r = co_await t.connect();
      EXPECT_FALSE(r.ipConn || r.http3Client || r.udpSocket);
      CO_ASSERT_TRUE(r.error.has_value());
      EXPECT_EQ(r.error->message(), kLoginFailedText);
      EXPECT_TRUE(r.error->is(kLoginFailed));
    });
    EXPECT_EQ(t.service.events("connection").size(), 1u);
  }
}

TEST(MasqueH3, AnswersAndRefusalsOfTheService) {
  struct Case {
    std::vector<std::string> extra;
    bool tunnel;
    int status;
    const char* text;  // statusText, or the error
    std::size_t connections;
  };
  const Case cases[] = {
      {{"--scenario", "status:204"}, true, 204, "204 No Content", 1},
      {{"--scenario", "status:403"},
       false,
       0,
       "failed to dial connect-ip: connect-ip: server responded with 403",
       1},
      {{"--scenario", "no-datagram-setting"},
       false,
       0,
       "failed to dial connect-ip: connect-ip: server didn't enable datagrams",
       1},
      // Turned away once: a second connection at once gets through.
      {{"--scenario", "protocol-violation:1"}, true, 200, "200 OK", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra[1]);
    Tunnel t(c.extra);
    runAsync([&]() -> asio::awaitable<void> {
      ConnectResult r = co_await t.connect();
      if (c.tunnel) {
        CO_ASSERT_TRUE(connected(r));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.statusText, c.text);
        if (c.status == 200) {  // and packets flow on the second connection
          const Bytes packet = icmpEcho(2, 2, Bytes(20, 2));
          auto st = co_await writeOne(*r.ipConn, packet);
          CO_ASSERT_TRUE(st.ok());
          auto back = co_await readOne(*r.ipConn);
          CO_ASSERT_TRUE(back.ok());
          EXPECT_EQ(*back, forwarded(packet));
        }
        closeAll(r);
      } else {
        EXPECT_FALSE(r.ipConn || r.http3Client || r.udpSocket);
        CO_ASSERT_TRUE(r.error.has_value());
        EXPECT_EQ(r.error->message(), c.text);
      }
    });
    EXPECT_EQ(t.service.events("connection").size(), c.connections);
    if (!c.tunnel) {
      // The service is told why: application error 0 with the reason.
      const auto closes = t.service.waitForEvents("peer_close");
      ASSERT_EQ(closes.size(), 1u);
      const auto& close = closes[0].as_object();
      EXPECT_EQ(close.at("application"), true);
      EXPECT_EQ(close.at("code"), 0);
      EXPECT_EQ(close.at("reason"), "connect-ip dial failed");
    }
  }
}

TEST(MasqueH3, TurnedAwayTwiceFailsNamingTheViolation) {
  Tunnel t({"--scenario", "protocol-violation:2"});
  runAsync([&]() -> asio::awaitable<void> {
    ConnectResult r = co_await t.connect();
    EXPECT_FALSE(r.ipConn || r.http3Client || r.udpSocket);
    CO_ASSERT_TRUE(r.error.has_value());
    EXPECT_TRUE(r.error->message().starts_with(
        "failed to dial connect-ip: connect-ip: failed to read response: "))
        << r.error->message();
    EXPECT_NE(r.error->message().find("PROTOCOL_VIOLATION"), std::string::npos);
  });
  EXPECT_EQ(t.service.events("connection").size(), 2u);
}

TEST(MasqueH3, ServerKeyMustBeThePinnedOne) {
  Tunnel t;
  t.tls.pinnedKey = std::shared_ptr<gnutls_pubkey_st>(publicKeyOf(newKey().get()));
  runAsync([&]() -> asio::awaitable<void> {
    ConnectResult r = co_await t.connect();
    EXPECT_FALSE(r.ipConn || r.http3Client || r.udpSocket);
    CO_ASSERT_TRUE(r.error.has_value());
    EXPECT_TRUE(r.error->message().starts_with("failed to dial connect-ip: "))
        << r.error->message();
    EXPECT_NE(r.error->message().find(kPinMismatchDetail), std::string::npos) << r.error->message();
  });
  EXPECT_EQ(t.service.events("handshake").size(), 0u);
}

// What the service says about addressing decides which packets get in.
TEST(MasqueH3, IncomingPacketsAreChecked) {
  struct Case {
    const char* scenario;
    bool delivered;
  };
  const Case cases[] = {
      {"ok", true},
      {"address-assign", true},
      {"address-assign-other", false},
      {"route-advertisement", true},
      {"route-advertisement-other", false},
      // Datagrams of context 1 come first; they are not packets of ours.
      {"other-context", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    Tunnel t(
        {"--scenario", c.scenario, "--tunnel-address", "100.96.0.7", "--target", "100.80.0.1"});
    testlog::LogLines logs;
    const Bytes packet = inbound(40);
    runAsync([&]() -> asio::awaitable<void> {
      ConnectResult r = co_await t.connect();
      CO_ASSERT_TRUE(connected(r));
      auto st = co_await writeOne(*r.ipConn, packet);
      CO_ASSERT_TRUE(st.ok());
      if (c.delivered) {
        auto back = co_await readOne(*r.ipConn);
        CO_ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, forwarded(packet));
      } else {
        // The reader sees nothing; the log says why.
        std::optional<base::Result<Bytes>> read;
        auto reader = [&]() -> asio::awaitable<void> { read.emplace(co_await readOne(*r.ipConn)); };
        auto watcher = [&]() -> asio::awaitable<void> {
          const bool logged = co_await eventually(
              [&] { return logs.all().find("dropping proxied packet: ") != std::string::npos; });
          EXPECT_TRUE(logged) << logs.all();
          EXPECT_FALSE(read.has_value());
          r.ipConn->Close();
        };
        auto both = reader() && watcher();
        co_await std::move(both);
        CO_ASSERT_TRUE(read.has_value());
        EXPECT_FALSE(read->ok());
      }
      closeAll(r);
    });
    if (!c.delivered) {
      EXPECT_EQ(logs.all().find("handling stream failed"), std::string::npos);
    }
  }
}

TEST(MasqueH3, ControlCapsulesWeDoNotTakeCloseTheTunnel) {
  for (const char* scenario : {"address-request", "unknown-capsule"}) {
    SCOPED_TRACE(scenario);
    Tunnel t({"--scenario", scenario});
    testlog::LogLines logs;
    const Bytes packet = icmpEcho(4, 4, Bytes(24, 4));
    runAsync([&]() -> asio::awaitable<void> {
      ConnectResult r = co_await t.connect();
      CO_ASSERT_TRUE(connected(r));
      IpConn& conn = *r.ipConn;
      auto st = co_await writeOne(conn, packet);  // the capsule follows the first packet
      CO_ASSERT_TRUE(st.ok());
      base::Result<Bytes> got = co_await readOne(conn);
      if (got.ok()) got = co_await readOne(conn);  // the echo may come first
      CO_ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().is(base::kConnectionClosed)) << got.error().message();
      auto again = co_await readOne(conn);
      CO_ASSERT_FALSE(again.ok());
      EXPECT_TRUE(again.error().is(base::kConnectionClosed));
      Bytes buffer = withPrefix(packet);
      auto write = co_await conn.WritePacket(buffer, packet.size());
      CO_ASSERT_FALSE(write.ok());
      EXPECT_TRUE(write.error().is(base::kConnectionClosed));
      closeAll(r);
    });
    EXPECT_NE(logs.all().find("handling stream failed: "), std::string::npos) << logs.all();
  }
}

TEST(MasqueH3, PacketTooLargeForTheServiceComesBackAsIcmp) {
  Tunnel t({"--max-datagram-frame-size", "1200"});
  const Bytes big = ipv4(17, Bytes(1260, 0x11));  // 1280 bytes
  const Bytes small = icmpEcho(6, 6, Bytes(32, 6));
  runAsync([&]() -> asio::awaitable<void> {
    ConnectResult r = co_await t.connect();
    CO_ASSERT_TRUE(connected(r));
    Bytes buffer = withPrefix(big);
    auto icmp = co_await r.ipConn->WritePacket(buffer, big.size());
    CO_ASSERT_TRUE(icmp.ok());
    const Bytes& m = *icmp;
    CO_ASSERT_TRUE(m.size() == 20u + 8 + 28);
    EXPECT_EQ(m[9], kProtocolIcmp);
    EXPECT_TRUE(std::equal(m.begin() + 12, m.begin() + 16, kTargetAddress));  // from the target
    EXPECT_TRUE(std::equal(m.begin() + 16, m.begin() + 20, kTunnelAddress));  // to the sender
    EXPECT_EQ(m[20], 3);            // destination unreachable
    EXPECT_EQ(m[21], 4);            // fragmentation needed
    EXPECT_EQ(get16(m, 26), 1280);  // the MTU to use
    EXPECT_EQ(Bytes(m.begin() + 28, m.end()), Bytes(big.begin(), big.begin() + 28));
    // The tunnel stays up.
    auto st = co_await writeOne(*r.ipConn, small);
    CO_ASSERT_TRUE(st.ok());
    auto back = co_await readOne(*r.ipConn);
    CO_ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, forwarded(small));
    closeAll(r);
  });
}

// QUIC starts with 1200-byte packets; path-MTU discovery must find room for
// the stack's 1280-byte packets, or every full TCP segment would come back
// as ICMP. Until it has, a full packet may be refused that way.
TEST(MasqueH3, FullSizedPacketsGoOnceThePathIsProbed) {
  Tunnel t;
  const Bytes full = ipv4(17, Bytes(1260, 0x5c));  // 1280 bytes
  runAsync([&]() -> asio::awaitable<void> {
    ConnectResult r = co_await t.connect();
    CO_ASSERT_TRUE(connected(r));
    CO_ASSERT_TRUE(co_await sendOnceItFits(*r.ipConn, full));
    auto back = co_await readOne(*r.ipConn);
    CO_ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, forwarded(full));
    closeAll(r);
  });
}

// A flight of datagrams whose acknowledgements are all lost leaves nothing
// but datagrams in flight. QUIC's probe timeout must still run for them, or
// they fill the congestion window for good and nothing is sent again.
TEST(MasqueH3, PacketsFlowAgainAfterTheirAcknowledgementsWereLost) {
  // The second packet starts 2 s in which the service sends nothing.
  Tunnel t({"--scenario", "silent-after:2"});
  const Bytes full = ipv4(17, Bytes(1260, 0x98));  // 1280 bytes
  const Bytes marker = icmpEcho(0x99, 1, Bytes(32, 0x99));
  runAsync([&]() -> asio::awaitable<void> {
    ConnectResult r = co_await t.connect();
    CO_ASSERT_TRUE(connected(r));
    // First a full-sized packet there and back, once path-MTU discovery lets
    // it through, and a pause: the set-up's stream data and the discovery's
    // probes are acknowledged, so the flight below is all there is in flight.
    CO_ASSERT_TRUE(co_await sendOnceItFits(*r.ipConn, full));
    auto echo = co_await readOne(*r.ipConn);
    CO_ASSERT_TRUE(echo.ok());
    asio::steady_timer pause(co_await asio::this_coro::executor);
    pause.expires_after(std::chrono::milliseconds(200));
    co_await pause.async_wait(asio::use_awaitable);
    // Well over the initial congestion window.
    for (int i = 0; i < 40; ++i) {
      auto st = co_await writeOne(*r.ipConn, ipv4(17, Bytes(1000, static_cast<std::uint8_t>(i))));
      CO_ASSERT_TRUE(st.ok());
    }
    pause.expires_after(std::chrono::milliseconds(2500));
    co_await pause.async_wait(asio::use_awaitable);

    auto st = co_await writeOne(*r.ipConn, marker);
    CO_ASSERT_TRUE(st.ok());
    // Echoes of packets that were still waiting may come first.
    bool echoed = false;
    auto readUntilMarker = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto back = co_await readOne(*r.ipConn);
        if (!back) co_return;
        if (*back == forwarded(marker)) {
          echoed = true;
          co_return;
        }
      }
    };
    pause.expires_after(std::chrono::seconds(20));
    co_await (readUntilMarker() || pause.async_wait(asio::use_awaitable));
    EXPECT_TRUE(echoed) << "nothing came back after the silence";
    closeAll(r);
  });
}

TEST(MasqueH3, SocketFamilyFollowsTheEndpoint) {
  struct Case {
    const char* endpoint;
    std::vector<std::string> extra;
    const char* bound;
  };
  const Case cases[] = {
      {"127.0.0.1", {}, "0.0.0.0"},
      {"::ffff:127.0.0.1", {}, "0.0.0.0"},
      {"::1", {"--listen", "::1"}, "::"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    Tunnel t(c.extra, c.endpoint);
    runAsync([&]() -> asio::awaitable<void> {
      ConnectResult r = co_await t.connect();
      CO_ASSERT_TRUE(connected(r));
      EXPECT_EQ(r.udpSocket->localEndpoint().address().to_string(), c.bound);
      EXPECT_NE(r.udpSocket->localEndpoint().port(), 0);
      const Bytes packet = icmpEcho(8, 8, Bytes(8, 8));
      auto st = co_await writeOne(*r.ipConn, packet);
      CO_ASSERT_TRUE(st.ok());
      auto back = co_await readOne(*r.ipConn);
      CO_ASSERT_TRUE(back.ok());
      closeAll(r);
    });
  }
}

TEST(MasqueH3, SocketReceiveBufferHoldsABurst) {
  // The default buffer (208 KiB) overflowed during downloads over loopback,
  // and every datagram it dropped cut the congestion window.
  std::ifstream limitFile("/proc/sys/net/core/rmem_max");
  long limit = 0;
  if (!(limitFile >> limit)) GTEST_SKIP() << "no /proc/sys/net/core/rmem_max to compare with";
  asio::io_context io;
  auto made =
      pexil::internal::UdpSocket::listen(io.get_executor(), asio::ip::make_address("127.0.0.1"));
  ASSERT_TRUE(made.ok()) << made.error().message();
  asio::socket_base::receive_buffer_size size;
  (*made)->socket().get_option(size);
  // What was granted (asio undoes Linux's doubling): the smaller of what
  // was asked and the system's limit.
  EXPECT_GE(size.value(), std::min(limit, 4L * 1024 * 1024));
}

TEST(MasqueH3, CloseEndsPendingReadsAndTheRequest) {
  Tunnel t;
  runAsync([&]() -> asio::awaitable<void> {
    ConnectResult r = co_await t.connect();
    CO_ASSERT_TRUE(connected(r));
    co_await expectCloseEndsPendingRead(*r.ipConn);
    // The service sees the request end while the connection is still up.
    const bool ended =
        co_await eventually([&] { return !t.service.events("tunnel_closed").empty(); });
    EXPECT_TRUE(ended);
    closeAll(r);
  });
}

}  // namespace
}  // namespace pexil::internal

#endif  // TL_MASQUE_H3
