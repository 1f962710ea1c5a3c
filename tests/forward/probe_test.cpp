#include "base/task.h"
#include "fake_network.h"
#include "forward/forward.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <thread>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Polls cond until it holds or the bound passes.
bool eventually(const std::function<bool()>& cond, std::chrono::seconds bound = 15s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The probe's paused branch: connected is cleared (and the tray told once),
// nothing is dialled, and a probeWake sent meanwhile is kept for later.
TEST(ProbeLoop, PauseClearsConnectedAndKeepsAWakeForLater) {
  asio::io_context daemonIo;
  tcp::acceptor daemon(daemonIo,
                       {asio::ip::make_address("127.0.0.1"), 0});  // accepts in the backlog

  testing_support::KernelNetwork network;
  network.redirect = {{45876, daemon.local_endpoint().port()}};

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  // After io: the probe is still parked on its notifications at the end,
  // and what waits there holds on to io until the status goes.
  runtime::RuntimeStatus status;
  base::spawn(io.get_executor(), "probe",
              forward::probeLoop(network, asio::ip::make_address("10.0.0.5"), status));
  std::thread runner([&] { io.run(); });
  // Also when an assertion ends the test early: a thread still joinable at
  // the end would abort the whole binary and hide which check failed.
  struct Stop {
    asio::io_context& io;
    std::thread& runner;
    ~Stop() {
      io.stop();
      runner.join();
    }
  } stop{io, runner};

  ASSERT_TRUE(eventually([&] { return status.connected.load(); }));
  // The first result is always reported; the probe tells after it has set
  // connected, so the notice may come a moment after the flag.
  ASSERT_TRUE(eventually([&] { return status.statusChanged.tryTake(); }, 5s));

  status.paused = true;
  status.probeWake.notify();  // ends the confirmation wait at once
  ASSERT_TRUE(eventually([&] { return !status.connected.load(); }));
  EXPECT_TRUE(eventually([&] { return status.statusChanged.tryTake(); }, 5s));
  const int dials = network.dials.load();

  status.probeWake.notify();
  std::this_thread::sleep_for(3s);  // at least one whole paused sleep
  EXPECT_EQ(network.dials.load(), dials);
  EXPECT_FALSE(status.connected.load());
  EXPECT_FALSE(status.statusChanged.tryTake()) << "connected was false already: nothing to tell";
  EXPECT_TRUE(status.probeWake.tryTake()) << "the paused sleep must not take the wake";

  status.paused = false;
  EXPECT_TRUE(eventually([&] { return status.connected.load(); }, 10s));
  EXPECT_GT(network.dials.load(), dials);
}

}  // namespace
