/*
 * Runs the port forwarder between real local sockets: a client connects to a forwarded port, the
 * forwarder dials through KernelNetwork, and the redirect map leads that dial to a Daemon with a
 * scripted behaviour. ForwardTest runs the forwarder's io_context on a thread of its own while the
 * test blocks on client sockets. Tests set options_ and redirect first, then call open(), and
 * afterwards steer and watch the forwarder through status_.
 */
#include "forward/forward.h"

#include "base/log.h"
#include "fake_network.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <limits>
#include <mutex>
#include <optional>
#include <thread>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A kernel TCP daemon on a free port: each connection is handled on its own
// thread by the given behaviour. Everything ends before its io_context does.
// A behaviour ends its connection with shutdown, never close: the destructor
// reads each socket's descriptor from its own thread, and a closed number
// may already be another socket's.
class Daemon {
 public:
  // Port 0 lets the kernel choose, and port() tells the result. The acceptor listens once it is
  // constructed, so a client that connects before the thread runs waits in the backlog.
  explicit Daemon(std::function<void(tcp::socket&)> behaviour)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), behaviour_(std::move(behaviour)) {
    thread_ = std::thread([this] {
      for (;;) {
        // Shared between the worker and sockets_: the descriptor stays open after the behaviour
        // returns, until the destructor has finished with it.
        auto s = std::make_shared<tcp::socket>(io_);
        boost::system::error_code ec;
        acceptor_.accept(*s, ec);
        if (ec) return;
        ++accepted;
        std::lock_guard lock(mu_);
        sockets_.push_back(s);
        workers_.emplace_back([this, s] { behaviour_(*s); });
      }
    });
  }
  ~Daemon() {
    // Wakes the blocked accept and reads (Linux); closing alone would not.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    // Joined before sockets_ is walked, since after this no further connection can be added and
    // missed.
    thread_.join();
    {
      std::lock_guard lock(mu_);
      // Ends a worker that is blocked in a read, as echoBack is, so that the joins below return.
      for (auto& s : sockets_) ::shutdown(s->native_handle(), SHUT_RDWR);
    }
    for (auto& w : workers_) w.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::atomic<int> accepted{0};

 private:
  // Declared before the acceptor and the sockets, which refer to it and are destroyed first.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::function<void(tcp::socket&)> behaviour_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::vector<std::thread> workers_;
};

// Any error ends the loop, a reset as well as an orderly end. A connection that the forwarder
// refuses therefore reads as an empty string.
std::string readAll(tcp::socket& s) {
  std::string out;
  char buf[4096];
  boost::system::error_code ec;
  for (;;) {
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    out.append(buf, n);
  }
  return out;
}

void echoBack(tcp::socket& s) {
  char buf[4096];
  boost::system::error_code ec;
  for (;;) {
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) return;
    asio::write(s, asio::buffer(buf, n), ec);
  }
}

// If open fails, bind fails too, so the last error code covers both. Address reuse is not set, so
// on Linux a port with old connections in TIME_WAIT also counts as taken.
bool portFree(std::uint16_t port) {
  asio::io_context io;
  tcp::acceptor a(io);
  boost::system::error_code ec;
  a.open(tcp::v4(), ec);
  a.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

class ForwardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two free consecutive local ports; the shift maps the daemon ports there.
    for (std::uint16_t p = 31000 + (::getpid() % 997) * 30;; p += 2) {
      // The search starts at a port taken from the process id, which keeps test processes running
      // side by side apart: id 1000 gives 1000 % 997 = 3 and so 31000 + 90 = 31090.
      if (portFree(p) && portFree(p + 1)) {
        base_ = p;
        break;
      }
    }
    options_.bind = "127.0.0.1";
    options_.daemon = asio::ip::make_address("10.0.0.5");
    // With base_ 31090 the shift is -14786, which moves daemon port 45876 to 31090 and 45877 to
    // 31091.
    options_.portShift = static_cast<std::int64_t>(base_) - 45876;
    threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    // Has to come before the join: work_ keeps run() from returning by itself.
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Blocks until the coroutine has finished on the io_ thread, so it must not be called from that
  // thread.
  base::Status open() {
    auto done = asio::co_spawn(
        io_, forward::openForwardedPorts(io_.get_executor(), network_, options_, status_),
        asio::use_future);
    return done.get();
  }

  tcp::socket connectLocal(std::uint16_t port) {
    tcp::socket s(clientIo_);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    return s;
  }

  std::uint16_t base_ = 0;
  forward::ForwardOptions options_;
  runtime::RuntimeStatus status_;
  testing_support::KernelNetwork network_;
  // Declared after network_ and status_, so coroutines still suspended at the end are destroyed
  // while the objects they refer to exist.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  // Never run: the client sockets use blocking calls only.
  asio::io_context clientIo_;
};

