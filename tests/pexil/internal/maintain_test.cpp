/*
 * Runs the tunnel maintenance loop against a fake device, a fake connection and scripted connect
 * answers. The loop runs on the fixture's single io thread, while the test thread feeds the
 * queues, waits for exact log lines and reads the recorded packets. A test starts the loop, sends
 * a packet to end the idle wait, and waits for the line that reports the connect before it touches
 * the connection the script made. Tear-down cancels the loop and waits for its last line before
 * the io thread is stopped. The sleep test stands apart with its own io context.
 */
#include "pexil/internal/maintain/maintain.h"

#include "base/log.h"
#include "base/queue.h"
#include "base/task.h"
#include "pexil/internal/h3/udp_socket.h"
#include "pexil/internal/ip_conn.h"
#include "support/log_lines.h"
#include "support/tunnel_loop.h"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using pexil::internal::ConnectResult;
using Packet = std::vector<std::uint8_t>;

// Packets reach the loop from two places: outbound, where a reader waits, and ready, which is
// handed over without a suspension and goes first. TryReadPacket looks at ready alone and answers
// 0 when it is empty.
class FakeDevice final : public pexil::internal::TunnelDevice {
 public:
  base::Queue<Packet> outbound{64};
  std::mutex mu;
  std::vector<Packet> inbound;
  bool failWrites = false;
  std::deque<Packet> ready;  // taken without suspending, as the real stack does

  // The lock ends before the first co_await: held across the wait, it would block the test thread
  // and the loop's own WritePacket. buf must be at least as long as the packet, as the copy checks
  // no size.
  asio::awaitable<base::Result<std::size_t>> ReadPacket(std::span<std::uint8_t> buf) override {
    std::optional<Packet> p;
    {
      std::lock_guard lock(mu);
      if (!ready.empty()) {
        p = std::move(ready.front());
        ready.pop_front();
      }
    }
    if (!p) {
      // As the real stack does: a read cancelled before it could wait ends
      // at once, so a cancellation that came between two waits is not lost.
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        co_return base::Error("read packet: canceled", &base::kCanceled);
      }
      p = co_await outbound.receive();
    }
    if (!p) co_return base::Error("device closed");
    std::copy(p->begin(), p->end(), buf.begin());
    co_return p->size();
  }
  base::Result<std::size_t> TryReadPacket(std::span<std::uint8_t> buf) override {
    std::lock_guard lock(mu);
    if (ready.empty()) return std::size_t{0};
    Packet p = std::move(ready.front());
    ready.pop_front();
    std::copy(p.begin(), p.end(), buf.begin());
    return p.size();
  }
  base::Status WritePacket(std::span<const std::uint8_t> packet) override {
    std::lock_guard lock(mu);
    if (failWrites) return base::Error("stack refused the packet");
    inbound.emplace_back(packet.begin(), packet.end());
    return {};
  }
  std::size_t inboundCount() {
    std::lock_guard lock(mu);
    return inbound.size();
  }
};

// The test plays the service through fromService and finds in sent what the loop wrote. The
// connection is closed by the test, to act as the service, and also on the io thread, hence the
// atomic flag.
class FakeConn final : public pexil::internal::IpConn {
 public:
  explicit FakeConn(asio::any_io_executor ex) : ex_(ex) {}
  base::Queue<Packet> fromService{64};
  std::mutex mu;
  std::vector<Packet> sent;
  std::atomic<bool> closed{false};
  // Backs the span that ReadPacket returns, which is valid until the next packet replaces it.
  Packet current;
  std::optional<base::Error> nextWriteError;
  // Packets already written when work queued behind the first write got to
  // run on the connection's executor.
  std::optional<std::size_t> sentWhenOthersRan;

