/*
 * Runs an endless loop that waits for outbound traffic on the device, makes one connection
 * attempt, pumps packets both ways while the connection lasts, and then sleeps before the next
 * turn. Each connection gets its own Cycle, through which the two pumps report errors and announce
 * their end, while the buffer pool and the read lock in Shared outlive the cycles. The first pump
 * error starts the teardown, which stops both pumps and waits a limited time for them.
 * Cancellation is checked by hand between steps, because throwing on it is switched off in the
 * main loop and in the sleep.
 */
#include "pexil/internal/maintain/maintain.h"

#include "base/async_mutex.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/quote.h"
#include "base/task.h"
#include "pexil/internal/h3/h3_client.h"
#include "pexil/internal/h3/udp_socket.h"
#include "pexil/internal/ip_conn.h"
#include "pexil/internal/maintain/net_buffer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>

namespace pexil::internal {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// State of one connection, held through shared_ptr by both pumps and by connectedCycle, so a pump
// that outlasts the teardown still has it. A pump reports at most once, just before it ends, so
// two error slots are enough.
struct Cycle {
  std::shared_ptr<IpConn> conn;
  base::Queue<base::Error> errors{2};
  int running = 2;
  base::Notify done;

  void report(base::Error e) { errors.offer(std::move(e)); }
  // Each pump calls this as its last step: running goes 2, 1, 0, and the second call wakes the
  // teardown. The counter is a plain int, so the pumps must not run in parallel.
  void pumpEnded() {
    if (--running == 0) done.notify();
  }
};

struct Shared {
  std::unique_ptr<NetBuffer> pool;
  // Serialises device reads across cycles: a pump of a new cycle never
  // reads while one of an earlier cycle is still parked in a read.
  base::AsyncMutex readMu;
};

using base::cancelled;

// At most this many packets of a burst go before the pump takes the
// device's lock again, so the pump of a newer cycle gets its turn.
constexpr int kBurstPackets = 64;

// Packets are read from byte 1 on, leaving byte 0 free in front: with an MTU of 1280 the buffer
// has 1281 bytes and a packet may fill bytes 1 to 1280. The connection's WritePacket gets the
// whole buffer together with the packet's length.
asio::awaitable<void> deviceToTunnel(std::shared_ptr<Shared> shared,
                                     std::shared_ptr<TunnelDevice> device,
                                     std::shared_ptr<Cycle> cycle, std::size_t mtu) {
  // One buffer for the pump's life: a write is done with it when it returns.
  std::vector<std::uint8_t> buf = shared->pool->Get();
  const auto packetRoom = std::span<std::uint8_t>(buf).subspan(1, mtu);
  // Read each time it is needed: cheaper than asking the coroutine.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  auto stopping = [&state] { return state.cancelled() != asio::cancellation_type::none; };
  // Packets the current burst may still take without a wait; at 0 the pump
  // takes the device's lock and waits for the next packet.
  int burstLeft = 0;
  for (;;) {
    if (stopping()) break;
    base::Result<std::size_t> n = std::size_t{0};
    // The first packet of a burst comes from a waiting read under the lock, and up to 63 more are
    // then taken without lock or wait. A result of 0 ends the burst early and leads back to the
    // waiting read.
    if (burstLeft > 0) {
      n = device->TryReadPacket(packetRoom);
      --burstLeft;
    } else {
      const bool locked = co_await shared->readMu.lock();
      // Without the lock the device must not be read, so the pump ends here, with no error
      // reported.
      if (!locked) break;
      n = co_await device->ReadPacket(packetRoom);
      shared->readMu.unlock();
      // The packet just read counts as the first of the 64.
      burstLeft = kBurstPackets - 1;
    }
    if (!n) {
      // Once the cycle is being stopped, a failed read is just the way the wait ends, so it is
      // reported only while the cycle is live.
      if (!stopping())
        cycle->report(base::Error::wrap("failed to read from TUN device: ", n.error()));
      break;
    }
    if (*n == 0) {  // the burst is over
      burstLeft = 0;
      continue;
    }
    if (stopping()) break;  // the cycle ended while we read: drop it
    auto icmp = co_await cycle->conn->WritePacket(buf, *n);
    // Only a closed connection ends the pump. Any other error costs this one packet and the loop
    // goes on.
    if (!icmp) {
      if (icmp.error().is(base::kConnectionClosed)) {
        cycle->report(
            base::Error::wrap("connection closed while writing to IP connection: ", icmp.error()));
        break;
      }
      base::logf("Error writing to IP connection: {}, continuing...", icmp.error());
      continue;
    }
    // A non-empty result is a packet coming back in answer to the one written, and it goes to the
    // device like inbound traffic.
    if (!icmp->empty()) {
      if (auto st = device->WritePacket(*icmp); !st) {
        if (st.error().is(base::kConnectionClosed)) {
          cycle->report(base::Error::wrap("connection closed while writing ICMP to TUN device: ",
                                          st.error()));
          break;
        }
        base::logf("Error writing ICMP to TUN device: {}, continuing...", st.error());
      }
    }
  }
  // The loop is left by break, not by co_return, so that these two lines run. If pumpEnded were
  // skipped, the teardown would sit out its whole grace period.
  shared->pool->Put(std::move(buf));
  cycle->pumpEnded();
}

// Does not watch the cycle's cancellation: closing the connection ends it.
asio::awaitable<void> tunnelToDevice(std::shared_ptr<TunnelDevice> device,
                                     std::shared_ptr<Cycle> cycle, bool http2) {
  for (;;) {
    auto packet = co_await cycle->conn->ReadPacket();
    if (!packet) {
      // Over HTTP/2 any read error ends the pump. Otherwise only a closed connection does, and
      // other errors are logged and the read is repeated.
      if (http2 || packet.error().is(base::kConnectionClosed)) {
        cycle->report(base::Error::wrap("connection closed while reading from IP connection: ",
                                        packet.error()));
        break;
      }
      base::logf("Error reading from IP connection: {}, continuing...", packet.error());
      continue;
    }
    if (auto st = device->WritePacket(*packet); !st) {
      cycle->report(base::Error::wrap("failed to write to TUN device: ", st.error()));
      break;
    }
  }
  cycle->pumpEnded();
}

// Returns once both pumps have ended or the grace period is over, with the connection closed in
// either case. The caller may then close what carried it.
asio::awaitable<void> connectedCycle(const MaintainTunnelConfig& cfg,
                                     std::shared_ptr<Shared> shared, std::shared_ptr<IpConn> conn) {
  base::logLine("Connected to MASQUE server");
  auto cycle = std::make_shared<Cycle>();
  cycle->conn = conn;
  const auto ex = co_await asio::this_coro::executor;
  asio::cancellation_signal pumpContext;
  base::spawn(ex, "device-to-tunnel pump",
              deviceToTunnel(shared, cfg.Device, cycle, static_cast<std::size_t>(cfg.MTU)),
              {.cancel = pumpContext.slot()});
  base::spawn(ex, "tunnel-to-device pump", tunnelToDevice(cfg.Device, cycle, cfg.UseHTTP2));
  // Comes after both pumps are spawned, so that packets the device now releases have a pump to
  // pick them up.
  cfg.Device->TunnelUp();

  // One report from either pump is enough to end the cycle for both.
  std::optional<base::Error> first = co_await cycle->errors.receive();
  base::logf("Tunnel connection lost: {}. Reconnecting...",
             first ? first->message() : std::string("pumps ended"));
  // The pumps can be parked in different places: the signal ends a wait on the device, and closing
  // the connection ends a read from the tunnel. Both steps are needed.
  pumpContext.emit(asio::cancellation_type::terminal);
  conn->Close();

  asio::steady_timer grace(co_await asio::this_coro::executor, kPumpShutdownGrace);
  // Index 0 means that both pumps ended, index 1 that the timer ran out first. A pump left behind
  // owns shares of the state it uses, so returning here does not pull that from under it.
  auto which = co_await (cycle->done.wait() || grace.async_wait(asio::use_awaitable));
  if (which.index() == 1) {
    base::logf(
        "Pump shutdown grace of {} expired; a stale TUN reader may still be parked (readMu will "
        "serialize next cycle)",
        base::formatDuration(kPumpShutdownGrace));
  }
}

}  // namespace

