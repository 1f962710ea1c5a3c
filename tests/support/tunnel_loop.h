// What the tests of the tunnel loop share: its settings (HTTP/2 to
// 192.0.2.1:443, MTU 1280, a short reconnect delay) and an IP connection
// handle the loop can own while the test keeps the connection behind it.
#pragma once

#include "pexil/internal/ip_conn.h"
#include "pexil/internal/maintain/maintain.h"

#include <chrono>
#include <memory>

namespace tunnelloop {

inline pexil::internal::MaintainTunnelConfig settings(
    std::shared_ptr<pexil::internal::TunnelDevice> device) {
  pexil::internal::MaintainTunnelConfig cfg;
  cfg.Device = std::move(device);
  cfg.MTU = 1280;
  cfg.ReconnectDelay = std::chrono::milliseconds(50);
  cfg.UseHTTP2 = true;
  cfg.Endpoint =
      pexil::config::EndpointAddress{pexil::config::Transport::TCP, "192.0.2.1", false, 443};
  return cfg;
}

// The loop owns its handle; the test shares the connection behind it, so it
// can still look after the loop has let go.
template <typename Conn>
class Handle final : public pexil::internal::IpConn {
 public:
  explicit Handle(std::shared_ptr<Conn> c) : c_(std::move(c)) {}
  boost::asio::awaitable<base::Result<std::span<const std::uint8_t>>> ReadPacket() override {
    return c_->ReadPacket();
  }
  boost::asio::awaitable<base::Result<std::vector<std::uint8_t>>> WritePacket(
      std::span<std::uint8_t> buffer, std::size_t length) override {
    return c_->WritePacket(buffer, length);
  }
  void Close() override { c_->Close(); }

 private:
  std::shared_ptr<Conn> c_;
};

// A connect answer of status for conn, which the test keeps too.
template <typename Conn>
pexil::internal::ConnectResult connected(std::shared_ptr<Conn> conn, int status = 200,
                                         std::string text = "200 OK") {
  return pexil::internal::ConnectResult{std::make_unique<Handle<Conn>>(std::move(conn)), status,
                                        std::move(text), std::nullopt};
}

}  // namespace tunnelloop