  asio::awaitable<base::Result<std::span<const std::uint8_t>>> ReadPacket() override {
    auto p = co_await fromService.receive();
    if (!p) co_return pexil::internal::connectionClosedError();
    current = std::move(*p);
    co_return std::span<const std::uint8_t>(current);
  }
  // The packet starts at buffer[1], after one byte kept for a prefix, so buffer must hold length +
  // 1 bytes. An empty result means there is no ICMP answer.
  asio::awaitable<base::Result<Packet>> WritePacket(std::span<std::uint8_t> buffer,
                                                    std::size_t length) override {
    if (closed) co_return pexil::internal::connectionClosedError();
    std::lock_guard lock(mu);
    if (nextWriteError) {
      auto e = *nextWriteError;
      nextWriteError.reset();
      co_return e;
    }
    sent.emplace_back(buffer.begin() + 1, buffer.begin() + 1 + static_cast<long>(length));
    if (sent.size() == 1) {
      // This runs only after the writing coroutine gives up the io thread. A loop that suspends
      // after each packet would leave 1 here; one that writes a burst of 8 in one go leaves 8.
      asio::post(ex_, [this] {
        std::lock_guard lock(mu);
        sentWhenOthersRan = sent.size();
      });
    }
    co_return Packet{};
  }
  // The flag fails later writes; closing the queue ends a read that waits.
  void Close() override {
    closed = true;
    fromService.close();
  }
  std::size_t sentCount() {
    std::lock_guard lock(mu);
    return sent.size();
  }

 private:
  asio::any_io_executor ex_;
};

// TearDown waits for the extra line, which shows that the loop has returned.
asio::awaitable<void> runLoop(pexil::internal::MaintainTunnelConfig cfg) {
  co_await pexil::internal::MaintainTunnel(std::move(cfg));
  base::logLine("loop ended");
}

class MaintainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One thread, as the program runs its network side.
    threads_.emplace_back([this] { io_.run(); });
  }
  // The order matters. The signal is emitted on the io thread because it must not be used while
  // the loop's coroutine runs on another. The wait lets the loop unwind while its thread still
  // runs; only then is the context stopped and the thread joined, before the members they use are
  // destroyed.
  void TearDown() override {
    asio::post(io_, [this] { stop_.emit(asio::cancellation_type::terminal); });
    lines_.waitFor("loop ended");
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Starts the loop; every connect attempt takes the next scripted answer.
  void start(std::deque<std::function<ConnectResult()>> answers) {
    answers_ = std::move(answers);
    pexil::internal::MaintainTunnelConfig cfg = tunnelloop::settings(device_);
    // Runs on the io thread. The answer is picked under the lock but called after its release, so
    // a script may take other locks. Once the script is used up, each further attempt fails with
    // an error.
    cfg.Connect = [this](const pexil::internal::TlsConfig&, pexil::internal::QuicSettings,
                         const std::optional<pexil::config::EndpointAddress>&,
                         bool) -> asio::awaitable<ConnectResult> {
      std::function<ConnectResult()> next;
      {
        std::lock_guard lock(mu_);
        ++attempts_;
        if (!answers_.empty()) {
          next = answers_.front();
          answers_.pop_front();
        }
      }
      if (!next) co_return ConnectResult{nullptr, 0, "", base::Error("no more answers")};
      co_return next();
    };
    base::spawn(io_.get_executor(), "tunnel", runLoop(std::move(cfg)), {.cancel = stop_.slot()});
  }

  // Called from a script, so on the io thread. keep leaves the test a handle on the connection the
  // loop gets; the test reads it once a log line shows that the connect is over.
  ConnectResult connected(std::shared_ptr<FakeConn>& keep, int status = 200,
                          std::string text = "200 OK") {
    keep = std::make_shared<FakeConn>(io_.get_executor());
    return tunnelloop::connected(keep, status, std::move(text));
  }

  // For conditions that no log line marks. It polls for up to 30 seconds, 3000 times 10 ms, and
  // calls pred once more for the assertion, so pred must be repeatable.
  void waitUntil(const std::function<bool()>& pred) {
    for (int i = 0; i < 3000 && !pred(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(pred());
  }

  testlog::LogLines lines_;
  asio::io_context io_;
  // Keeps run() from returning while the loop has not been spawned yet.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  asio::cancellation_signal stop_;
  std::shared_ptr<FakeDevice> device_ = std::make_shared<FakeDevice>();
  std::mutex mu_;
  std::deque<std::function<ConnectResult()>> answers_;
  int attempts_ = 0;
};

TEST_F(MaintainTest, IdlePacketIsDroppedThenPumpsCarryBothWaysUntilTheServiceCloses) {
  std::shared_ptr<FakeConn> conn;
  start({[&] { return connected(conn); }});
  lines_.waitFor("Tunnel idle. Waiting for outbound activity before reconnecting...");
  device_->outbound.offer(Packet(60, 0x45));  // the idle wait's packet: dropped
  lines_.waitFor("Detected outbound activity (60 bytes). Reconnecting...");
  lines_.waitFor("Establishing MASQUE connection to 192.0.2.1:443");
  lines_.waitFor("Connected to MASQUE server");

  device_->outbound.offer(Packet{0x45, 1, 2, 3});
  conn->fromService.offer(Packet{0x45, 9, 9});
  waitUntil([&] { return conn->sentCount() == 1 && device_->inboundCount() == 1; });
  EXPECT_EQ(conn->sent[0], (Packet{0x45, 1, 2, 3}));  // the idle packet never went out
  EXPECT_EQ(device_->inbound[0], (Packet{0x45, 9, 9}));

  conn->Close();  // the service went away
  lines_.waitFor(
      "Tunnel connection lost: connection closed while reading from IP connection: connect-ip: "
      "connection closed. Reconnecting...");
  // The 2 asks for the second idle line; the first was logged at the start.
  lines_.waitFor("Tunnel idle. Waiting for outbound activity before reconnecting...", 2);
  EXPECT_EQ(lines_.count("Pump shutdown grace of 2s expired; a stale TUN reader may still be "
                         "parked (readMu will serialize next cycle)"),
            0);
}

// Neither a failed dial nor a refused status is retried at once: each returns to the idle wait,
// and a new packet starts the next attempt. The refused answer still brings a connection, which
// has to be closed.
TEST_F(MaintainTest, FailedAndRefusedConnectsWaitForTheNextPacket) {
  std::shared_ptr<FakeConn> conn;
  start({[] {
           return ConnectResult{nullptr, 0, "", base::Error("dial tcp: refused")};
         },
         [&] { return connected(conn, 204, "204 No Content"); }});
  device_->outbound.offer(Packet(20, 0x45));
  lines_.waitFor("Failed to connect tunnel: dial tcp: refused");
  lines_.waitFor("Tunnel idle. Waiting for outbound activity before reconnecting...", 2);
  device_->outbound.offer(Packet(20, 0x45));
  lines_.waitFor("Tunnel connection failed: 204 No Content");
  waitUntil([&] { return conn->closed.load(); });  // closed right after the line
  lines_.waitFor("Tunnel idle. Waiting for outbound activity before reconnecting...", 3);
}

// The two directions differ: a write the connection refuses leaves the cycle running, while a
// write the device refuses ends the cycle and closes the connection.
TEST_F(MaintainTest, PassingWriteErrorsAreLoggedAndTheDeviceRefusalEndsTheCycle) {
  std::shared_ptr<FakeConn> conn;
  start({[&] { return connected(conn); }});
  device_->outbound.offer(Packet(20, 0x45));
  lines_.waitFor("Connected to MASQUE server");
  {
    std::lock_guard lock(conn->mu);
    conn->nextWriteError = base::Error("no room");
  }
  device_->outbound.offer(Packet{0x45, 1});
  lines_.waitFor("Error writing to IP connection: no room, continuing...");
  device_->outbound.offer(Packet{0x45, 2});
  // The failed write recorded nothing, so the one counted here is the packet after it.
  waitUntil([&] { return conn->sentCount() == 1; });

  {
    std::lock_guard lock(device_->mu);
    device_->failWrites = true;
  }
  conn->fromService.offer(Packet{0x45, 3});
  lines_.waitFor(
      "Tunnel connection lost: failed to write to TUN device: stack refused the packet. "
      "Reconnecting...");
  // The reader of the ended cycle was cancelled, not left parked.
  lines_.waitFor("Tunnel idle. Waiting for outbound activity before reconnecting...", 2);
  EXPECT_TRUE(conn->closed);
  EXPECT_EQ(lines_.count("Pump shutdown grace of 2s expired; a stale TUN reader may still be "
                         "parked (readMu will serialize next cycle)"),
            0);
}

TEST_F(MaintainTest, ABurstReadyAtTheDeviceReachesTheConnectionInOneTurn) {
  // Nothing else may run on the io thread between the packets of a burst,
  // so the connection can send the burst as one write.
  std::shared_ptr<FakeConn> conn;
  start({[&] {
    auto r = connected(conn);
    std::lock_guard lock(device_->mu);
    // The burst is laid out while connecting, after the idle wait is over. Put there earlier, its
    // first packet would be taken as the wake-up, since ReadPacket prefers ready.
    for (std::uint8_t i = 1; i <= 8; ++i) device_->ready.push_back(Packet{0x45, i});
    return r;
  }});
  device_->outbound.offer(Packet(20, 0x45));  // the idle wake-up
  lines_.waitFor("Connected to MASQUE server");
  waitUntil([&] {
    std::lock_guard lock(conn->mu);
    return conn->sentWhenOthersRan.has_value();
  });
  std::lock_guard lock(conn->mu);
  EXPECT_EQ(*conn->sentWhenOthersRan, 8u);
  ASSERT_EQ(conn->sent.size(), 8u);
  EXPECT_EQ(conn->sent[7], (Packet{0x45, 8}));
}

TEST_F(MaintainTest, AnHttp3CyclesSocketIsClosedAfterItsIpConnection) {
  // A cycle that ends, and an answer the loop refuses: each closes its
  // socket once the IP connection is closed.
  std::shared_ptr<FakeConn> first;
  std::shared_ptr<FakeConn> second;
  std::shared_ptr<pexil::internal::UdpSocket> sockets[2];
  bool connClosedFirst[2] = {false, false};
  for (auto& s : sockets) {
    auto made =
        pexil::internal::UdpSocket::listen(io_.get_executor(), asio::ip::make_address("127.0.0.1"));
    ASSERT_TRUE(made.ok()) << made.error().message();
    s = *made;
  }
  start({[&] {
           auto r = connected(first);
           r.udpSocket = sockets[0];
           return r;
         },
         [&] {
           auto r = connected(second, 204, "204 No Content");
           r.udpSocket = sockets[1];
           return r;
         }});
  device_->outbound.offer(Packet(20, 0x45));
  lines_.waitFor("Connected to MASQUE server");
  // Watch from the io thread, where the loop closes things.
  auto closedOnIo = [&](int i, FakeConn& conn) {
    // The handler posted below refers to this stack frame, which get() keeps alive until the value
    // is set. Calling this from the io thread would block the thread that has to set it.
    std::promise<bool> open;
    asio::post(io_, [&] {
      if (!sockets[i]->isOpen()) connClosedFirst[i] = conn.closed.load();
      open.set_value(sockets[i]->isOpen());
    });
    return !open.get_future().get();
  };
  // While the connection is up, its socket has to stay open.
  EXPECT_FALSE(closedOnIo(0, *first));
  first->Close();  // the service went away
  waitUntil([&] { return closedOnIo(0, *first); });
  EXPECT_TRUE(connClosedFirst[0]);
  lines_.waitFor("Tunnel idle. Waiting for outbound activity before reconnecting...", 2);
  device_->outbound.offer(Packet(20, 0x45));
  lines_.waitFor("Tunnel connection failed: 204 No Content");
  waitUntil([&] { return closedOnIo(1, *second); });
  EXPECT_TRUE(connClosedFirst[1]);
}

// A sleep of 0 counts as completed, not cancelled. The 50 ms timer is there to fire during the
// hour-long sleep, and its cancellation must let run() return instead of waiting the hour out.
TEST(SleepCtx, WaitsOrReportsCancellation) {
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::vector<bool> results;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        results.push_back((co_await pexil::internal::sleepCtx(1ms)).ok());
        results.push_back((co_await pexil::internal::sleepCtx(0ms)).ok());
        results.push_back((co_await pexil::internal::sleepCtx(1h)).ok());  // cancelled below
      },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::steady_timer t(io, 50ms);
  t.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
  io.run();
  EXPECT_EQ(results, (std::vector<bool>{true, true, false}));
}

}  // namespace