asio::awaitable<base::Status> sleepCtx(std::chrono::steady_clock::duration d) {
  co_await asio::this_coro::throw_if_cancelled(false);  // see base/task.h
  if (d <= std::chrono::steady_clock::duration::zero()) {
    const bool stopping = co_await cancelled();
    if (stopping) co_return base::Error("context canceled", &base::kCanceled);
    co_return base::Status{};
  }
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  const bool stopping = co_await cancelled();
  // Both tests are needed: ec is set when the wait is cut short, while the second catches a
  // cancellation that came when the timer had already expired.
  if (ec || stopping) co_return base::Error("context canceled", &base::kCanceled);
  co_return base::Status{};
}

// The configuration is taken by value, so it lives in this coroutine's frame across every
// suspension, and connectedCycle can borrow it by reference.
asio::awaitable<void> MaintainTunnel(MaintainTunnelConfig cfg) {
  co_await asio::this_coro::throw_if_cancelled(false);  // see base/task.h
  const bool tcp = cfg.Endpoint && cfg.Endpoint->transport == config::Transport::TCP;
  // A mismatch between endpoint and mode ends the process at once, without running destructors.
  // With no endpoint set the check is skipped.
  if (cfg.Endpoint && tcp != cfg.UseHTTP2) {
    base::logf("MaintainTunnel: {} mode needs a {} endpoint", cfg.UseHTTP2 ? "HTTP/2" : "HTTP/3",
               cfg.UseHTTP2 ? "TCP" : "UDP");
    std::_Exit(1);
  }
  auto shared = std::make_shared<Shared>();
  // One byte more than the MTU, for the free byte in front of each packet.
  shared->pool = NewNetBuffer(static_cast<long long>(cfg.MTU) + 1);
  const std::string endpointText = cfg.Endpoint ? cfg.Endpoint->toString() : "<nil>";

  for (;;) {
    const bool stopping = co_await cancelled();
    if (stopping) co_return;

    base::logLine("Tunnel idle. Waiting for outbound activity before reconnecting...");
    // This read only detects activity: the buffer returns to the pool before connecting, and of
    // the packet just the length is used.
    std::vector<std::uint8_t> buf = shared->pool->Get();
    auto idle = co_await cfg.Device->ReadPacket(
        std::span<std::uint8_t>(buf).subspan(1, static_cast<std::size_t>(cfg.MTU)));
    shared->pool->Put(std::move(buf));
    if (!idle) {
      const bool stopping = co_await cancelled();
      if (stopping) co_return;
      // A failed read falls through to the delay below, which keeps a device that fails repeatedly
      // from turning this loop into a busy one.
      base::logf("Failed to read from TUN device while waiting for activity: {}", idle.error());
    } else {
      base::logf("Detected outbound activity ({} bytes). Reconnecting...", *idle);
      base::logf("Establishing MASQUE connection to {}", endpointText);
      QuicSettings quic;
      quic.enableDatagrams = true;
      quic.keepAlivePeriod = cfg.KeepalivePeriod;
      ConnectResult r = co_await cfg.Connect(cfg.TLSConfig, quic, cfg.Endpoint, cfg.UseHTTP2);
      // Shared ownership is needed because the pumps hold the connection through their Cycle and
      // may outlast this turn.
      std::shared_ptr<IpConn> conn(std::move(r.ipConn));
      if (r.error) {
        base::logf("Failed to connect tunnel: {}", *r.error);
        if (conn) conn->Close();
      } else if (r.status != 200) {
        base::logf("Tunnel connection failed: {}", r.statusText);
        if (conn) conn->Close();
      } else if (conn) {
        co_await connectedCycle(cfg, shared, conn);
      }
      // The IP connection is closed by now; then what carried it, in order.
      if (r.http3Client) r.http3Client->Close();
      if (r.udpSocket) r.udpSocket->Close();
    }

    const base::Status slept = co_await sleepCtx(cfg.ReconnectDelay);
    if (!slept) co_return;
  }
}

}  // namespace pexil::internal
