// Shared pieces of the stack's tests: an io_context on one thread (as the
// program runs its network side), bounded waits, and IPv4/TCP packet fields.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace netstack_test {

namespace asio = boost::asio;

// Upper bound for anything a test waits for; reaching it is a failure, not
// a measurement.
constexpr auto kPatience = std::chrono::seconds(90);

// co_spawn with a completion token needs a default-constructible result,
// which base::Result is not.
template <typename T>
asio::awaitable<std::optional<T>> boxed(asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

class IoThreads {
 public:
  explicit IoThreads(int threads = 1) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoThreads() { stop(); }

  // Stops the threads; what is still pending is destroyed with the object,
  // so objects it uses must go after stop() and before the IoThreads.
  void stop() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  asio::io_context& io() { return io_; }

  // Runs f on the io thread and returns what it returns: the stack belongs
  // to that thread (lwIP has no lock), so tests call into it from there.
  // Runs f here when this is that thread or the threads have stopped.
  template <typename F>
  auto call(F f) -> decltype(f()) {
    if (io_.get_executor().running_in_this_thread() || io_.stopped()) return f();
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto done = task.get_future();
    asio::post(io_, [&task] { task(); });
    return waitFor(std::move(done), "a call on the io thread");
  }

  // p, let go on the io thread like everything else of the stack.
  template <typename T>
  std::shared_ptr<T> ownedOnIo(std::shared_ptr<T> p) {
    if (!p) return p;
    T* raw = p.get();
    return std::shared_ptr<T>(
        raw, [this, held = std::move(p)](T*) mutable { call([&held] { held.reset(); }); });
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs a coroutine on the pool and waits for its result. A wait past
  // kPatience ends the test binary: the coroutine still references the
  // test's objects, so there is no clean way on.
  template <typename T>
  T run(asio::awaitable<T> task, const char* what) {
    return waitFor(asio::co_spawn(io_, boxed(std::move(task)), asio::use_future), what);
  }

  template <typename T>
  static T waitFor(std::future<T> future, const char* what) {
    if (future.wait_for(kPatience) != std::future_status::ready) {
      std::fprintf(stderr, "gave up waiting for %s\n", what);
      std::abort();
    }
    return future.get();
  }

  // For tasks started with boxed().
  template <typename T>
  static T waitFor(std::future<std::optional<T>> future, const char* what) {
    return std::move(*waitFor<std::optional<T>>(std::move(future), what));
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// The fields of an IPv4 TCP segment the tests look at.
struct TcpSegment {
  std::uint32_t src = 0, dst = 0;  // host order
  std::uint16_t srcPort = 0, dstPort = 0;
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  std::size_t payload = 0;  // bytes of data
  std::optional<std::uint16_t> mss;
  static constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;
};

inline std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
inline std::uint16_t be16(const std::uint8_t* p) {
  return std::uint16_t(p[0] << 8 | p[1]);
}

inline std::optional<TcpSegment> parseTcp(std::span<const std::uint8_t> pkt) {
  if (pkt.size() < 20 || (pkt[0] >> 4) != 4 || pkt[9] != 6) return std::nullopt;
  const std::size_t ihl = (pkt[0] & 0x0f) * 4u;
  if (pkt.size() < ihl + 20) return std::nullopt;
  const std::uint8_t* t = pkt.data() + ihl;
  TcpSegment s;
  s.src = be32(&pkt[12]);
  s.dst = be32(&pkt[16]);
  s.srcPort = be16(t);
  s.dstPort = be16(t + 2);
  s.seq = be32(t + 4);
  s.ack = be32(t + 8);
  s.flags = t[13];
  const std::size_t doff = (t[12] >> 4) * 4u;
  const std::size_t total = be16(&pkt[2]);
  s.payload = total > ihl + doff ? total - ihl - doff : 0;
  for (std::size_t i = 20; i + 1 < doff && ihl + i < pkt.size();) {
    const std::uint8_t kind = t[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    const std::uint8_t len = t[i + 1];
    if (len < 2) break;
    if (kind == 2 && len == 4) s.mss = be16(t + i + 2);
    i += len;
  }
  return s;
}

inline std::uint32_t ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return std::uint32_t(a) << 24 | std::uint32_t(b) << 16 | std::uint32_t(c) << 8 | d;
}

// The Internet checksum (RFC 1071) of data, big-endian words, started from
// initial (a pseudo-header's sum), folded and inverted as it goes on the wire.
inline std::uint16_t checksum(std::span<const std::uint8_t> data, std::uint32_t initial = 0) {
  std::uint32_t sum = initial;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) sum += be16(&data[i]);
  if (data.size() % 2) sum += std::uint32_t(data.back()) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An IPv4 TCP segment with correct checksums and no options. Addresses in
// host order.
inline std::vector<std::uint8_t> tcpPacket(std::uint32_t src, std::uint32_t dst,
                                           std::uint16_t srcPort, std::uint16_t dstPort,
                                           std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                                           std::span<const std::uint8_t> payload = {}) {
  std::vector<std::uint8_t> p(40 + payload.size());
  auto put16 = [&p](std::size_t at, std::uint32_t v) {
    p[at] = static_cast<std::uint8_t>(v >> 8);
    p[at + 1] = static_cast<std::uint8_t>(v);
  };
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    put16(at, v >> 16);
    put16(at + 2, v & 0xffff);
  };
  p[0] = 0x45;
  put16(2, static_cast<std::uint32_t>(p.size()));
  p[8] = 64;
  p[9] = 6;
  put32(12, src);
  put32(16, dst);
  put16(10, checksum({p.data(), 20}));
  put16(20, srcPort);
  put16(22, dstPort);
  put32(24, seq);
  put32(28, ack);
  p[32] = 5 << 4;
  p[33] = flags;
  put16(34, 0xffff);  // window
  std::copy(payload.begin(), payload.end(), p.begin() + 40);
  const std::uint32_t pseudo = (src >> 16) + (src & 0xffff) + (dst >> 16) + (dst & 0xffff) + 6 +
                               static_cast<std::uint32_t>(p.size() - 20);
  put16(36, checksum({p.data() + 20, p.size() - 20}, pseudo));
  return p;
}

}  // namespace netstack_test
