/*
 * Turns a device configuration and options into a running tunnel without waiting for it to
 * connect. Keys, certificate, endpoint and address are checked in turn, and the first failure is
 * returned. The new stack then goes two ways: to the maintenance loop as its device, and back to
 * the caller for dialling.
 */
#include "base/ip.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/task.h"
#include "pexil/internal/maintain/connect_tunnel.h"
#include "pexil/internal/maintain/maintain.h"
#include "tunnel/tls_identity.h"
#include "tunnel/tunnel.h"

namespace tunnel {

namespace asio = boost::asio;

namespace {

// One value for the stack and the maintenance loop, so both work with the same packet size.
constexpr int kMtu = 1280;

// "tunnel address: " with the parser's words, as the other clients print it.
base::Error addressError(const std::string& text) {
  return base::Error::wrap("tunnel address: ",
                           base::Error("ParseAddr(" + base::quote(text) + "): unable to parse IP"));
}

}  // namespace

base::Result<std::shared_ptr<Netstack>> startTunnel(const asio::any_io_executor& ex,
                                                    const pexil::config::Config& device,
                                                    const TunnelOptions& options) {
  auto key = device.GetEcPrivateKey();
  if (!key) return base::Error::wrap("device key: ", key.error());
  auto pinned = device.GetEcEndpointPublicKey();
  if (!pinned) return base::Error::wrap("endpoint key: ", pinned.error());
  // The key is only borrowed here; the next step moves it away, so this order matters.
  auto chain = selfCert(key->get());
  if (!chain) return chain.error();
  pexil::internal::TlsConfig tls = PrepareTlsConfig(std::move(*key), std::move(*pinned),
                                                    std::move(*chain), options.masqueServerName);
  auto endpoint = device.SelectEndpointFromConfig(!options.quic, false, 443, options.endpoints);
  if (!endpoint) return endpoint.error();

  const auto address = base::parseIp(device.IPv4);
  // An IPv6 address parses but would make to_v4() throw, so it takes the error path too.
  if (!address || !address->is_v4()) return addressError(device.IPv4);

  auto stack = Netstack::Create(ex, {address->to_v4(), asio::ip::make_address_v4("1.1.1.1"), kMtu});
  if (!stack) return stack.error();

  base::logf("connecting to Cloudflare {} over {}", endpoint->toString(),
             options.quic ? "QUIC" : "HTTP/2");

  pexil::internal::MaintainTunnelConfig cfg;
  cfg.TLSConfig = std::move(tls);
  cfg.KeepalivePeriod = std::chrono::seconds(30);
  cfg.Endpoint = *endpoint;
  cfg.Device = *stack;
  cfg.MTU = kMtu;
  cfg.ReconnectDelay = std::chrono::seconds(5);
  cfg.UseHTTP2 = !options.quic;
  // The URI is captured by copy because options is the caller's reference and may be gone when the
  // loop, running later on ex, makes a connection.
  cfg.Connect = [uri = options.connectUri](
                    const pexil::internal::TlsConfig& tls, pexil::internal::QuicSettings quic,
                    const std::optional<pexil::config::EndpointAddress>& at, bool http2) {
    return pexil::internal::ConnectTunnel(tls, quic, uri, at, http2);
  };
  // Kept as the last step: anything that can fail belongs above it, or an error return would leave
  // the task behind.
  base::spawn(ex, "tunnel", pexil::internal::MaintainTunnel(std::move(cfg)));
  return *stack;
}

}  // namespace tunnel