TEST_F(ForwardTest, BothPortsRelayToTheSameDaemonPortsAndSayWhere) {
  Daemon echo(echoBack);
  network_.redirect = {{45876, echo.port()}, {45877, echo.port()}};
  std::vector<std::string> lines;
  std::mutex mu;
  {
    // The inner scope ends the capture before lines is read below without the mutex.
    base::LogCapture capture([&](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l.substr(20));
    });
    ASSERT_TRUE(open().ok());
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], fmt::format("127.0.0.1:{} -> daemon port 45876 through Cloudflare\n", base_));
  EXPECT_EQ(lines[1],
            fmt::format("127.0.0.1:{} -> daemon port 45877 through Cloudflare\n", base_ + 1));

  for (std::uint16_t port : {base_, static_cast<std::uint16_t>(base_ + 1)}) {
    tcp::socket c = connectLocal(port);
    const std::string payload(300000, 'q');
    // Written from a second thread because 300000 bytes may be more than the sockets on the way
    // can buffer. If nobody read the echo meanwhile, both directions could fill up and block each
    // other.
    std::thread writer([&] { asio::write(c, asio::buffer(payload)); });
    std::string back(payload.size(), '\0');
    asio::read(c, asio::buffer(back));
    writer.join();
    EXPECT_EQ(back, payload);
  }
  EXPECT_GT(status_.lastUseMs.load(), 0);
}

TEST_F(ForwardTest, LocalHalfCloseReachesTheDaemonAndItsAnswerStillArrives) {
  Daemon counter([](tcp::socket& s) {
    const std::string got = readAll(s);  // until our FIN arrives
    asio::write(s, asio::buffer("got " + std::to_string(got.size())));
    s.shutdown(tcp::socket::shutdown_both);
  });
  network_.redirect = {{45876, counter.port()}, {45877, counter.port()}};
  ASSERT_TRUE(open().ok());
  tcp::socket c = connectLocal(base_);
  asio::write(c, asio::buffer(std::string(12345, 'x')));
  // The daemon answers only once its input has ended, so if the forwarder did not pass this
  // half-close on, both sides would wait for each other.
  c.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(readAll(c), "got 12345");
}

TEST_F(ForwardTest, DaemonClosingFirstClosesTheLocalSide) {
  Daemon brief([](tcp::socket& s) {
    asio::write(s, asio::buffer(std::string("hello")));
    s.shutdown(tcp::socket::shutdown_both);
  });
  network_.redirect = {{45876, brief.port()}};
  ASSERT_TRUE(open().ok());
  tcp::socket c = connectLocal(base_);
  EXPECT_EQ(readAll(c), "hello");  // ends: the relay closed our side too
}

TEST_F(ForwardTest, PausedRefusesBeforeAnyDial) {
  Daemon idle([](tcp::socket&) {});
  network_.redirect = {{45876, idle.port()}};
  ASSERT_TRUE(open().ok());
  status_.paused = true;
  tcp::socket c = connectLocal(base_);
  EXPECT_EQ(readAll(c), "");
  EXPECT_EQ(network_.dials.load(), 0);
  // A connection refused during a pause does not count as use.
  EXPECT_EQ(status_.lastUseMs.load(), 0);
}

TEST_F(ForwardTest, PauseLeavesRunningConnectionsAlone) {
  Daemon echo(echoBack);
  network_.redirect = {{45876, echo.port()}};
  ASSERT_TRUE(open().ok());
  tcp::socket before = connectLocal(base_);
  char buf[6];
  asio::write(before, asio::buffer(std::string("first!")));
  // Waiting for the echo makes sure that this connection is being relayed before the pause begins.
  asio::read(before, asio::buffer(buf));
  status_.paused = true;
  tcp::socket during = connectLocal(base_);
  EXPECT_EQ(readAll(during), "");  // refused
  asio::write(before, asio::buffer(std::string("again!")));
  asio::read(before, asio::buffer(buf));
  EXPECT_EQ(std::string(buf, 6), "again!");
  EXPECT_EQ(network_.dials.load(), 1);
}

