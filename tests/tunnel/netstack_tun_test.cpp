// The stack against the Linux kernel's TCP: packets flow between the stack's
// device and a TUN device in a private network namespace, where ordinary
// kernel sockets play the daemon. Needs root (a namespace and a TUN device).
#include "tunnel/netstack.h"

#include "netstack_support.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>

namespace {

using namespace netstack_test;
using namespace std::chrono_literals;
using asio::ip::make_address_v4;
using asio::ip::tcp;

constexpr const char* kDevice = "tl0";
constexpr const char* kKernelAddress = "10.200.0.1";  // the daemon's side
constexpr const char* kStackAddress = "172.16.0.2";   // the tunnel address
constexpr std::uint16_t kEchoPort = 7001, kAnswerAtEofPort = 7002, kCloserPort = 7003,
                        kStallPort = 7004, kNoListenerPort = 7999;

std::string errnoText(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Runs f on a thread of its own that has entered the namespace, so sockets
// it makes belong there; the rest of the test process stays where it was.
// Returns -1 when the thread cannot enter it.
int inNamespace(int nsFd, const std::function<int()>& f) {
  int result = -1;
  std::thread([&] {
    if (setns(nsFd, CLONE_NEWNET) == 0) result = f();
  }).join();
  return result;
}

bool setAddress(int sock, unsigned long request, const char* address) {
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, kDevice, IFNAMSIZ - 1);
  auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
  sin->sin_family = AF_INET;
  inet_pton(AF_INET, address, &sin->sin_addr);
  return ioctl(sock, request, &ifr) == 0;
}

// A private network namespace holding the TUN device, point-to-point
// between the kernel's 10.200.0.1 and the stack's 172.16.0.2, MTU 1280.
class KernelPeer {
 public:
  static std::unique_ptr<KernelPeer> open(std::string& why) {
    auto peer = std::unique_ptr<KernelPeer>(new KernelPeer);
    std::thread([&] {
      if (unshare(CLONE_NEWNET) != 0) {
        why = errnoText("unshare(CLONE_NEWNET)");
        return;
      }
      peer->nsFd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      peer->tunFd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
      if (peer->nsFd_ < 0 || peer->tunFd_ < 0) {
        why = errnoText("open namespace or /dev/net/tun");
        return;
      }
      ifreq ifr{};
      ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
      std::strncpy(ifr.ifr_name, kDevice, IFNAMSIZ - 1);
      if (ioctl(peer->tunFd_, TUNSETIFF, &ifr) != 0) {
        why = errnoText("TUNSETIFF");
        return;
      }
      const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ifreq flags{};
      std::strncpy(flags.ifr_name, kDevice, IFNAMSIZ - 1);
      ifreq mtu = flags;
      mtu.ifr_mtu = 1280;
      const bool ok = sock >= 0 && setAddress(sock, SIOCSIFADDR, kKernelAddress) &&
                      setAddress(sock, SIOCSIFDSTADDR, kStackAddress) &&
                      ioctl(sock, SIOCSIFMTU, &mtu) == 0 && ioctl(sock, SIOCGIFFLAGS, &flags) == 0;
      if (ok) flags.ifr_flags |= IFF_UP | IFF_RUNNING;
      if (!ok || ioctl(sock, SIOCSIFFLAGS, &flags) != 0) why = errnoText("configure tl0");
      if (sock >= 0) ::close(sock);
    }).join();
    if (!why.empty()) return nullptr;
    return peer;
  }

  ~KernelPeer() {
    if (tunFd_ >= 0) ::close(tunFd_);
    if (nsFd_ >= 0) ::close(nsFd_);
  }

  // A new descriptor of the TUN device, for the caller to own.
  int dupTun() const { return ::dup(tunFd_); }

  // A kernel TCP listener on 10.200.0.1:port, for the caller to own.
  int listen(std::uint16_t port) const {
    return inNamespace(nsFd_, [port]() -> int {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_port = htons(port);
      inet_pton(AF_INET, kKernelAddress, &sin.sin_addr);
      if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || ::listen(fd, 1024) != 0) {
        ::close(fd);
        return -1;
      }
      return fd;
    });
  }

