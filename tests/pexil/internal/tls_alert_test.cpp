#include "pexil/internal/tls/tls_alert.h"

#include "masque_fixture.h"
#include "pexil/internal/maintain/connect_tunnel.h"
#include "pexil/internal/tls/tls_stream.h"

#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

namespace pexil::internal {
namespace {

using namespace masquetest;

TEST(TlsAlert, NamesReadLikeTheServicesOtherClients) {
  const std::pair<int, const char*> cases[] = {
      {49, "remote error: tls: access denied"},
      {42, "remote error: tls: bad certificate"},
      {40, "remote error: tls: handshake failure"},
      {48, "remote error: tls: unknown certificate authority"},
      {45, "remote error: tls: expired certificate"},
      {70, "remote error: tls: protocol version not supported"},
      {80, "remote error: tls: internal error"},
      {116, "remote error: tls: certificate required"},
      {250, "remote error: tls: alert(250)"},
  };
  for (const auto& [alert, text] : cases) {
    EXPECT_EQ(tlsRemoteAlertError(alert).message(), text);
  }
}

// The GnuTLS stand-in refuses every client with alert 49, at the
// ClientHello or after a completed handshake (as the service does once it
// has looked at the client certificate).
struct AlertServer {
  explicit AlertServer(const char* when)
      : process({TL_TLS_ALERT_SERVER, "--when", when}),
        port(process.readyInt("port")),
        serverKey(process.readyString("server_key")) {}
  FixtureProcess process;
  int port;
  std::string serverKey;
};

TEST(TlsAlert, HandshakeNamesTheReceivedAlert) {
  AlertServer server("handshake");
  auto device = newKey();
  auto tls = tunnelTls(device.get(), server.serverKey);
  runAsync([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const std::string loopback = "127.0.0.1";
    auto dial = dialTcp(ex, loopback, static_cast<std::uint16_t>(server.port));
    auto tcp = co_await std::move(dial);
    CO_ASSERT_TRUE(tcp.ok());
    auto handshake = tlsHandshake(std::move(*tcp), tls);
    auto stream = co_await std::move(handshake);
    CO_ASSERT_FALSE(stream.ok());
    EXPECT_EQ(stream.error().message(), "remote error: tls: access denied");
  });
}

TEST(TlsAlert, RefusedCertificateIsTheLoginFailure) {
  for (const char* when : {"handshake", "after"}) {
    SCOPED_TRACE(when);
    AlertServer server(when);
    auto device = newKey();
    auto tls = tunnelTls(device.get(), server.serverKey);
    const std::optional endpoint = tcpEndpoint(server.port);
    runAsync([&]() -> asio::awaitable<void> {
      ConnectResult r =
          co_await ConnectTunnel(tls, QuicSettings{}, "https://masque.test", endpoint, true);
      CO_ASSERT_TRUE(r.error.has_value());
      EXPECT_FALSE(r.ipConn);
      EXPECT_EQ(r.error->message(), kLoginFailedText);
      EXPECT_TRUE(r.error->is(kLoginFailed));
    });
  }
}

}  // namespace
}  // namespace pexil::internal
