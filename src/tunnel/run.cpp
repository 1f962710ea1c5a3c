/*
 * Brings the tunnel up from the stored configuration and stays with it. The device and endpoint
 * keys become TLS settings, an endpoint is chosen, and a user-space stack is created on the
 * configured IPv4 address. That one stack is shared by the spawned maintenance loop, the forwarded
 * ports and the probe loop. Each set-up step returns its error at once, so the loop is spawned
 * only when all of them have succeeded.
 */
#include "tunnel/tunnel.h"

#include "base/gofmt.h"
#include "base/ip.h"
#include "base/log.h"
#include "base/task.h"
#include "forward/forward.h"
#include "pexil/config/config.h"
#include "pexil/internal/maintain.h"
#include "tunnel/netstack.h"
#include "tunnel/tls_identity.h"

#include <boost/asio/this_coro.hpp>

namespace tunnel {

namespace asio = boost::asio;

namespace {

constexpr int kMtu = 1280;

// "tunnel address: " with the parser's words, as the other clients print it.
base::Error addressError(const std::string& text) {
  return base::Error::wrap("tunnel address: ",
                           base::Error("ParseAddr(" + base::quote(text) + "): unable to parse IP"));
}

}  // namespace

asio::awaitable<base::Error> run(bool quic, const base::Context& ctx) {
  auto key = pexil::config::GetEcPrivateKey();
  if (!key) co_return base::Error::wrap("device key: ", key.error());
  auto pinned = pexil::config::GetEcEndpointPublicKey();
  if (!pinned) co_return base::Error::wrap("endpoint key: ", pinned.error());
  // selfCert borrows the key through get(), so it has to run before the key is moved into the TLS
  // settings.
  auto chain = selfCert(key->get());
  if (!chain) co_return chain.error();
  pexil::internal::TlsConfig tls =
      PrepareTlsConfig(std::move(*key), std::move(*pinned), std::move(*chain),
                       std::string(base::buildSettings().masqueServerName));
  auto endpoint = pexil::config::SelectEndpointFromConfig(!quic, false, 443);
  if (!endpoint) co_return endpoint.error();

  const std::string& v4 = pexil::config::deviceConfig().IPv4;
  const auto address = base::parseIp(v4);
  // to_v4() below throws on an IPv6 address, so one that parses is refused here with the same
  // error as junk.
  if (!address || !address->is_v4()) co_return addressError(v4);

  auto ex = co_await asio::this_coro::executor;
  auto stack = Netstack::Create(
      ex, {address->to_v4(), asio::ip::make_address_v4("1.1.1.1"), kMtu});
  if (!stack) co_return stack.error();
  // Held in the coroutine frame, which keeps the references passed to forward valid across the
  // awaits.
  std::shared_ptr<Netstack> network = *stack;

  base::logf("connecting to Cloudflare {} over {}", endpoint->toString(), quic ? "QUIC" : "HTTP/2");

  pexil::internal::MaintainTunnelConfig cfg;
  cfg.TLSConfig = std::move(tls);
  cfg.KeepalivePeriod = std::chrono::seconds(30);
  cfg.Endpoint = *endpoint;
  cfg.Device = network;
  cfg.MTU = kMtu;
  cfg.ReconnectDelay = std::chrono::seconds(5);
  // Has to match the flag given to the endpoint selection: quic false makes both true.
  cfg.UseHTTP2 = !quic;
  base::spawn(ex, "tunnel", pexil::internal::MaintainTunnel(std::move(cfg)));

  auto opening = forward::openForwardedPorts(ex, *network, ctx);
  if (auto st = co_await std::move(opening); !st) co_return st.error();
  co_await forward::probeLoop(*network, ctx);
  co_return base::Error("probe ended");  // never: the probe runs for the life of the process
}

}  // namespace tunnel