 private:
  KernelPeer() = default;
  int nsFd_ = -1;
  int tunFd_ = -1;
};

// ---- the kernel side: plain asio servers on their own io_context ----

asio::awaitable<void> echo(tcp::socket s) {
  std::array<std::uint8_t, 64 * 1024> buf;
  for (;;) {
    auto [ec, n] =
        co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n),
                                               asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
}

// Reads to the end of data, then answers with the byte count and closes.
asio::awaitable<void> answerAtEof(tcp::socket s) {
  std::array<std::uint8_t, 64 * 1024> buf;
  std::size_t total = 0;
  for (;;) {
    auto [ec, n] =
        co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    total += n;
    if (ec) break;
  }
  const std::string answer = "got " + std::to_string(total) + " bytes";
  co_await asio::async_write(s, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> closeAtOnce(tcp::socket s) {
  co_await asio::async_write(s, asio::buffer(std::string_view("bye")),
                             asio::as_tuple(asio::use_awaitable));
}

template <typename Serve>
asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, Serve serve) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), serve(std::move(s)), asio::detached);
  }
}

// ---- the fixture ----

class NetstackTun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a TUN device";
    std::string why;
    peer_ = KernelPeer::open(why);
    if (!peer_) GTEST_SKIP() << "no private namespace with a TUN device here: " << why;

    kernel_ = std::make_unique<IoThreads>(1);
    auto serveOn = [&](std::uint16_t port, auto serve) {
      const int fd = peer_->listen(port);
      ASSERT_GE(fd, 0) << "listen on " << port;
      acceptors_.push_back(std::make_unique<tcp::acceptor>(kernel_->io(), tcp::v4(), fd));
      asio::co_spawn(kernel_->io(), acceptLoop(*acceptors_.back(), serve), asio::detached);
    };
    serveOn(kEchoPort, echo);
    serveOn(kAnswerAtEofPort, answerAtEof);
    serveOn(kCloserPort, closeAtOnce);
    serveOn(kStallPort, [this](tcp::socket s) { return stall(std::move(s)); });

    io_ = std::make_unique<IoThreads>(1);
    auto stack = io_->call([&] {
      return tunnel::Netstack::Create(
          io_->executor(), {make_address_v4(kStackAddress), make_address_v4("1.1.1.1"), 1280});
    });
    ASSERT_TRUE(stack.ok()) << stack.error().message();
    stack_ = io_->ownedOnIo(*stack);

    // Two descriptors of one device: the reader and the writer each own one.
    tunIn_ = std::make_unique<asio::posix::stream_descriptor>(io_->io(), peer_->dupTun());
    tunOut_ = std::make_unique<asio::posix::stream_descriptor>(io_->io(), peer_->dupTun());
    intoStack_ = asio::co_spawn(io_->io(), pumpIntoStack(), asio::use_future);
    outOfStack_ = asio::co_spawn(io_->io(), pumpOutOfStack(),
                                 asio::bind_cancellation_slot(stopOut_.slot(), asio::use_future));
  }

  void TearDown() override {
    if (io_) {
      // close, not cancel: a cancel between two reads of the pump would be
      // lost, and the pump would wait for the next packet for ever.
      asio::post(io_->io(), [this] {
        tunIn_->close();
        stopOut_.emit(asio::cancellation_type::terminal);
      });
      if (intoStack_.valid()) IoThreads::waitFor(std::move(intoStack_), "the inbound pump");
      if (outOfStack_.valid()) IoThreads::waitFor(std::move(outOfStack_), "the outbound pump");
      stack_.reset();
      tunIn_.reset();
      tunOut_.reset();
      io_.reset();
    }
    if (kernel_) {
      std::promise<void> closed;
      asio::post(kernel_->io(), [&] {
        for (auto& a : acceptors_) a->close();
        stalled_.clear();
        closed.set_value();
      });
      IoThreads::waitFor(closed.get_future(), "the kernel side to close");
      kernel_->stop();
      acceptors_.clear();
      kernel_.reset();
    }
    peer_.reset();
  }

  asio::awaitable<void> pumpIntoStack() {
    std::array<std::uint8_t, 2048> buf;
    for (;;) {
      auto [ec, n] =
          co_await tunIn_->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto written = stack_->WritePacket({buf.data(), n});
      EXPECT_TRUE(written.ok()) << written.error().message();
      // The stack has handled the packet by now; tell a test waiting for it.
      std::lock_guard lock(watchMu_);
      if (watch_) {
        if (auto seg = parseTcp({buf.data(), n}); seg && watch_(*seg)) {
          watch_ = nullptr;
          watched_.set_value();
        }
      }
    }
  }

  // Resolves once an inbound segment matching pred has gone into the stack.
  std::future<void> watchInbound(std::function<bool(const TcpSegment&)> pred) {
    std::lock_guard lock(watchMu_);
    watched_ = {};
    watch_ = std::move(pred);
    return watched_.get_future();
  }

  asio::awaitable<void> pumpOutOfStack() {
    // Stopping may land between a read and its write; end quietly then.
    co_await asio::this_coro::throw_if_cancelled(false);
    std::array<std::uint8_t, 1280> buf;
    for (std::uint64_t sent = 1;; ++sent) {
      auto n = co_await stack_->ReadPacket(buf);
      if (!n) co_return;
      if (dropEvery_ > 0 && sent % dropEvery_ == 0) continue;  // lost on the way
      auto [ec, w] = co_await tunOut_->async_write_some(asio::buffer(buf.data(), *n),
                                                        asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }

  // Reads at least a MiB, then stops reading and holds the connection.
  asio::awaitable<void> stall(tcp::socket s) {
    std::vector<std::uint8_t> buf(1 << 20);
    auto [ec, n] =
        co_await asio::async_read(s, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    stalled_.push_back(std::make_shared<tcp::socket>(std::move(s)));
    stallReached_.set_value(!ec && n == buf.size());
  }

  std::shared_ptr<dialer::Connection> dial(std::uint16_t port) {
    auto conn = io_->run(stack_->DialTcp(make_address_v4(kKernelAddress), port, 15s), "a dial");
    if (!conn) {
      ADD_FAILURE() << conn.error().message();
      return nullptr;
    }
    return io_->ownedOnIo(std::shared_ptr<dialer::Connection>(std::move(*conn)));
  }

  // Close and ShutdownSend, on the stack's thread.
  void close(dialer::Connection& conn) {
    io_->call([&] { conn.Close(); });
  }
  void shutdownSend(dialer::Connection& conn) {
    io_->call([&] { conn.ShutdownSend(); });
  }

  // Reads until the end of data (or an error, which fails the test).
  static asio::awaitable<std::string> readToEnd(dialer::Connection& conn) {
    std::string out;
    std::array<std::uint8_t, 16 * 1024> buf;
    for (;;) {
      auto n = co_await conn.ReadSome(buf);
      if (!n) {
        ADD_FAILURE() << "read: " << n.error().message();
        co_return out;
      }
      if (*n == 0) co_return out;
      out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  }

  std::unique_ptr<KernelPeer> peer_;
  std::unique_ptr<IoThreads> kernel_;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
  std::vector<std::shared_ptr<tcp::socket>> stalled_;  // touched on kernel_ only
  std::promise<bool> stallReached_;
  std::mutex watchMu_;
  std::function<bool(const TcpSegment&)> watch_;
  std::promise<void> watched_;
  std::unique_ptr<IoThreads> io_;
  std::shared_ptr<tunnel::Netstack> stack_;
  std::unique_ptr<asio::posix::stream_descriptor> tunIn_, tunOut_;
  asio::cancellation_signal stopOut_;
  std::uint64_t dropEvery_ = 0;  // outbound packets lost: every Nth (set before dialling)
  std::future<void> intoStack_, outOfStack_;
};

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Writes in relay-sized pieces, then half-closes.
asio::awaitable<base::Status> sendAll(dialer::Connection& conn, std::string_view data) {
  for (std::size_t off = 0; off < data.size(); off += 64 * 1024) {
    auto st = co_await conn.WriteAll(bytes(data.substr(off, 64 * 1024)));
    if (!st) co_return st;
  }
  conn.ShutdownSend();
  co_return base::Status{};
}

TEST_F(NetstackTun, EchoesMegabytesBothWays) {
  auto conn = dial(kEchoPort);
  ASSERT_TRUE(conn);
  const std::string sent = randomBytes(8 << 20, 1);
  const auto started = std::chrono::steady_clock::now();
  auto writer = asio::co_spawn(io_->io(), boxed(sendAll(*conn, sent)), asio::use_future);
  const std::string echoed = io_->run(readToEnd(*conn), "the echo");
  const auto wrote = IoThreads::waitFor(std::move(writer), "the writer");
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;

  EXPECT_TRUE(wrote.ok()) << wrote.error().message();
  ASSERT_EQ(echoed.size(), sent.size());
  EXPECT_TRUE(echoed == sent) << "echoed bytes differ from those sent";
  const double mibPerSecond = (sent.size() / 1048576.0) / took.count();
  std::printf("[ info ] echo: %zu MiB each way at the same time in %.2f s, %.1f MiB/s each way\n",
              sent.size() >> 20, took.count(), mibPerSecond);
  RecordProperty("echo_mib_per_s_each_way", std::to_string(mibPerSecond));
  close(*conn);
}

// The path loses some of what the stack sends: its retransmissions (fast
// ones and timed ones) must still deliver every byte in order.
TEST_F(NetstackTun, EchoesWholeWhenThePathLosesPackets) {
  dropEvery_ = 97;
  auto conn = dial(kEchoPort);
  ASSERT_TRUE(conn);
  const std::string sent = randomBytes(1 << 20, 3);
  auto writer = asio::co_spawn(io_->io(), boxed(sendAll(*conn, sent)), asio::use_future);
  const std::string echoed = io_->run(readToEnd(*conn), "the echo over a lossy path");
  const auto wrote = IoThreads::waitFor(std::move(writer), "the writer");
  EXPECT_TRUE(wrote.ok()) << wrote.error().message();
  ASSERT_EQ(echoed.size(), sent.size());
  EXPECT_TRUE(echoed == sent) << "echoed bytes differ from those sent";
  close(*conn);
}

TEST_F(NetstackTun, HalfCloseLetsTheAnswerThrough) {
  auto conn = dial(kAnswerAtEofPort);
  ASSERT_TRUE(conn);
  const std::string request = randomBytes(100000, 2);
  auto wrote = io_->run(conn->WriteAll(bytes(request)), "the request");
  ASSERT_TRUE(wrote.ok()) << wrote.error().message();
  shutdownSend(*conn);
  EXPECT_EQ(io_->run(readToEnd(*conn), "the answer"), "got 100000 bytes");

  // Writing after the half-close fails; closing twice is harmless.
  auto late = io_->run(conn->WriteAll(bytes("late")), "a late write");
  EXPECT_FALSE(late.ok());
  close(*conn);
  close(*conn);
}

// Also the order in which lwIP frees the pcb by itself: after the server's
// FIN our FIN's acknowledgement ends the connection (ERR_CLSD), and the
// connection must stay usable as an ended stream, never touching the pcb.
TEST_F(NetstackTun, ServerClosingFirstEndsReads) {
  auto conn = dial(kCloserPort);
  ASSERT_TRUE(conn);
  EXPECT_EQ(io_->run(readToEnd(*conn), "the server's words"), "bye");

  auto finAcked = watchInbound([](const TcpSegment& s) {
    return s.srcPort == kCloserPort && s.flags == TcpSegment::kAck && s.payload == 0;
  });
  shutdownSend(*conn);
  IoThreads::waitFor(std::move(finAcked), "the acknowledgement of our FIN");

  std::array<std::uint8_t, 16> buf;
  auto again = io_->run(conn->ReadSome(buf), "a read after the end");
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(*again, 0u) << "the end stays the end";
  EXPECT_FALSE(io_->run(conn->WriteAll(bytes("late")), "a late write").ok());
  close(*conn);
  close(*conn);
}

TEST_F(NetstackTun, DialFailures) {
  struct Case {
    const char* name;
    const char* address;
    std::uint16_t port;
    std::chrono::milliseconds timeout;
    const base::ErrorKind* kind;
  } cases[] = {
      {"no listener: the kernel resets", kKernelAddress, kNoListenerPort, 15s,
       &dialer::kConnectionRefused},
      // Not local in the namespace and forwarding is off: dropped silently.
      {"an address that never answers", "10.200.0.99", kEchoPort, 500ms, &base::kTimeout},
  };
  for (const auto& c : cases) {
    auto conn = io_->run(stack_->DialTcp(make_address_v4(c.address), c.port, c.timeout), c.name);
    ASSERT_FALSE(conn.ok()) << c.name;
    EXPECT_TRUE(conn.error().is(*c.kind)) << c.name << ": " << conn.error().message();
  }
}

TEST_F(NetstackTun, ManyConnectionsAtOnce) {
  constexpr int kConnections = 250;
  // All tasks run on the one io thread, so the gate below is opened exactly
  // once, after every connection is up and before any of them sends.
  asio::steady_timer gate(io_->io(), asio::steady_timer::time_point::max());
  int connected = 0;
  auto task = [&](int i) -> asio::awaitable<std::string> {
    auto conn = co_await stack_->DialTcp(make_address_v4(kKernelAddress), kEchoPort, 60s);
    if (!conn) co_return "dial: " + conn.error().message();
    if (++connected == kConnections) {
      gate.cancel();
    } else {
      co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    const std::string mine = randomBytes(3000, 100 + i);
    if (auto st = co_await (*conn)->WriteAll(bytes(mine)); !st) co_return st.error().message();
    (*conn)->ShutdownSend();
    const std::string back = co_await readToEnd(**conn);
    (*conn)->Close();
    co_return back == mine ? "" : "echo differs";
  };
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < kConnections; ++i) {
    results.push_back(asio::co_spawn(io_->io(), task(i), asio::use_future));
  }
  int failed = 0;
  for (int i = 0; i < kConnections; ++i) {
    const std::string problem = IoThreads::waitFor(std::move(results[i]), "a connection");
    if (!problem.empty() && ++failed <= 5) ADD_FAILURE() << "connection " << i << ": " << problem;
  }
  EXPECT_EQ(failed, 0);
}

// The server stops reading: WriteAll must stay pending (no unbounded
// buffering), and Close must end it and a pending read with an error.
TEST_F(NetstackTun, CloseEndsPendingOperationsUnderBackPressure) {
  auto conn = dial(kStallPort);
  ASSERT_TRUE(conn);
  auto reached = stallReached_.get_future();
  // Far more than the kernel's receive buffer and lwIP's send buffer hold.
  const std::string big(64 << 20, 'x');
  auto writer = asio::co_spawn(io_->io(), boxed(conn->WriteAll(bytes(big))), asio::use_future);
  std::array<std::uint8_t, 64> buf;
  auto reader = asio::co_spawn(io_->io(), boxed(conn->ReadSome(buf)), asio::use_future);

  EXPECT_TRUE(IoThreads::waitFor(std::move(reached), "the server to read a MiB"));
  close(*conn);
  auto wrote = IoThreads::waitFor(std::move(writer), "the pending write");
  auto read = IoThreads::waitFor(std::move(reader), "the pending read");
  ASSERT_FALSE(wrote.ok()) << "64 MiB cannot have been delivered to a stalled reader";
  EXPECT_TRUE(wrote.error().is(base::kConnectionClosed)) << wrote.error().message();
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(read.error().is(base::kConnectionClosed)) << read.error().message();
}

}  // namespace