TEST_F(ForwardTest, UnreachableDaemonIsReportedInLastError) {
  ASSERT_TRUE(open().ok());  // no redirect: every dial is refused
  tcp::socket c = connectLocal(base_ + 1);
  EXPECT_EQ(readAll(c), "");
  // Checked as soon as the local side has closed, so the forwarder has to store the error before
  // it closes the connection.
  EXPECT_EQ(status_.lastError.load(), "daemon unreachable: connect: connection refused");
}

TEST_F(ForwardTest, BusyPortIsNamedAndEarlierPortsKeepServing) {
  asio::io_context other;
  // Holds the second port for the whole test, so base_ opens and base_ + 1 fails.
  tcp::acceptor squatter(
      other, {asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(base_ + 1)});
  Daemon echo([](tcp::socket& s) { asio::write(s, asio::buffer(std::string("up"))); });
  network_.redirect = {{45876, echo.port()}};
  const base::Status st = open();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            fmt::format("port {0} is busy (another program uses it): listen tcp 127.0.0.1:{0}: "
                        "bind: address already in use",
                        base_ + 1));
  tcp::socket c = connectLocal(base_);
  char buf[2];
  asio::read(c, asio::buffer(buf));
  EXPECT_EQ(std::string(buf, 2), "up");
}

TEST_F(ForwardTest, BindTakesAHostNameAndAnAddressThatIsNoneIsNoBusyPort) {
  Daemon echo([](tcp::socket& s) { asio::write(s, asio::buffer(std::string("up"))); });
  network_.redirect = {{45876, echo.port()}, {45877, echo.port()}};
  // Names under .invalid are reserved and do not resolve, so the lookup fails without depending on
  // the network.
  options_.bind = "no-such-host.invalid";
  base::Status st = open();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().find("is busy"), std::string::npos) << st.error().message();
  // The resolver's own words follow the last colon and differ between systems, so only the start
  // is compared.
  EXPECT_EQ(
      st.error().message().rfind(
          fmt::format("listen tcp no-such-host.invalid:{}: lookup no-such-host.invalid: ", base_),
          0),
      0u)
      << st.error().message();

  options_.bind = "localhost";
  // The same fixture opens again, so the failed attempt must not have kept base_.
  st = open();
  ASSERT_TRUE(st.ok()) << st.error().message();
  tcp::socket c = connectLocal(base_);
  char buf[2];
  asio::read(c, asio::buffer(buf));
  EXPECT_EQ(std::string(buf, 2), "up");
}

// A shift that puts a port outside 1-65535 is no port at all, and no busy
// one; the largest shifts once overflowed the sum.
TEST_F(ForwardTest, ShiftOutsideThePortRangeIsRefused) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t shift;
    std::uint16_t daemonPort;  // the first one out of range
  };
  // kMax plus 45876 would overflow, while kMax - 45876 reaches kMax exactly and is merely out of
  // range. A shift of -45876 gives port 0 and -45877 gives -1. With 65535 - 45876 = 19659 the
  // first port lands on 65535, still valid, so 45877 at 65536 is the one named.
  const Case cases[] = {
      {kMax, 45876},   {kMax - 45876, 45876},  {kMin, 45876},
      {-45876, 45876}, {65535 - 45876, 45877}, {-45877, 45876},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shift);
    options_.portShift = c.shift;
    const base::Status st = open();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(
        st.error().message(),
        fmt::format("port-shift {} moves daemon port {} outside 1-65535", c.shift, c.daemonPort));
  }
  // Both ends belong to the range: 65535 and 1 are ports, and 65536 gives nullopt.
  EXPECT_EQ(forward::shiftedPort(45876, 65535 - 45876), 65535);
  EXPECT_EQ(forward::shiftedPort(45876, 1 - 45876), 1);
  EXPECT_EQ(forward::shiftedPort(45876, 0), 45876);
  EXPECT_EQ(forward::shiftedPort(45876, 65536 - 45876), std::nullopt);
}

}  // namespace
