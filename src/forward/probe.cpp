/*
 * Checks over and over whether the daemon accepts a connection through the tunnel, and publishes
 * the outcome in the shared runtime status. Each round dials, stores the result, then asks the
 * schedule how long to wait and whether the change is worth a log line and a notification. The
 * schedule holds no clock, so its answers depend only on the order of results passed to it.
 */
#include "forward/forward.h"

#include "runtime/names.h"

#include "base/clock.h"
#include "base/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace forward {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using std::chrono::seconds;

constexpr std::chrono::seconds kProbeDialTimeout{10};
constexpr std::chrono::seconds kPausedSleep{2};
constexpr std::chrono::minutes kRecentUse{10};

// as_tuple hands back a timer error as a value, so a cancelled wait does not throw.
asio::awaitable<void> sleepFor(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

ProbeSchedule::Step ProbeSchedule::next(bool reachable, bool recentUse) {
  // lastLogged_ starts as false, so without first_ an unreachable daemon would go unreported on
  // the first probe.
  Step step{seconds(0), reachable != lastLogged_ || first_};
  lastLogged_ = reachable;
  first_ = false;
  if (reachable && !steady_) {
    // A first success after a failure (or the start) is confirmed quickly
    // and does not yet forgive the failures.
    step.wait = seconds(3);
    // Only a second success in a row clears failures_. After three failures, one success and
    // another failure, the wait is 40 seconds, not 5.
    steady_ = true;
  } else if (reachable) {
    failures_ = 0;
    step.wait = recentUse ? seconds(20) : seconds(60);
  } else {
    steady_ = false;
    // Waits run 5, 10, 20, 40, 80, 160 and then 300 seconds (320 capped). Limiting the exponent to
    // 6 keeps the shift in range however long the outage lasts.
    step.wait = std::min(seconds(5) * (1 << std::min(failures_, 6)), seconds(300));
    ++failures_;
  }
  return step;
}

asio::awaitable<void> probeLoop(dialer::Dialer& network, asio::ip::address daemon,
                                runtime::RuntimeStatus& status) {
  const std::uint16_t port = runtime::kDaemonPorts[0];
  ProbeSchedule schedule;

  for (;;) {
    if (status.paused.load()) {
      // exchange returns the old value, so a pause notifies once rather than on each pass.
      if (status.connected.exchange(false)) status.statusChanged.notify();
      co_await sleepFor(kPausedSleep);  // a probeWake stays queued for later
      continue;
    }

    const auto started = std::chrono::steady_clock::now();
    auto conn = co_await network.DialTcp(daemon, port, kProbeDialTimeout);
    const bool reachable = conn.ok();
    if (reachable) {
      const auto rtt = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - started);
      status.rttMs.store(rtt.count());
      (*conn)->Close();
      status.lastError.store("");
    } else {
      status.lastError.store(conn.error().message());
    }
    status.connected.store(reachable);

    // The accept loop of the forwarded ports stores this time; 0 means no connection has been
    // accepted yet.
    const std::int64_t lastUse = status.lastUseMs.load();
    const bool recentUse =
        lastUse != 0 &&
        base::unixMillis() - lastUse <
            std::chrono::duration_cast<std::chrono::milliseconds>(kRecentUse).count();
    const ProbeSchedule::Step step = schedule.next(reachable, recentUse);
    if (step.report) {
      if (reachable) {
        base::logf("daemon reachable through Cloudflare ({} ms)", status.rttMs.load());
      } else {
        base::logf("daemon not reachable: {}", conn.error());
      }
      status.statusChanged.notify();
    }

    asio::steady_timer timer(co_await asio::this_coro::executor, step.wait);
    // Whichever finishes first ends the wait and cancels the other, so a wake brings the next
    // probe forward.
    co_await (status.probeWake.wait() || timer.async_wait(asio::use_awaitable));
  }
}

}  // namespace forward
